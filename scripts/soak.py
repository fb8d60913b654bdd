#!/usr/bin/python3
"""Soak run of the simulated unit: hfamp-sim under a steady load for a given time.

  scripts/soak.py [--minutes 60] [--build-dir build | --sim PATH --remote PATH] [options]

The unit runs in remote mode (LocalRemote: 1) with autotune on, in a fresh
settings folder. For the whole run:
  - hfamp-remote is connected and authenticated; it sends a tone as the
    client's audio, records the unit's audio, and sends a heartbeat (HB)
    every few seconds, whose answer must come back;
  - the web panel (--http, HTTPS with the remote passphrase) changes the
    radios' frequency every few seconds and presses keys of the main screen
    (VIEW, IN-ATT, ANT, MEM);
  - the simulator starts a complete tune now and then (--tune-at/--tune-every);
  - the panel's display is watched as its page does (every 100 ms): every
    new display content gets a new frame number, so "frames per second" is
    the rate of display changes, at most 10.

Every --sample seconds it records resident memory and each thread's on-CPU
time (/proc/PID/task/*/schedstat). It prints memory over time, CPU per
thread, frames per second, the alarms the unit raised ("Add: N: .. err:CODE"
in its log) and the client's counts, and exits 1 when:
  - memory grows: after the warm-up, the median of the last five samples is
    more than --max-growth-mb above the median of the first five; or, when
    at least ten minutes follow the warm-up, the least-squares slope is above
    --max-slope-mb-h and every quarter's median is above the one before
    (a steady climb). Under a sanitizer (libtsan/libasan mapped) the growth is
    shown but not judged: shadow memory, TSan's history and ASan's quarantine
    grow by themselves;
  - a sanitizer report appears in the output of the simulator or the client
    (with --keep, every report is written whole to sanitizer.txt);
  - a thread is stuck: a unit thread that ran in the last --stuck-seconds of
    the warm-up has not run for --stuck-seconds since; or the client got no
    status record, no audio packet or no heartbeat answer for --stuck-seconds;
    or the display stopped changing for --stuck-seconds;
  - the simulator or the client ends early or with a failure status.

The program's own name is kept by the simulated devices and the simulator's
helpers (the unit's threads name themselves): those count as "sim" threads
and are not checked for being stuck.
"""
import argparse
import json
import os
import random
import re
import shutil
import socket
import statistics
import string
import subprocess
import sys
import tempfile
import threading
import time
import http.client
import ssl

# The /proc readers the figure scripts share.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from proc_figures import threads as proc_threads, vm_kb  # noqa: E402
SANITIZER = re.compile(r"WARNING: ThreadSanitizer|ERROR: AddressSanitizer|ERROR: LeakSanitizer|"
                       r"runtime error:|SUMMARY: \w+Sanitizer")
ALARM = re.compile(r"Add: N: *\d+ err: *(\d+)")
FREQUENCIES = [3650000, 7100000, 10120000, 14070000, 18100000, 21200000, 24940000, 28500000]
KEYS = [6, 2, 3, 6, 1]  # main screen: VIEW, IN-ATT, ANT, VIEW, MEM (bank)


def free_port():
    """A free port the unit's TcpPort can hold (a signed 16-bit setting)."""
    for port in random.sample(range(20000, 32768), 200):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise SystemExit("soak: no free TCP port below 32768")


def rss_kb(pid):
    return vm_kb(pid, "VmRSS")


def threads(pid):
    """tid -> (name, on-CPU seconds; stat's CPU time where schedstat is missing)."""
    return {tid: (name, run if run is not None else cpu) for tid, (name, cpu, run) in proc_threads(pid).items()}


class Lines:
    """A process's output, line by line, with a callback per line."""

    def __init__(self, stream, on_line, keep=400):
        self.tail = []
        self.keep = keep
        self.sanitizer = []
        self.lock = threading.Lock()
        self.on_line = on_line
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            line = line.rstrip("\n")
            with self.lock:
                self.tail.append(line)
                if len(self.tail) > self.keep:
                    del self.tail[:len(self.tail) - self.keep]
                if SANITIZER.search(line) and not line.startswith("SUMMARY:"):
                    self.sanitizer.append([line])
                elif self.sanitizer and self.sanitizer[-1] is not None:
                    # The whole report, up to its summary line.
                    self.sanitizer[-1].append(line)
                    if line.startswith("SUMMARY:") or len(self.sanitizer[-1]) > 400:
                        self.sanitizer.append(None)
            self.on_line(line)

    def reports(self):
        with self.lock:
            return [r for r in self.sanitizer if r]

    def text(self):
        with self.lock:
            return "\n".join(self.tail)


class Panel:
    """The simulator's web panel over HTTPS, trusting only its own
    certificate, logged in with the remote passphrase."""

    def __init__(self, port, config, passphrase):
        self.port = port
        self.ctx = ssl.create_default_context(cafile=os.path.join(config, "web_cert.pem"))
        self.conn = None
        # The frame watcher and the key presses share the one connection.
        self.lock = threading.Lock()
        self.cookie = ""
        status, _, headers = self.request("POST", "/api/login", json.dumps({"passphrase": passphrase}),
                                          "application/json")
        if status != 200:
            raise OSError(f"web panel login answered {status}")
        self.cookie = headers.get("Set-Cookie", "").split(";")[0]

    def request(self, method, path, body=None, ctype=None):
        with self.lock:
            return self._request(method, path, body, ctype)

    def _request(self, method, path, body=None, ctype=None):
        headers = {"X-Hfamp-Panel": "1"} if method == "POST" else {}
        if self.cookie:
            headers["Cookie"] = self.cookie
        if ctype:
            headers["Content-Type"] = ctype
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=10, context=self.ctx)
            try:
                self.conn.request(method, path, body=body, headers=headers)
                r = self.conn.getresponse()
                data = r.read()
                return r.status, data, r.headers
            except (OSError, http.client.HTTPException):
                # The server closes an idle connection: one new one, then give up.
                self.conn.close()
                self.conn = None
                if attempt:
                    raise

    def post(self, path, fields=None):
        data = "&".join(f"{k}={v}" for k, v in (fields or {}).items())
        status, body, _ = self.request("POST", path, data, "application/x-www-form-urlencoded")
        if status != 200:
            raise OSError(f"POST {path} answered {status}")
        return body

    def frame(self, after):
        status, _, headers = self.request("GET", f"/api/display?after={after}")
        if status not in (200, 204):
            raise OSError(f"GET /api/display answered {status}")
        return int(headers.get("X-Frame", after))


def fit_slope(points):
    """Least-squares slope of (t, y)."""
    n = len(points)
    mt = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    den = sum((p[0] - mt) ** 2 for p in points)
    return sum((p[0] - mt) * (p[1] - my) for p in points) / den if den else 0.0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--minutes", type=float, default=60.0, help="length of the soak (default 60)")
    ap.add_argument("--build-dir", default=None, help="build folder with hfamp-sim and hfamp-remote (default build)")
    ap.add_argument("--sim", default=None, help="path of hfamp-sim (default BUILD_DIR/hfamp-sim)")
    ap.add_argument("--remote", default=None, help="path of hfamp-remote (default beside hfamp-sim)")
    ap.add_argument("--sample", type=float, default=10.0, help="seconds between samples (default 10)")
    ap.add_argument("--warmup", type=float, default=None,
                    help="seconds before memory and threads are judged (default a quarter of the run, 30 to 120)")
    ap.add_argument("--max-growth-mb", type=float, default=8.0, help="allowed RSS growth after the warm-up (default 8)")
    ap.add_argument("--max-slope-mb-h", type=float, default=4.0,
                    help="allowed steady RSS climb in MB an hour, judged on ten minutes or more (default 4)")
    ap.add_argument("--stuck-seconds", type=float, default=60.0, help="longest silence of a thread or the client (default 60)")
    ap.add_argument("--freq-every", type=float, default=5.0, help="seconds between frequency changes (default 5)")
    ap.add_argument("--key-every", type=float, default=7.0, help="seconds between key presses (default 7)")
    ap.add_argument("--tune-every", type=float, default=90.0, help="seconds between complete tunes (default 90)")
    ap.add_argument("--hb-every", type=float, default=5.0, help="seconds between heartbeats (default 5)")
    ap.add_argument("--startup-limit", type=float, default=120.0, help="longest start-up accepted (default 120)")
    ap.add_argument("--keep", default=None, help="keep the settings folder, logs and received audio in this folder")
    args = ap.parse_args()

    sim = args.sim or os.path.join(args.build_dir or "build", "hfamp-sim")
    remote = args.remote or os.path.join(os.path.dirname(sim) or ".", "hfamp-remote")
    for p in (sim, remote):
        if not os.access(p, os.X_OK):
            print(f"soak: {p} is not an executable program")
            return 2
    duration = args.minutes * 60.0
    warmup = args.warmup if args.warmup is not None else min(120.0, max(30.0, duration / 4))
    if warmup >= duration:
        print("soak: the warm-up must be shorter than the run")
        return 2
    stuck = min(args.stuck_seconds, warmup)
    program = os.path.basename(sim)[:15]

    work = tempfile.mkdtemp(prefix="hfamp-soak-")
    config = os.path.join(work, "settings")
    os.mkdir(config)
    passphrase = "".join(random.choice(string.ascii_letters + string.digits) for _ in range(7))
    tcp = free_port()
    with open(os.path.join(config, "setup.txt"), "w") as f:
        f.write(f"Passphrase: {passphrase}\nTcpPort: {tcp}\nLocalRemote: 1\nAutoTuneMode: 1\n")
    passfile = os.path.join(work, "pass")
    with open(passfile, "w") as f:
        f.write(passphrase + "\n")
    os.chmod(passfile, 0o600)

    failures = []
    lock = threading.Lock()
    ev = {"sanitized": False, "tune_lines": [], "panel": None, "listening": False, "audio": False, "alarms": {}, "alarm_lines": [], "tunes": 0,
          "status": 0, "status_last": None, "hb_sent": 0, "hb_answers": 0, "hb_last": None, "rtt": [],
          "rx": 0, "tx": 0, "audio_last": None, "audio_errors": 0, "frames": [], "frame_last": None,
          "alarm_field": {}}

    def on_sim(line):
        with lock:
            m = re.search(r"web panel on https://127\.0\.0\.1:(\d+)/", line)
            if m:
                ev["panel"] = int(m.group(1))
            if f"Listening on port {tcp}" in line:
                ev["listening"] = True
            if "output audio interface hfamp_sim_card opened" in line:
                ev["audio"] = True
            if "starting a complete tune" in line:
                ev["tunes"] += 1
            if "AUTOTUNE" in line or "TUNE " in line:
                ev["tune_lines"].append(line.strip())
            m = ALARM.search(line)
            if m:
                ev["alarms"][m.group(1)] = ev["alarms"].get(m.group(1), 0) + 1
                ev["alarm_lines"].append((time.monotonic(), line))

    def on_client(line):
        now = time.monotonic()
        with lock:
            if line.startswith("status "):
                ev["status"] += 1
                ev["status_last"] = now
                m = re.search(r" alarm=(\S+)", line)
                if m:
                    ev["alarm_field"][m.group(1)] = ev["alarm_field"].get(m.group(1), 0) + 1
            elif line.startswith("HB "):
                ev["hb_answers"] += 1
                ev["hb_last"] = now
                m = re.search(r"round-trip=([\d.]+)ms", line)
                if m:
                    ev["rtt"].append(float(m.group(1)))
            m = re.match(r"audio rx=(\d+).*? errors=(\d+).*? tx=(\d+)", line)
            if m:
                ev["rx"] += int(m.group(1))
                ev["audio_errors"] += int(m.group(2))
                ev["tx"] += int(m.group(3))
                if int(m.group(1)) > 0:
                    ev["audio_last"] = now

    start = time.monotonic()
    # --for counts from the end of start-up; the margin lets the client leave first.
    sim_cmd = [sim, "--config", config, "--for", str(int(duration + 30)), "--http", "0",
               "--audio-tone", "700@-20", "--tune-at", "30", "--tune-every", str(args.tune_every)]
    simp = subprocess.Popen(sim_cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
    simout = Lines(simp.stderr, on_sim, keep=2000)
    clientp = None
    clientout = None
    samples = []  # (t, rss kB, threads, frames so far, status so far, rx, tx, last HB ms, alarms)
    stop = threading.Event()

    def ready():
        with lock:
            return ev["panel"] and ev["listening"] and ev["audio"]

    while not ready() and simp.poll() is None and time.monotonic() - start < args.startup_limit:
        time.sleep(0.1)
    if not ready():
        failures.append(f"start-up not finished within {args.startup_limit:.0f} s (exit {simp.poll()})")
    else:
        startup = time.monotonic() - start
        try:
            with open(f"/proc/{simp.pid}/maps") as f:
                maps = f.read()
            ev["sanitized"] = bool(re.search(r"lib(tsan|asan|lsan|msan)\.so", maps))
        except OSError:
            pass
        panel = Panel(ev["panel"], config, passphrase)
        clientp = subprocess.Popen([remote, "--passphrase-file", passfile, "--interactive", "--quiet-spectrum",
                                    "--audio-out", os.path.join(work, "received.wav"), "--audio-in", "tone:440@-20",
                                    f"127.0.0.1:{tcp}"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True, errors="replace", bufsize=1)
        clientout = Lines(clientp.stdout, on_client)
        # The tuner in line (a fresh folder has it bypassed), so that the tunes run.
        clientp.stdin.write("ST KEVOTU1\n")
        clientp.stdin.flush()

        def watch_frames():
            after = 0
            while not stop.is_set():
                time.sleep(0.1)
                try:
                    n = panel.frame(after)
                except (OSError, http.client.HTTPException, ValueError):
                    if simp.poll() is not None:
                        return
                    time.sleep(0.2)
                    continue
                if n != after:
                    with lock:
                        ev["frames"].append(time.monotonic())
                        ev["frame_last"] = time.monotonic()
                    after = n

        frames_thread = threading.Thread(target=watch_frames, daemon=True)
        frames_thread.start()

        def send(cmd):
            try:
                clientp.stdin.write(cmd + "\n")
                clientp.stdin.flush()
                return True
            except (OSError, ValueError):
                return False

        # The transceiver's carrier power when the unit keys it for a tune; receive until then.
        try:
            panel.post("/world", {"drive": 5, "transmit": 0})
        except (OSError, http.client.HTTPException) as e:
            failures.append(f"the web panel did not answer: {e}")
        t0 = time.monotonic()
        next_sample = t0
        next_freq = t0 + args.freq_every
        next_key = t0 + args.key_every
        next_hb = t0 + 1
        fi = ki = 0
        next_inline = None
        print(f"soak: {os.path.basename(sim)} started up in {startup:.1f} s; {args.minutes:g} min with warm-up "
              f"{warmup:.0f} s, a sample every {args.sample:g} s (settings {config})", flush=True)
        print(f"{'t s':>7}{'RSS MB':>9}{'fps':>7}{'status/s':>10}{'audio rx/s':>12}{'tx/s':>7}{'HB ms':>8}  alarms",
              flush=True)
        last = None
        while True:
            now = time.monotonic()
            if now - t0 >= duration:
                break
            if simp.poll() is not None:
                failures.append(f"hfamp-sim ended during the run (exit {simp.returncode})")
                break
            if clientp.poll() is not None:
                failures.append(f"hfamp-remote ended during the run (exit {clientp.returncode})")
                break
            try:
                if now >= next_freq:
                    panel.post("/world", {"frequency": FREQUENCIES[fi % len(FREQUENCIES)]})
                    fi += 1
                    next_freq += args.freq_every
                    next_inline = now + 1.0
                if next_inline is not None and now >= next_inline:
                    # A new band brings its own stored tuner state: keep the tuner in
                    # line (stored in the bank), so that the tunes run.
                    send("ST KEVOTU1")
                    next_inline = None
                if now >= next_key:
                    key = KEYS[ki % len(KEYS)]
                    panel.post(f"/api/keys/{key}/down")
                    time.sleep(0.2)
                    panel.post(f"/api/keys/{key}/up")
                    ki += 1
                    next_key += args.key_every
            except (OSError, http.client.HTTPException) as e:
                failures.append(f"the web panel did not answer at {now - t0:.0f} s: {e}")
                break
            if now >= next_hb:
                if send("HB"):
                    with lock:
                        ev["hb_sent"] += 1
                next_hb += args.hb_every
            if now >= next_sample:
                with lock:
                    snap = (now - t0, rss_kb(simp.pid), threads(simp.pid), len(ev["frames"]), ev["status"],
                            ev["rx"], ev["tx"], list(ev["rtt"][-1:]), sum(ev["alarms"].values()))
                samples.append(snap)
                if last:
                    dt = snap[0] - last[0]
                    rtt = f"{snap[7][0]:8.2f}" if snap[7] else f"{'-':>8}"
                    print(f"{snap[0]:7.0f}{(snap[1] or 0) / 1024:9.2f}{(snap[3] - last[3]) / dt:7.1f}"
                          f"{(snap[4] - last[4]) / dt:10.1f}{(snap[5] - last[5]) / dt:12.1f}"
                          f"{(snap[6] - last[6]) / dt:7.1f}{rtt}  {snap[8]}", flush=True)
                else:
                    print(f"{snap[0]:7.0f}{(snap[1] or 0) / 1024:9.2f}", flush=True)
                last = snap
                next_sample += args.sample
                # Silence checks, once the client has had time to start.
                if now - t0 > stuck:
                    with lock:
                        for what, key in (("status record", "status_last"), ("audio packet", "audio_last"),
                                          ("heartbeat answer", "hb_last"), ("new frame", "frame_last")):
                            seen = ev[key]
                            if seen is None or now - seen > stuck:
                                failures.append(f"no {what} for {stuck:.0f} s at {now - t0:.0f} s")
                if failures:
                    break
            time.sleep(min(0.05, max(0.0, min(next_freq, next_key, next_hb, next_sample) - time.monotonic())))
        end_threads = threads(simp.pid)
        stop.set()
        send("quit")
        try:
            clientp.stdin.close()
        except OSError:
            pass
        try:
            clientp.wait(timeout=30)
        except subprocess.TimeoutExpired:
            failures.append("hfamp-remote did not end after quit")
            clientp.kill()
            clientp.wait()
        if clientp.returncode != 0 and not any("hfamp-remote ended" in f for f in failures):
            failures.append(f"hfamp-remote ended with status {clientp.returncode}")
        frames_thread.join(timeout=15)

    # The simulator shuts down by itself (--for), as the unit does.
    try:
        simp.wait(timeout=duration + args.startup_limit + 120 - (time.monotonic() - start) if failures == [] else 1)
    except subprocess.TimeoutExpired:
        simp.terminate()
        try:
            simp.wait(timeout=30)
        except subprocess.TimeoutExpired:
            simp.kill()
            simp.wait()
        if not failures:
            failures.append("hfamp-sim did not shut down at the end of its --for time")
    simout.thread.join(timeout=10)
    if clientout:
        clientout.thread.join(timeout=10)
    if simp.returncode not in (0, -15) or (simp.returncode == -15 and not failures):
        failures.append(f"hfamp-sim ended with status {simp.returncode}")
    for who, out in (("hfamp-sim", simout), ("hfamp-remote", clientout)):
        for r in out.reports() if out else []:
            summary = next((x for x in r if x.startswith("SUMMARY:")), r[0])
            failures.append(f"sanitizer report in the output of {who}: {summary}")

    report(samples, end_threads if clientp else {}, warmup, stuck, program, simp.pid, args, ev, failures)

    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        with open(os.path.join(args.keep, "hfamp-sim.log"), "w") as f:
            f.write(simout.text() + "\n")
        if clientout:
            with open(os.path.join(args.keep, "hfamp-remote.log"), "w") as f:
                f.write(clientout.text() + "\n")
        reports = simout.reports() + (clientout.reports() if clientout else [])
        if reports:
            with open(os.path.join(args.keep, "sanitizer.txt"), "w") as f:
                f.write("\n\n".join("\n".join(r) for r in reports) + "\n")
        for name in ("received.wav", "settings"):
            src = os.path.join(work, name)
            dst = os.path.join(args.keep, name)
            if os.path.isdir(src):
                shutil.copytree(src, dst, dirs_exist_ok=True)
            elif os.path.exists(src):
                shutil.copy(src, dst)
    shutil.rmtree(work, ignore_errors=True)

    if failures:
        for f in failures:
            print(f"soak: FAIL: {f}")
        print("soak: last lines of hfamp-sim:\n" + "\n".join(simout.text().splitlines()[-40:]))
        return 1
    print("soak: passed")
    return 0


def report(samples, end_threads, warmup, stuck, program, pid, args, ev, failures):
    if len(samples) < 2:
        return
    t_end = samples[-1][0]
    after = [s for s in samples if s[0] >= warmup]
    rss = [(s[0], s[1] / 1024) for s in after if s[1]]
    print(f"soak: resident memory start {samples[0][1] / 1024:.2f} MB, after the warm-up "
          f"{rss[0][1] if rss else 0:.2f} MB, end {samples[-1][1] / 1024:.2f} MB, peak "
          f"{max(s[1] for s in samples if s[1]) / 1024:.2f} MB")
    if len(rss) >= 10:
        first = statistics.median(r[1] for r in rss[:5])
        lastm = statistics.median(r[1] for r in rss[-5:])
        slope = fit_slope(rss) * 3600
        print(f"soak: memory growth after the warm-up {lastm - first:+.2f} MB (limit {args.max_growth_mb:g}), "
              f"slope {slope:+.2f} MB/h")
        if ev["sanitized"]:
            # Shadow memory, TSan's history and ASan's quarantine grow by themselves.
            print("soak: a sanitizer build: memory growth is shown, not judged")
        elif lastm - first > args.max_growth_mb:
            failures.append(f"resident memory grew by {lastm - first:.2f} MB after the warm-up")
        if not ev["sanitized"] and rss[-1][0] - rss[0][0] >= 600 and slope > args.max_slope_mb_h:
            q = len(rss) // 4
            medians = [statistics.median(r[1] for r in rss[i * q:(i + 1) * q]) for i in range(4)]
            if all(b > a for a, b in zip(medians, medians[1:])):
                failures.append(f"resident memory climbs steadily: {slope:.2f} MB/h, quarters "
                                + " ".join(f"{m:.2f}" for m in medians))
    else:
        print("soak: too few samples after the warm-up to judge memory growth")

    # CPU per thread over the whole run, and the stuck check after the warm-up.
    first = samples[0][2]
    names = {}
    for s in samples:
        for tid, (name, _) in s[2].items():
            names[tid] = name
    total_time = t_end - samples[0][0]
    print(f"{'thread':<16}{'tid':>8}  {'side':<5}{'CPU %':>8}  {'longest idle after warm-up s':>28}")
    rows = []
    for tid, name in names.items():
        side = "sim" if name == program and tid != pid else "unit"
        seen = [(s[0], s[2][tid][1]) for s in samples if tid in s[2]]
        cpu0 = first[tid][1] if tid in first else 0.0
        cpu1 = seen[-1][1]
        span = total_time if tid in first else (seen[-1][0] - seen[0][0]) or total_time
        pct = 100.0 * (cpu1 - cpu0) / span if span else 0.0
        # Longest stretch after the warm-up without on-CPU time.
        idle = 0.0
        since = None
        prev = None
        for t, c in seen:
            if t < warmup:
                prev = (t, c)
                continue
            if prev is not None and c == prev[1]:
                since = since if since is not None else prev[0]
                idle = max(idle, t - since)
            else:
                since = None
            prev = (t, c)
        rows.append((pct, tid, name, side, idle, seen))
    rows.sort(key=lambda r: (-r[0], r[1]))
    for pct, tid, name, side, idle, seen in rows:
        print(f"{name:<16}{tid:>8}  {side:<5}{pct:8.2f}  {idle:28.0f}")
        if side != "unit" or tid not in end_threads:
            continue
        # Ran in the last stretch of the warm-up, so it runs steadily.
        w = [c for t, c in seen if warmup - stuck <= t <= warmup]
        if len(w) >= 2 and w[-1] > w[0] and idle >= stuck:
            failures.append(f"thread {name} ({tid}) ran during the warm-up, then not for {idle:.0f} s")
    for side in ("unit", "sim"):
        mine = [r for r in rows if r[3] == side]
        print(f"soak: {side} threads ({len(mine)}) {sum(r[0] for r in mine):.2f} % of one core")
    ended = [f"{names[t]} ({t})" for t in names if t not in end_threads]
    if ended:
        print("soak: threads that ended during the run: " + ", ".join(ended))

    frames = ev["frames"]
    fps = len(frames) / total_time if total_time else 0
    gaps = [b - a for a, b in zip(frames, frames[1:])]
    print(f"soak: frames {len(frames)}, {fps:.2f} a second (display changes seen at the page's 10 Hz look), "
          f"longest gap {max(gaps) if gaps else 0:.1f} s")
    rtt = ev["rtt"]
    print(f"soak: client: {ev['status']} status records ({ev['status'] / total_time:.1f}/s), "
          f"audio rx {ev['rx']} tx {ev['tx']} packets, {ev['audio_errors']} decode errors, "
          f"heartbeats {ev['hb_answers']}/{ev['hb_sent']} answered"
          + (f", round trip median {statistics.median(rtt):.2f} ms max {max(rtt):.2f} ms" if rtt else ""))
    print(f"soak: tunes started {ev['tunes']}; alarms raised {sum(ev['alarms'].values())}"
          + (" (codes " + ", ".join(f"{c}: {n}" for c, n in sorted(ev["alarms"].items())) + ")" if ev["alarms"] else "")
          + "; status alarm field " + json.dumps(ev["alarm_field"]))
    for t, line in ev["alarm_lines"][:10]:
        print(f"soak:   {line}")


if __name__ == "__main__":
    sys.exit(main())
