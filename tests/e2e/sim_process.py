"""hfamp-sim in the background for the Python end-to-end tests."""
import re
import subprocess
import threading
import time


class SimProcess:
    """hfamp-sim with the given arguments, its standard error collected line by line."""

    def __init__(self, binary, settings, *args):
        self.lines = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(
            [binary, "--config", settings, *args],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stderr:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def wait_for_line(self, pattern, timeout):
        """The first match of pattern in the output, waiting up to timeout seconds."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                for line in self.lines:
                    m = rx.search(line)
                    if m:
                        return m
            if self.proc.poll() is not None:
                raise AssertionError("hfamp-sim ended (status %s) before printing /%s/; its output:\n%s"
                                     % (self.proc.returncode, pattern, self.output()))
            time.sleep(0.05)
        raise AssertionError("hfamp-sim never printed /%s/; its output:\n%s" % (pattern, self.output()))

    def count(self, pattern):
        rx = re.compile(pattern)
        with self.lock:
            return sum(1 for line in self.lines if rx.search(line))

    def wait_for_count(self, pattern, n, timeout):
        end = time.monotonic() + timeout
        while self.count(pattern) < n:
            if time.monotonic() > end:
                raise AssertionError("hfamp-sim printed /%s/ fewer than %d times" % (pattern, n))
            time.sleep(0.02)

    def output(self, last=200):
        with self.lock:
            return "\n".join(self.lines[-last:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
