#!/usr/bin/python3
"""Line coverage that each fuzz target's corpus reaches in the unit's code.

  scripts/fuzz_coverage.py [--build DIR] [--corpus DIR ...] [TARGET...]

Builds the seed replays (fuzz/replay_main.cpp) with clang's source-based
coverage in DIR (default build-fuzzcov), runs each target once over its
seeds (fuzz/corpus/<target>), what long runs kept (fuzz/found/<target>)
and <DIR>/corpus/<target> of every --corpus
folder given (the folders scripts/fuzz.sh fuzzed in, e.g. build-fuzz), and
prints for each target the lines of src/ it reached: over the files it
entered at all, and the files themselves, most lines first.
"""
import argparse
import glob
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def build(build_dir):
    env = dict(os.environ, CC="clang", CXX="clang++")
    flags = "-fprofile-instr-generate -fcoverage-mapping"
    run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
         f"-DCMAKE_CXX_FLAGS={flags}", "-DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate",
         "-DHFAMP_FUZZ=OFF", "-DHFAMP_TESTS=ON", "-DHFAMP_FUZZ_REPLAY=ON", "-DHFAMP_BENCH=OFF"],
        env=env, stdout=subprocess.DEVNULL)
    names = sorted(os.path.splitext(os.path.basename(p))[0] for p in glob.glob(os.path.join(ROOT, "fuzz", "fuzz_*.cpp")))
    run(["ninja", "-C", build_dir] + [n + "_replay" for n in names], stdout=subprocess.DEVNULL)
    return names


def coverage(build_dir, name, corpora):
    binary = os.path.join(build_dir, "fuzz", name + "_replay")
    inputs = [d for d in [os.path.join(ROOT, "fuzz", "corpus", name),
                          os.path.join(ROOT, "fuzz", "found", name)] +
              [os.path.join(c, "corpus", name) for c in corpora] if os.path.isdir(d)]
    count = sum(len(os.listdir(d)) for d in inputs)
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "run.profraw")
        data = os.path.join(tmp, "run.profdata")
        env = dict(os.environ, LLVM_PROFILE_FILE=raw)
        subprocess.run([binary] + inputs, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=False, cwd=tmp)
        run(["llvm-profdata", "merge", "-sparse", raw, "-o", data])
        out = run(["llvm-cov", "export", "-summary-only", binary, "-instr-profile", data],
                  stdout=subprocess.PIPE).stdout
    files = []
    src = os.path.join(ROOT, "src") + os.sep
    for f in json.loads(out)["data"][0]["files"]:
        path = f["filename"]
        if not path.startswith(src) or path.startswith(os.path.join(src, "platform")):
            continue
        lines = f["summary"]["lines"]
        if lines["covered"] > 0:
            files.append((os.path.relpath(path, ROOT), lines["covered"], lines["count"]))
    return count, files


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-fuzzcov"))
    ap.add_argument("--corpus", action="append", default=[], help="a folder scripts/fuzz.sh fuzzed in")
    ap.add_argument("targets", nargs="*")
    args = ap.parse_args()
    names = build(args.build)
    for name in args.targets or names:
        if name not in names:
            print(f"fuzz_coverage: no target {name}", file=sys.stderr)
            return 2
        count, files = coverage(args.build, name, args.corpus)
        covered = sum(f[1] for f in files)
        total = sum(f[2] for f in files)
        share = 100.0 * covered / total if total else 0.0
        print(f"{name}: {count} inputs, {covered} of {total} lines ({share:.1f} %) in the {len(files)} files of src/ it enters")
        for path, c, n in sorted(files, key=lambda f: -f[1])[:6]:
            print(f"    {path}: {c} of {n} ({100.0 * c / n:.0f} %)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
