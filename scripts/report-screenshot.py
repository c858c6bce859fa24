#!/usr/bin/env python3
"""Opens a report page in headless Chromium and saves a screenshot of it.

    report-screenshot.py PAGE.html OUT.png [--window WIDTHxHEIGHT]

Without --window the whole page is captured. Where Chromium cannot start, says why and exits
with status 0: the screenshot is a picture for people, not a check (tests/browser/ checks).
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "browser"))


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    page, out = argv[1], argv[2]
    window = None
    if len(argv) > 4 and argv[3] == "--window":
        window = [int(v) for v in argv[4].split("x")]
    try:
        from conftest import Browser
        browser = Browser()
    except Exception as e:
        print("screenshot: skipped, Chromium cannot start (%s)" % str(e).strip().splitlines()[0])
        return 0
    try:
        browser.driver.get("file://" + os.path.abspath(page))
        for _ in range(400):
            if browser.driver.execute_script("return document.body.dataset.ready === '1'"):
                break
            time.sleep(0.05)
        time.sleep(0.3)
        if window:
            browser.driver.set_window_size(*window)
            time.sleep(0.3)
            browser.driver.save_screenshot(out)
        else:
            browser.screenshot(out)
        errors = browser.console_errors()
        if errors:
            print("screenshot: the page reported errors: %s" % errors[0].get("message"))
            return 1
    finally:
        browser.stop()
    print("screenshot: %s" % out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
