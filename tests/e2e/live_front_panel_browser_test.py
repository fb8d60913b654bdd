#!/usr/bin/python3
"""The live front panel in a real browser.

Starts hfamp-sim with --http, opens the page in headless Chromium through
chromedriver and operates the unit with the page's soft keys: SET opens
the menu, DOWN moves to "Screensaver Timeout", ENTER, + and ENTER change it.
setup.txt must then hold the new value, and the display in the browser must
show it (read off the picture with tesseract). A held MEM opens the bank
page; a protection trip from the world's controls lists an alarm that VIEW
resets.

  live_front_panel_browser_test.py BUILD_DIR

Exits 77 (skipped) when Chromium, chromedriver, selenium or tesseract is
missing, unless HFAMP_REQUIRE_BROWSER=1 (CI) makes that a failure.
"""
import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from sim_process import SimProcess

SKIP = 77


def missing_tools():
    missing = [t for t in ("chromium", "chromedriver", "tesseract") if not shutil.which(t)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    return missing


def start_browser(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1000,900", "--user-data-dir=" + profile):
        opts.add_argument(flag)
    # Chromium refuses to start as root with its sandbox on.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=opts)


# The display as the browser shows it, made easier to read: light text on
# dark keys and orange on grey become dark on white, twice the size.
READABLE_DISPLAY_JS = """
const img = document.getElementById('display');
const c = document.createElement('canvas');
c.width = img.naturalWidth * 2; c.height = img.naturalHeight * 2;
const g = c.getContext('2d');
g.filter = 'grayscale(1) invert(1) contrast(1.6)';
g.imageSmoothingEnabled = true;
g.drawImage(img, 0, 0, c.width, c.height);
return c.toDataURL('image/png').split(',')[1];
"""


def screen_text(driver, work):
    """The display as the browser shows it, read by tesseract."""
    shot = os.path.join(work, "display.png")
    with open(shot, "wb") as f:
        f.write(base64.b64decode(driver.execute_script(READABLE_DISPLAY_JS)))
    r = subprocess.run(["tesseract", shot, "stdout", "--psm", "11"], capture_output=True, text=True, timeout=60)
    return r.stdout


def wait_for_screen(driver, work, words, absent=(), timeout=30):
    """Waits until every word (whole, not inside another) is on the display
    and none of `absent`."""
    def shown(w, text):
        return re.search(r"(?<!\w)" + re.escape(w) + r"(?!\w)", text) is not None

    end = time.monotonic() + timeout
    text = ""
    while time.monotonic() < end:
        text = screen_text(driver, work)
        if all(shown(w, text) for w in words) and not any(shown(w, text) for w in absent):
            return text
        time.sleep(0.2)
    raise AssertionError("the display never showed %s without %s; last read:\n%s" % (words, list(absent), text))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    missing = missing_tools()
    if missing:
        print("missing: " + ", ".join(missing))
        return 1 if os.environ.get("HFAMP_REQUIRE_BROWSER") == "1" else SKIP

    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.support.ui import WebDriverWait

    binary = os.path.join(sys.argv[1], "hfamp-sim")
    work = tempfile.mkdtemp(prefix="hfamp-browser-")
    settings = os.path.join(work, "settings")
    sim = SimProcess(binary, settings, "--http", "0", "--for", "300")
    driver = None
    try:
        url = sim.wait_for_line(r"live front panel on (http://127\.0\.0\.1:\d+/)", 30).group(1)
        sim.wait_for_line(r"Timer thread started", 60)
        driver = start_browser(os.path.join(work, "profile"))
        driver.get(url)
        # The page follows the display: a first frame arrives and is 800 x 480.
        WebDriverWait(driver, 30).until(
            lambda d: d.execute_script(
                "const i = document.getElementById('display');"
                "return Number(document.body.dataset.frame || 0) > 0 && i.complete && i.naturalWidth;") == 800)
        wait_for_screen(driver, work, ["MEM", "TUNE", "VIEW"])

        key_presses = 0

        def press(key, hold=0.0):
            """Clicks (or holds) a soft key and waits until the simulator let it go."""
            nonlocal key_presses
            before = sim.count(r"hfamp-sim: key %d up \(live front panel\)" % key)
            button = driver.find_element("css selector", '#keys button[data-key="%d"]' % key)
            ActionChains(driver).click_and_hold(button).pause(hold).release().perform()
            key_presses += 1
            sim.wait_for_count(r"hfamp-sim: key %d up \(live front panel\)" % key, before + 1, 10)

        press(5)  # SET: the menu list
        wait_for_screen(driver, work, ["MEMORY BANKS", "Max Banks Number", "DOWN"])
        for _ in range(5):  # DOWN to item 5, "Screensaver Timeout"
            press(4)
        wait_for_screen(driver, work, ["Screensaver Timeout", "5min"])
        press(6)  # ENTER: edit it
        press(5)  # +: the next timeout
        wait_for_screen(driver, work, ["Screensaver Timeout", "10min"])
        press(6)  # ENTER: saved, back to the list

        setup = os.path.join(settings, "setup.txt")
        end = time.monotonic() + 20
        value = None
        while time.monotonic() < end:
            with open(setup, encoding="latin-1") as f:
                m = re.search(r"^SaveScreenIdx:\s*(\S+)", f.read(), re.M)
            value = m.group(1) if m else None
            if value == "1":
                break
            time.sleep(0.1)
        assert value == "1", "setup.txt holds SaveScreenIdx %r, not 1" % value

        # A held key is a long press: MEM held opens the bank page.
        press(1)  # BACK to the main screen
        wait_for_screen(driver, work, ["MEM", "VIEW"])
        press(1, hold=1.5)
        wait_for_screen(driver, work, ["INTERF"])
        # An alarm from the world's controls, reset with VIEW.
        press(1)  # MEM: back to the main screen
        wait_for_screen(driver, work, ["MEM", "VIEW"])
        driver.find_element("id", "trip").click()  # reflected power, the first choice
        wait_for_screen(driver, work, ["RESET"], absent=["VIEW"])  # key 6 offers the reset
        press(6)
        wait_for_screen(driver, work, ["MEM", "VIEW"], absent=["RESET"])

        sanitizer = re.compile(r"ThreadSanitizer|AddressSanitizer|LeakSanitizer|runtime error:")
        with sim.lock:
            reports = [line for line in sim.lines if sanitizer.search(line)]
        assert not reports, "sanitizer reports: %s" % reports[:5]
        print("ok: %d key presses through the page; setup.txt SaveScreenIdx %s" % (key_presses, value))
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
