"""Debian's chromium, driven headless through chromium-driver and python3-selenium, for the page tests.

A test script imports it from tests/support/browser (it adds that folder to sys.path) and calls
chrome(); a missing program or module ends the test with a message naming the package.
"""

import shutil
import sys


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def chrome(flags=(), prefs=None, capabilities=None):
    """A headless chromium, 1200x760 unless a --window-size flag says otherwise."""
    for program in ("chromium", "chromedriver"):
        if shutil.which(program) is None:
            fail(program + " is missing: scripts/install-deps.sh installs chromium and chromium-driver")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        fail("python3-selenium is missing: scripts/install-deps.sh installs it")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    flags = list(flags)
    if not any(f.startswith("--window-size=") for f in flags):
        flags.append("--window-size=1200,760")
    for flag in ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage"] + flags:
        options.add_argument(flag)
    if prefs:
        options.add_experimental_option("prefs", prefs)
    for name, value in (capabilities or {}).items():
        options.set_capability(name, value)
    return webdriver.Chrome(service=Service(executable_path=shutil.which("chromedriver")), options=options)
