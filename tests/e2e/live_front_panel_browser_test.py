#!/usr/bin/python3
"""The web panel in a real browser, over HTTPS.

Starts hfamp-sim with --http and its own setup.txt (a passphrase of its
own), then walks one headless Chromium session through the panel:

  - the certificate: curl verifies it against web_cert.pem, its SHA-256
    fingerprint is the one the simulator logged, and Chromium accepts only
    it (its SPKI pin, no blanket ignoring of certificate errors);
  - the login: a wrong passphrase is refused, two more as well, the next
    one at once is slowed down (the wait shown), then after the wait the
    right one gets in;
  - the display: the canvas shows the unit's screen and follows it when a
    soft key changes it;
  - a menu edit with the page's keys lands in setup.txt (the peak power
    meter's Activation, OFF to ON);
  - the plots draw from the history (the legends show values);
  - no page file breaks the Content-Security-Policy;
  - after logout every API path, and the simulator's world routes, refuse
    the old session and no session alike.

  live_front_panel_browser_test.py BUILD_DIR

Exits 77 (skipped) when Chromium, chromedriver, selenium or curl is missing,
unless HFAMP_REQUIRE_BROWSER=1 (CI) makes that a failure.
"""
import base64
import hashlib
import http.client
import os
import re
import secrets
import shutil
import ssl
import subprocess
import sys
import tempfile
import time

from sim_process import SimProcess

SKIP = 77

# The menu list, from the top, as src/ui/setup_menu.cpp orders it: "Activation"
# of PEAK POWER METER is the eighth item.
DOWNS_TO_ACTIVATION = 7
KEY_DOWN, KEY_SET_PLUS, KEY_ENTER = 4, 5, 6


def missing_tools():
    missing = [t for t in ("chromium", "chromedriver", "curl") if not shutil.which(t)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    return missing


def cert_der(cert_pem):
    with open(cert_pem) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def der_items(der, at, end):
    """(tag, start of the whole item, end) of the DER items in der[at:end]."""
    while at < end:
        tag, n = der[at], der[at + 1]
        body = at + 2
        if n & 0x80:
            count = n & 0x7F
            n = int.from_bytes(der[body:body + count], "big")
            body += count
        yield tag, at, body, body + n
        at = body + n


def spki_pin(cert_pem):
    """base64 SHA-256 of the certificate's SubjectPublicKeyInfo, as
    Chromium's --ignore-certificate-errors-spki-list takes it."""
    der = cert_der(cert_pem)
    _, _, cert_body, cert_end = next(der_items(der, 0, len(der)))
    _, _, tbs_body, tbs_end = next(der_items(der, cert_body, cert_end))
    fields = list(der_items(der, tbs_body, tbs_end))
    if fields[0][0] == 0xA0:  # [0] version
        fields = fields[1:]
    # serial, signature, issuer, validity, subject, subjectPublicKeyInfo
    _, start, _, end = fields[5]
    return base64.b64encode(hashlib.sha256(der[start:end]).digest()).decode()


def fingerprint(cert_pem):
    return ":".join("%02X" % b for b in hashlib.sha256(cert_der(cert_pem)).digest())


def start_browser(profile, pin):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1300,1700", "--user-data-dir=" + profile,
                 "--ignore-certificate-errors-spki-list=" + pin):
        opts.add_argument(flag)
    # Chromium refuses to start as root with its sandbox on.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=opts)
    # Before any page script runs: every refusal by the CSP is kept.
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": (
        "window.cspRefusals = [];"
        "document.addEventListener('securitypolicyviolation',"
        " e => window.cspRefusals.push(e.violatedDirective + ' ' + e.blockedURI));")})
    return driver


# A digest of the canvas's pixels and how many of them are not black.
CANVAS_JS = """
const c = document.getElementById('display');
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let h = 0, lit = 0;
for (let i = 0; i < d.length; i += 4) {
  h = (Math.imul(h, 31) + d[i] * 65536 + d[i + 1] * 256 + d[i + 2]) | 0;
  if (d[i] | d[i + 1] | d[i + 2]) lit++;
}
return [h, lit, c.width, c.height];
"""


def wait(what, check, timeout):
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("never: " + what)
        time.sleep(0.05)


def setup_value(settings, key):
    with open(os.path.join(settings, "setup.txt"), encoding="latin-1") as f:
        m = re.search(r"^%s:\s*(\S+)" % re.escape(key), f.read(), re.M)
    return m.group(1) if m else None


def status_of(port, cert, method, path, cookie):
    """The status of one request over TLS."""
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=10,
                                       context=ssl.create_default_context(cafile=cert))
    headers = {"X-Hfamp-Panel": "1"}
    if cookie:
        headers["Cookie"] = "hfamp_session=" + cookie
    body = "{}" if method == "POST" else None
    if body:
        headers["Content-Type"] = "application/json"
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    r.read()
    conn.close()
    return r.status


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    missing = missing_tools()
    if missing:
        print("missing: " + ", ".join(missing))
        return 1 if os.environ.get("HFAMP_REQUIRE_BROWSER") == "1" else SKIP

    from selenium.webdriver.common.action_chains import ActionChains

    started = time.monotonic()
    binary = os.path.join(sys.argv[1], "hfamp-sim")
    work = tempfile.mkdtemp(prefix="hfamp-browser-")
    settings = os.path.join(work, "settings")
    os.makedirs(settings)
    passphrase = "panel-" + secrets.token_hex(8)
    with open(os.path.join(settings, "setup.txt"), "w") as f:
        f.write("Passphrase: %s\nEnablePwrPeak: 0\n" % passphrase)
    sim = SimProcess(binary, settings, "--http", "0", "--for", "300", "--quick-start")
    driver = None
    try:
        m = sim.wait_for_line(r"web panel on (https://127\.0\.0\.1:(\d+)/)", 60)
        url, port = m.group(1), int(m.group(2))
        logged = sim.wait_for_line(r"certificate SHA-256 fingerprint ([0-9A-F:]{95})", 10).group(1)
        cert = os.path.join(settings, "web_cert.pem")

        # The certificate: curl trusts it as given, for 127.0.0.1, and it is
        # the one the simulator logged.
        r = subprocess.run(["curl", "-sS", "--cacert", cert, "-o", os.devnull, "-w", "%{http_code}", url],
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 0 and r.stdout == "200", "curl --cacert: %s %s" % (r.stdout, r.stderr.strip())
        assert fingerprint(cert) == logged, "web_cert.pem is %s, the log says %s" % (fingerprint(cert), logged)

        driver = start_browser(os.path.join(work, "profile"), spki_pin(cert))
        driver.get(url)
        view = lambda: driver.execute_script("return document.body.dataset.view")  # noqa: E731
        wait("the login view", lambda: view() == "login", 20)

        # The login: wrong, three more wrong (the last one too early), right.
        def log_in(text):
            answers = int(driver.execute_script("return document.body.dataset.loginAnswers || 0"))
            wait("the login button enabled", lambda: driver.find_element("id", "loginButton").is_enabled(), 70)
            field = driver.find_element("id", "passphrase")
            field.clear()
            field.send_keys(text)
            driver.find_element("id", "loginButton").click()
            wait("an answer to the login", lambda: int(
                driver.execute_script("return document.body.dataset.loginAnswers || 0")) > answers, 10)
            return driver.find_element("id", "loginMessage").text

        for i in range(3):
            said = log_in("not-" + passphrase)
            assert said == "wrong passphrase", "wrong passphrase %d: the page says %r" % (i + 1, said)
        # The next one comes within the second the unit now wants; on a slow
        # machine one more wrong one doubles that wait.
        for _ in range(3):
            said = log_in("not-" + passphrase)
            if said != "wrong passphrase":
                break
        assert re.fullmatch(r"too many attempts, wait \d+ s", said), "after three wrong ones: the page says %r" % said
        log_in(passphrase)
        wait("the panel after the right passphrase", lambda: view() == "panel", 10)
        shown = wait("the fingerprint on the page", lambda: driver.find_element("id", "fingerprint").text.strip()
                     .replace("–", ""), 10)
        assert shown == logged, "the page shows the fingerprint %s, the log says %s" % (shown, logged)

        # The display: a first frame, not blank.
        wait("a first frame", lambda: int(driver.execute_script("return document.body.dataset.frame || 0")) > 0, 30)
        sim.wait_for_line(r"Timer thread started", 60)
        _, _, w, h = driver.execute_script(CANVAS_JS)
        assert (w, h) == (800, 480), "the display is %dx%d" % (w, h)
        wait("a display that is not blank", lambda: driver.execute_script(CANVAS_JS)[1] > w * h // 50, 30)

        answers = lambda: int(driver.execute_script("return document.body.dataset.keyAnswers || 0"))  # noqa: E731

        def press(key):
            """Clicks a soft key; waits until the unit took its down and up and
            the display showed the effect."""
            before, sent = driver.execute_script(CANVAS_JS)[0], answers()
            button = driver.find_element("css selector", '#keys button[data-key="%d"]' % key)
            ActionChains(driver).click_and_hold(button).pause(0.15).release().perform()
            wait("the unit taking key %d down and up" % key, lambda: answers() >= sent + 2, 10)
            wait("the display changing after key %d" % key, lambda: driver.execute_script(CANVAS_JS)[0] != before, 10)

        # SET opens the menu list, DOWN to "Activation", ENTER, + (OFF to
        # ON), ENTER saves setup.txt.
        press(KEY_SET_PLUS)
        for _ in range(DOWNS_TO_ACTIVATION):
            press(KEY_DOWN)
        press(KEY_ENTER)
        press(KEY_SET_PLUS)
        press(KEY_ENTER)
        wait("EnablePwrPeak: 1 in setup.txt", lambda: setup_value(settings, "EnablePwrPeak") == "1", 20)

        # The plots: the history arrived, so a cursor over each time plot
        # gives its series values in place of "–".
        for plot in ("plotPower", "plotSwr", "plotHeat"):
            def plotted():
                over = driver.find_element("css selector", "#%s .u-over" % plot)
                ActionChains(driver).move_to_element(over).perform()
                values = [e.text for e in driver.find_elements("css selector", "#%s .u-legend .u-value" % plot)]
                return len(values) >= 2 and all(v and v not in ("–", "--") for v in values[1:])
            wait("the %s plot drawing the history" % plot, plotted, 20)

        refusals = driver.execute_script("return window.cspRefusals")
        assert not refusals, "the page broke its Content-Security-Policy: %s" % refusals

        # Logout: the page goes back to the login, the old session is gone.
        old = (driver.get_cookie("hfamp_session") or {}).get("value")
        assert old and re.fullmatch(r"[0-9a-f]{32}", old), "session cookie %r" % old
        driver.find_element("id", "logout").click()
        wait("the login view after logout", lambda: view() == "login", 10)
        routes = [("GET", "/api/status"), ("GET", "/api/history?seconds=10"), ("GET", "/api/tunes"),
                  ("GET", "/api/display?after=0"), ("GET", "/api/info"), ("POST", "/api/keys/1/down"),
                  ("POST", "/api/keys/1/up"), ("POST", "/api/logout"), ("GET", "/world"), ("POST", "/world"),
                  ("POST", "/clock")]
        for method, path in routes:
            for cookie in (old, None):
                got = status_of(port, cert, method, path, cookie)
                assert got == 401, "%s %s with %s: %d, not 401" % (
                    method, path, "the ended session" if cookie else "no session", got)

        sanitizer = re.compile(r"ThreadSanitizer|AddressSanitizer|LeakSanitizer|runtime error:")
        with sim.lock:
            reports = [line for line in sim.lines if sanitizer.search(line)]
            leaked = [line for line in sim.lines if passphrase in line]
        assert not reports, "sanitizer reports: %s" % reports[:5]
        assert not leaked, "the passphrase is in the log: %s" % leaked[:3]
        print("ok: login throttled and accepted, menu edit saved, plots drawn, %d routes refused after logout "
              "(%.0f s)" % (len(routes), time.monotonic() - started))
        return 0
    except AssertionError as e:
        print("FAIL: %s\n--- hfamp-sim (last lines) ---\n%s" % (e, sim.output(60)))
        return 1
    finally:
        if driver is not None:
            driver.quit()
        sim.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
