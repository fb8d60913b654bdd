#!/usr/bin/env python3
"""Start-up figures of the simulated unit: the time from process start to
the first frame on the display, and the resident memory after a minute.

  bench/startup_figures.py HFAMP_SIM [--emulator QEMU] [--label TEXT] [--minute SECONDS]

The first figure is the simulator's own ("first frame N ms after the process
started", from the kernel's start time of the process, so loading the
program counts). The second is VmRSS of the process after --minute seconds
(default 60); under an emulator it is the emulator's process, with the
emulator's own code and translation cache in it.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proc_figures import vm_kb  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("sim")
    ap.add_argument("--emulator", default="")
    ap.add_argument("--label", default="")
    ap.add_argument("--minute", type=float, default=60.0)
    args = ap.parse_args()
    label = args.label or os.path.basename(args.sim)

    with tempfile.TemporaryDirectory(prefix="hfamp-figures-") as config:
        cmd = ([args.emulator] if args.emulator else []) + [
            args.sim, "--config", config, "--for", str(args.minute + 5)]
        start = time.monotonic()
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                errors="replace")
        first = {}
        seen = threading.Event()

        def drain():
            for line in proc.stderr:
                m = re.search(r"first frame (-?\d+) ms after the process started", line)
                if m and not seen.is_set():
                    first["ms"] = int(m.group(1))
                    first["outside"] = (time.monotonic() - start) * 1000
                    seen.set()
            seen.set()

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        seen.wait(timeout=args.minute + 30)

        rss = peak = None
        remaining = start + args.minute - time.monotonic()
        if proc.poll() is None and remaining > 0:
            # Sleep until the minute is up, unless the program ends first.
            try:
                proc.wait(timeout=remaining)
            except subprocess.TimeoutExpired:
                pass
        if proc.poll() is None:
            rss = vm_kb(proc.pid, "VmRSS")
            peak = vm_kb(proc.pid, "VmHWM")
        try:
            rc = proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            rc = proc.wait()
        reader.join(timeout=5)

    ok = True
    if "ms" in first:
        print(f"startup figures ({label}): first frame {first['ms']} ms after the process started "
              f"({first['outside']:.0f} ms seen from outside)")
    else:
        print(f"startup figures ({label}): no first frame was reported")
        ok = False
    if rss is not None:
        print(f"startup figures ({label}): resident memory {rss} kB after {args.minute:.0f} s "
              f"(peak {peak} kB)")
    else:
        print(f"startup figures ({label}): the program ended before {args.minute:.0f} s (exit status {rc})")
        ok = False
    if rc != 0:
        print(f"startup figures ({label}): exit status {rc}")
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
