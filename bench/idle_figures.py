#!/usr/bin/env python3
"""Idle figures of the simulated unit: CPU per thread and resident memory
while the unit waits on its main screen with the simulated board answering.

  bench/idle_figures.py HFAMP_SIM [--seconds 60] [--settle 5] [--label TEXT]

The simulator runs with a fresh settings folder. The window starts when
start-up is over (the supervisor loop has started, after the loading
count-down, so the main screen is up) and the board has answered the last
command of the start-up list ("CM"), plus --settle seconds; it lasts
--seconds. CPU is utime+stime from /proc/PID/task/*/stat over the window, as
a percentage of one core, beside the finer on-CPU time of
/proc/PID/task/*/schedstat.

The unit's threads name themselves (GPIO, Linear, Timer, ...). The simulated
devices and the simulator's helpers do not, so they keep the program's name;
the process's main thread has that name too but runs the unit (start-up,
then its idle wait), so it counts as the unit's.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proc_figures import threads, vm_kb  # noqa: E402



def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("sim")
    ap.add_argument("--seconds", type=float, default=60.0, help="length of the window (default 60)")
    ap.add_argument("--settle", type=float, default=5.0, help="wait after start-up (default 5)")
    ap.add_argument("--startup-limit", type=float, default=60.0, help="longest start-up accepted (default 60)")
    ap.add_argument("--label", default="")
    args = ap.parse_args()
    label = args.label or os.path.basename(args.sim)
    program = os.path.basename(args.sim)[:15]  # the kernel keeps 15 characters of a name

    with tempfile.TemporaryDirectory(prefix="hfamp-idle-") as config:
        run_for = args.startup_limit + args.settle + args.seconds + 5
        proc = subprocess.Popen([args.sim, "--config", config, "--for", str(run_for)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
        start = time.monotonic()
        marks = {}
        window = {"open": False, "retries": 0, "crc": 0}
        ready = threading.Event()
        lock = threading.Lock()

        def drain():
            for line in proc.stderr:
                with lock:
                    if "Impostazioni Moltiplicatore OK" in line and "cm" not in marks:
                        marks["cm"] = time.monotonic() - start
                    if "Timer thread started" in line and "timer" not in marks:
                        marks["timer"] = time.monotonic() - start
                    if "cm" in marks and "timer" in marks:
                        ready.set()
                    if window["open"]:
                        # The board keeps answering: no retry and no bad frame in the window.
                        if "RETRAY" in line:
                            window["retries"] += 1
                        if "CHK ERROR" in line:
                            window["crc"] += 1
            ready.set()

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        ready.wait(timeout=args.startup_limit)
        ok = proc.poll() is None and "cm" in marks and "timer" in marks
        result = None
        if ok:
            time.sleep(args.settle)
            with lock:
                window["open"] = True
            t0 = time.monotonic()
            before = threads(proc.pid)
            time.sleep(args.seconds)
            after = threads(proc.pid)
            elapsed = time.monotonic() - t0
            with lock:
                window["open"] = False
            result = (before, after, elapsed, vm_kb(proc.pid, "VmRSS"), vm_kb(proc.pid, "VmHWM"))
            ok = proc.poll() is None
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        reader.join(timeout=5)

    if not ok or result is None:
        print(f"idle figures ({label}): start-up not seen or the program ended early "
              f"(supervisor {marks.get('timer')}, board CM answer {marks.get('cm')}, exit {proc.returncode})")
        return 1

    before, after, elapsed, rss, peak = result
    pid = proc.pid
    rows = []
    for tid, (name, cpu, run) in after.items():
        b = before.get(tid)
        cpu0, run0 = (b[1], b[2]) if b else (0.0, 0.0)  # started within the window
        pct = 100.0 * (cpu - cpu0) / elapsed
        run_pct = 100.0 * (run - run0) / elapsed if run is not None and run0 is not None else None
        side = "sim" if name == program and tid != pid else "unit"
        rows.append((pct, run_pct, tid, name, side))
    rows.sort(key=lambda r: (-(r[1] if r[1] is not None else r[0]), r[2]))
    ended = sorted(set(before) - set(after))

    print(f"idle figures ({label}): {elapsed:.1f} s on the main screen, start-up done "
          f"{marks['timer']:.1f} s after the start (board's CM answer at {marks['cm']:.1f} s)")
    print(f"{'thread':<16}{'tid':>8}  {'side':<5}{'stat %':>9}{'sched %':>10}")
    for pct, run_pct, tid, name, side in rows:
        sched = f"{run_pct:10.3f}" if run_pct is not None else f"{'-':>10}"
        print(f"{name:<16}{tid:>8}  {side:<5}{pct:9.3f}{sched}")
    for side in ("unit", "sim"):
        mine = [r for r in rows if r[4] == side]
        cpu = sum(r[0] for r in mine)
        sched = sum(r[1] for r in mine if r[1] is not None)
        print(f"idle figures ({label}): {side} threads ({len(mine)}) {cpu:.3f} % of one core "
              f"(on-CPU {sched:.3f} %)")
    total = sum(r[0] for r in rows)
    total_sched = sum(r[1] for r in rows if r[1] is not None)
    print(f"idle figures ({label}): whole process {total:.3f} % of one core (on-CPU {total_sched:.3f} %)")
    if ended:
        print(f"idle figures ({label}): {len(ended)} thread(s) ended within the window, not counted: "
              + ", ".join(f"{before[t][0]} ({t})" for t in ended))
    print(f"idle figures ({label}): resident memory {rss} kB (peak {peak} kB)")
    print(f"idle figures ({label}): link retries in the window {window['retries']}, CRC errors {window['crc']}")
    return 0 if window["retries"] == 0 and window["crc"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
