"""Headless Chromium for the report's tests: Debian's chromium driven through chromium-driver.

The browser is started per test module with a throw-away profile, and stopped by the PIDs of
the driver and the browser at the end, also when a test fails. Where Chromium cannot start,
every test that needs it is skipped with the reason, and a session that ran nothing but skips
exits with status 77, which ctest reports as skipped rather than passed.
"""
import os
import shutil
import signal
import subprocess
import tempfile

import pytest

SKIPPED_EXIT = 77


def _find(setting, names):
    path = os.environ.get(setting)
    if path:
        return path if os.access(path, os.X_OK) else None
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return None


class Browser:
    def __init__(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.chromium = _find("MIRL_CHROMIUM", ["chromium", "chromium-browser"])
        self.chromedriver = _find("MIRL_CHROMEDRIVER", ["chromedriver", "chromium-driver"])
        if not self.chromium or not self.chromedriver:
            raise RuntimeError(
                "Chromium not found (apt-get install chromium chromium-driver, or set "
                "MIRL_CHROMIUM and MIRL_CHROMEDRIVER)")
        self.profile = tempfile.mkdtemp(prefix="mirl-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = self.chromium
        for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + self.profile,
                     "--window-size=1400,1000", "--autoplay-policy=no-user-gesture-required",
                     "--allow-file-access-from-files"]:
            options.add_argument(flag)
        # The sandbox cannot work as root; anyone else keeps it.
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.service = Service(executable_path=self.chromedriver, log_path=os.devnull)
        self.driver = webdriver.Chrome(service=self.service, options=options)
        self.driver.set_page_load_timeout(120)

    def browser_pids(self):
        pid = self.service.process.pid
        try:
            out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
            return [int(p) for p in out.split()]
        except OSError:
            return []

    def stop(self):
        children = self.browser_pids()
        try:
            self.driver.quit()
        except Exception:
            pass
        for pid in children + [self.service.process.pid]:
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        shutil.rmtree(self.profile, ignore_errors=True)

    def console_errors(self):
        return [e for e in self.driver.get_log("browser") if e.get("level") == "SEVERE"]

    def screenshot(self, path):
        """The whole page, not only the window."""
        import base64
        size = self.driver.execute_script(
            "return [document.documentElement.scrollWidth, "
            "Math.max(document.body.scrollHeight, document.documentElement.scrollHeight)]")
        shot = self.driver.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": size[0], "height": min(size[1], 8000), "scale": 1}})
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))


@pytest.fixture(scope="module")
def browser():
    try:
        b = Browser()
    except Exception as e:  # no browser, no driver, or it would not start
        pytest.skip("Chromium cannot start: %s" % str(e).strip().splitlines()[0])
    try:
        yield b
    finally:
        b.stop()


def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None or exitstatus != 0:
        return
    passed = len(reporter.stats.get("passed", []))
    skipped = len(reporter.stats.get("skipped", []))
    if passed == 0 and skipped > 0:
        session.exitstatus = SKIPPED_EXIT
