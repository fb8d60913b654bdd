#!/usr/bin/env python3
"""Idle figures of the simulated unit: CPU per thread and resident memory
while the unit waits on its main screen with the simulated board answering.

  bench/idle_figures.py HFAMP_SIM [--seconds 60] [--settle 5] [--label TEXT]
                        [--panel none|idle|browser] [--view main|waterfall]
                        [--baseline SECONDS] [--screenshot PNG]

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

The web panel (--panel; default none, the simulator without --http):
  idle     --http 0 and no client: the "Web" thread's CPU and its wake-ups
           (voluntary and involuntary context switches a second, from
           /proc/PID/task/TID/status), goal at most one a second.
  browser  --http 0, first a window of --baseline seconds (default
           --seconds) without a client, then one headless Chromium logged in
           on the page, --settle seconds, and the window. The unit's added
           CPU is the larger of the Web thread's and the whole process's
           growth over the baseline (on-CPU time), goal 2 % of one core on
           the main screen, 8 % on the waterfall. Also the display frames a
           second the page got and the bytes a second it received (HTTP
           headers and bodies). Chromium's CPU is shown apart, not counted.
--view waterfall starts the unit on view 4 (full span) with the waterfall
on; the simulated transceiver streams the spectrum. --screenshot saves the
browser's page at the end of the window (browser only).
Exits 1 on a link retry or CRC error in the window, or a missed goal.
"""
import argparse
import os
import re
import secrets
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proc_figures import threads, vm_kb  # noqa: E402

GOAL_IDLE_WAKES = 1.0  # a second
GOAL_ADDED = {"main": 2.0, "waterfall": 8.0}  # % of one core
WEB_THREAD = "Web"


def switches(pid):
    """tid -> voluntary + involuntary context switches so far."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        n = 0
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        n += int(line.split()[1])
        except (OSError, ValueError, IndexError):
            continue
        out[int(tid)] = n
    return out


class Window:
    """CPU and context switches of every thread over a stretch of time."""

    def __init__(self, pid):
        self.pid = pid
        self.before, self.sw_before = threads(pid), switches(pid)
        self.t0 = time.monotonic()

    def close(self):
        self.after, self.sw_after = threads(self.pid), switches(self.pid)
        self.elapsed = time.monotonic() - self.t0
        return self

    def rows(self, program):
        """(stat %, on-CPU % or None, tid, name, side, wake-ups a second), busiest first."""
        rows = []
        for tid, (name, cpu, run) in self.after.items():
            b = self.before.get(tid)
            cpu0, run0 = (b[1], b[2]) if b else (0.0, 0.0)  # started within the window
            pct = 100.0 * (cpu - cpu0) / self.elapsed
            run_pct = 100.0 * (run - run0) / self.elapsed if run is not None and run0 is not None else None
            side = "sim" if name == program and tid != self.pid else "unit"
            wakes = (self.sw_after.get(tid, 0) - self.sw_before.get(tid, 0)) / self.elapsed
            rows.append((pct, run_pct, tid, name, side, wakes))
        rows.sort(key=lambda r: (-(r[1] if r[1] is not None else r[0]), r[2]))
        return rows

    def ended(self):
        return sorted(set(self.before) - set(self.after))


def on_cpu(row):
    return row[1] if row[1] is not None else row[0]


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("sim")
    ap.add_argument("--seconds", type=float, default=60.0, help="length of the window (default 60)")
    ap.add_argument("--settle", type=float, default=5.0, help="wait after start-up (default 5)")
    ap.add_argument("--startup-limit", type=float, default=60.0, help="longest start-up accepted (default 60)")
    ap.add_argument("--label", default="")
    ap.add_argument("--panel", choices=("none", "idle", "browser"), default="none",
                    help="web panel off (default), on without a client, or with one browser")
    ap.add_argument("--view", choices=("main", "waterfall"), default="main",
                    help="the unit's screen: the main view (default) or the waterfall")
    ap.add_argument("--baseline", type=float, default=None,
                    help="browser: the window without a client before it (default --seconds)")
    ap.add_argument("--screenshot", default=None, help="browser: save the page as PNG at the window's end")
    args = ap.parse_args()
    label = args.label or os.path.basename(args.sim)
    program = os.path.basename(args.sim)[:15]  # the kernel keeps 15 characters of a name
    panel = args.panel
    baseline_seconds = args.seconds if args.baseline is None else args.baseline
    if args.screenshot and panel != "browser":
        ap.error("--screenshot needs --panel browser")
    if panel == "browser":
        from panel_browser import missing_tools
        missing = missing_tools()
        if missing:
            print("idle figures: --panel browser needs " + ", ".join(missing))
            return 2

    passphrase = "bench-" + secrets.token_hex(8)
    with tempfile.TemporaryDirectory(prefix="hfamp-idle-") as config:
        setup = []
        if panel != "none":
            setup.append("Passphrase: " + passphrase)
        if args.view == "waterfall":
            setup += ["ViewType: 4", "WTenable: 1"]
        if setup:
            with open(os.path.join(config, "setup.txt"), "w") as f:
                f.write("\n".join(setup) + "\n")
        run_for = args.startup_limit + args.settle + args.seconds + 5
        command = [args.sim, "--config", config]
        if panel != "none":
            command += ["--http", "0"]
            run_for += 60 + args.settle + (baseline_seconds if panel == "browser" else 0)
        command += ["--for", str(run_for)]
        proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                errors="replace")
        start = time.monotonic()
        marks = {}
        window = {"open": False, "retries": 0, "crc": 0}
        ready = threading.Event()
        lock = threading.Lock()
        url_line = re.compile(r"web panel on (https://127\.0\.0\.1:\d+/)")

        def drain():
            for line in proc.stderr:
                with lock:
                    if "Impostazioni Moltiplicatore OK" in line and "cm" not in marks:
                        marks["cm"] = time.monotonic() - start
                    if "Timer thread started" in line and "timer" not in marks:
                        marks["timer"] = time.monotonic() - start
                    m = url_line.search(line)
                    if m and "url" not in marks:
                        marks["url"] = m.group(1)
                    if "cm" in marks and "timer" in marks and (panel == "none" or "url" in marks):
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
        ok = proc.poll() is None and "cm" in marks and "timer" in marks and (panel == "none" or "url" in marks)
        result = None
        base = None
        page = None
        failure = None
        browser = None
        if ok:
            time.sleep(args.settle)
            with lock:
                window["open"] = True
            try:
                if panel == "browser":
                    base = Window(proc.pid)
                    time.sleep(baseline_seconds)
                    base.close()
                    from panel_browser import PanelBrowser
                    browser = PanelBrowser(os.path.join(config, "profile"), os.path.join(config, "web_cert.pem"))
                    browser.log_in(marks["url"], passphrase)
                    time.sleep(args.settle)
                    page = {"counters": browser.counters(), "cpu": browser.cpu()}
                w = Window(proc.pid)
                time.sleep(args.seconds)
                w.close()
                if browser:
                    page = {"counters0": page["counters"], "counters": browser.counters(),
                            "cpu0": page["cpu"], "cpu": browser.cpu(), "in": browser.still_logged_in()}
                    if args.screenshot:
                        browser.screenshot(args.screenshot)
                result = (w, vm_kb(proc.pid, "VmRSS"), vm_kb(proc.pid, "VmHWM"))
            except Exception as e:  # the browser's failures, reported below
                failure = f"{type(e).__name__}: {e}"
            finally:
                if browser:
                    browser.quit()
            with lock:
                window["open"] = False
            ok = proc.poll() is None and failure is None
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        reader.join(timeout=5)

    if failure:
        print(f"idle figures ({label}): the browser failed: {failure}")
        return 1
    if not ok or result is None:
        print(f"idle figures ({label}): start-up not seen or the program ended early "
              f"(supervisor {marks.get('timer')}, board CM answer {marks.get('cm')}, "
              + (f"web panel {marks.get('url')}, " if panel != "none" else "") + f"exit {proc.returncode})")
        return 1

    w, rss, peak = result
    rows = w.rows(program)
    where = "on the main screen" if args.view == "main" else "on the waterfall view"
    if panel == "idle":
        where += ", web panel on, no browser"
    elif panel == "browser":
        where += ", one browser on the web panel"
    print(f"idle figures ({label}): {w.elapsed:.1f} s {where}, start-up done "
          f"{marks['timer']:.1f} s after the start (board's CM answer at {marks['cm']:.1f} s)")
    base_rows = {r[2]: r for r in base.rows(program)} if base else {}
    wide = panel != "none"
    head = f"{'thread':<16}{'tid':>8}  {'side':<5}{'stat %':>9}{'sched %':>10}"
    if wide:
        head += f"{'wakes/s':>9}"
    if base:
        head += f"{'no browser %':>14}"
    print(head)
    for row in rows:
        pct, run_pct, tid, name, side, wakes = row
        sched = f"{run_pct:10.3f}" if run_pct is not None else f"{'-':>10}"
        line = f"{name:<16}{tid:>8}  {side:<5}{pct:9.3f}{sched}"
        if wide:
            line += f"{wakes:9.2f}"
        if base:
            line += f"{on_cpu(base_rows[tid]):14.3f}" if tid in base_rows else f"{'-':>14}"
        print(line)
    for side in ("unit", "sim"):
        mine = [r for r in rows if r[4] == side]
        cpu = sum(r[0] for r in mine)
        sched = sum(r[1] for r in mine if r[1] is not None)
        print(f"idle figures ({label}): {side} threads ({len(mine)}) {cpu:.3f} % of one core "
              f"(on-CPU {sched:.3f} %)")
    total = sum(r[0] for r in rows)
    total_sched = sum(r[1] for r in rows if r[1] is not None)
    print(f"idle figures ({label}): whole process {total:.3f} % of one core (on-CPU {total_sched:.3f} %)")
    ended = w.ended()
    if ended:
        print(f"idle figures ({label}): {len(ended)} thread(s) ended within the window, not counted: "
              + ", ".join(f"{w.before[t][0]} ({t})" for t in ended))
    print(f"idle figures ({label}): resident memory {rss} kB (peak {peak} kB)")
    print(f"idle figures ({label}): link retries in the window {window['retries']}, CRC errors {window['crc']}")
    met = window["retries"] == 0 and window["crc"] == 0

    if panel != "none":
        tag = f"web panel ({panel}, {args.view})"
        web = [r for r in rows if r[3] == WEB_THREAD]
        if not web:
            print(f"{tag}: no {WEB_THREAD} thread in the window")
            return 1
        web_cpu = sum(on_cpu(r) for r in web)
        web_wakes = sum(r[5] for r in web)
        if panel == "idle":
            good = web_wakes <= GOAL_IDLE_WAKES * 1.05  # a timer's once a second, read over a window of jitter
            print(f"{tag}: {WEB_THREAD} thread {web_cpu:.3f} % of one core, {web_wakes:.2f} wake-ups a second "
                  f"(goal <= {GOAL_IDLE_WAKES:g} a second) {verdict(good)}")
            met = met and good
        else:
            base_all = base.rows(program)
            base_total = sum(on_cpu(r) for r in base_all)
            base_web = sum(on_cpu(r) for r in base_all if r[3] == WEB_THREAD)
            now_total = sum(on_cpu(r) for r in rows)
            added = now_total - base_total
            figure = max(added, web_cpu)
            goal = GOAL_ADDED[args.view]
            good = figure <= goal
            print(f"{tag}: {WEB_THREAD} thread {web_cpu:.3f} % of one core ({base_web:.3f} % without the browser), "
                  f"{web_wakes:.1f} wake-ups a second")
            print(f"{tag}: whole process {base_total:.3f} % of one core without the browser "
                  f"({base.elapsed:.0f} s), {now_total:.3f} % with it: added {added:.3f} %")
            print(f"{tag}: web thread + added CPU {figure:.2f} % of a core (goal <= {goal:g} %) {verdict(good)}")
            c0, c1 = page["counters0"], page["counters"]
            span = w.elapsed
            frames = (c1["display"] - c0["display"]) / span
            unchanged = (c1["unchanged"] - c0["unchanged"]) / span
            requests = (c1["requests"] - c0["requests"]) / span
            kbytes = (c1["bytes"] - c0["bytes"]) / span / 1000
            display_kbytes = (c1["displayBytes"] - c0["displayBytes"]) / span / 1000
            print(f"{tag}: the page got {frames:.1f} frames a second ({unchanged:.1f} unchanged answers), "
                  f"{requests:.1f} requests a second, {kbytes:.1f} kB a second ({display_kbytes:.1f} kB of display)")
            both = set(page["cpu0"]) & set(page["cpu"])
            chromium = sum(page["cpu"][p] - page["cpu0"][p] for p in both) / span * 100
            print(f"{tag}: Chromium and chromedriver (not the unit's) {chromium:.1f} % of one core")
            if not page["in"]:
                print(f"{tag}: the page was no longer logged in at the window's end")
                good = False
            met = met and good
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
