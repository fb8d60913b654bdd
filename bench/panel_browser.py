"""One headless Chromium logged in to the simulator's web panel, for
bench/idle_figures.py --panel browser: what the page got (display frames,
bytes) and what Chromium itself spent, so the unit's figures can leave it
out. The certificate pin and the browser's flags are those of the
end-to-end browser test."""
import os
import sys

from proc_figures import TICKS

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
# missing_tools is for the caller, before it starts anything.
from live_front_panel_browser_test import missing_tools, spki_pin, start_browser, wait  # noqa: E402,F401

# Before the page's own script: counts the display answers and every byte the
# page receives (transferSize: headers and body, without TLS framing).
COUNTERS_JS = """
window.hfampCost = {display: 0, unchanged: 0, requests: 0, bytes: 0, displayBytes: 0};
(() => {
  const c = window.hfampCost, f = window.fetch;
  window.fetch = async function (input, init) {
    const r = await f.apply(this, arguments);
    if (String(input && input.url || input).indexOf('/api/display') >= 0) {
      if (r.status === 200) c.display++;
      else if (r.status === 204) c.unchanged++;
    }
    return r;
  };
  new PerformanceObserver(list => {
    for (const e of list.getEntries()) {
      c.requests++;
      c.bytes += e.transferSize || 0;
      if (e.name.indexOf('/api/display') >= 0) c.displayBytes += e.transferSize || 0;
    }
  }).observe({type: 'resource'});
})();
"""


def process_tree_cpu(root):
    """pid -> utime+stime seconds of root and all its descendants."""
    parent = {}
    cpu = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        parent[int(entry)] = int(fields[1])
        cpu[int(entry)] = (int(fields[11]) + int(fields[12])) / TICKS
    mine = {root}
    grown = True
    while grown:
        more = {p for p, pp in parent.items() if pp in mine and p not in mine}
        mine |= more
        grown = bool(more)
    return {p: cpu[p] for p in mine if p in cpu}


class PanelBrowser:
    def __init__(self, profile, cert_pem):
        self.driver = start_browser(profile, spki_pin(cert_pem))
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": COUNTERS_JS})

    def log_in(self, url, passphrase, timeout=30):
        """Opens the page, logs in and waits for the first whole frame."""
        d = self.driver
        d.get(url)
        view = lambda: d.execute_script("return document.body.dataset.view")  # noqa: E731
        wait("the login view", lambda: view() == "login", timeout)
        wait("the login button enabled", lambda: d.find_element("id", "loginButton").is_enabled(), timeout)
        d.find_element("id", "passphrase").send_keys(passphrase)
        d.find_element("id", "loginButton").click()
        wait("the panel after the login", lambda: view() == "panel", timeout)
        wait("a first frame", lambda: int(d.execute_script("return document.body.dataset.frame || 0")) > 0, timeout)

    def counters(self):
        return dict(self.driver.execute_script("return window.hfampCost"))

    def still_logged_in(self):
        return self.driver.execute_script("return document.body.dataset.view") == "panel"

    def screenshot(self, path):
        self.driver.save_screenshot(path)

    def cpu(self):
        """pid -> CPU seconds of chromedriver and every Chromium process under it."""
        return process_tree_cpu(self.driver.service.process.pid)

    def quit(self):
        self.driver.quit()
