#!/usr/bin/env python3
"""The registration page in a real, headless chromium, served by the portal.

The page must load its script through the base URL it computes from the served path (also when a
proxy publishes the portal under a path prefix), fill the selectors from /api/entries, add and
remove rows, format the phone while it is typed, and "Create File" must download the registration
file with the expected JSON. Run by register_page_harness, which starts the database and the
portal; screenshots at desktop and phone widths are kept in --artefacts.
"""

import argparse
import http.server
import json
import os
import shutil
import sys
import threading
import time
import urllib.error
import urllib.request

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "support", "browser"))
import headless  # noqa: E402

PREFIX = "/portal"


fail = headless.fail


def check(condition, message):
    if not condition:
        fail(message)


class PrefixProxy:
    """Publishes the portal under PREFIX, as a reverse proxy would; remembers the paths asked."""

    def __init__(self, target):
        paths = self.paths = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                paths.append(self.path)
                if not self.path.startswith(PREFIX + "/"):
                    self.send_error(404)
                    return
                try:
                    with urllib.request.urlopen(target + self.path[len(PREFIX):], timeout=10) as answer:
                        status, headers, body = answer.status, answer.headers, answer.read()
                except urllib.error.HTTPError as e:
                    status, headers, body = e.code, e.headers, e.read()
                self.send_response(status)
                for name in ("Content-Type", "Location"):
                    if headers.get(name):
                        self.send_header(name, headers[name])
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


def browser(download_dir):
    driver = headless.chrome(flags=["--window-size=1280,900"],
                             prefs={"download.default_directory": download_dir, "download.prompt_for_download": False},
                             capabilities={"goog:loggingPrefs": {"browser": "ALL"}})
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": download_dir})
    return driver


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--base-url", required=True)
    parser.add_argument("--artefacts", required=True)
    args = parser.parse_args()
    os.makedirs(args.artefacts, exist_ok=True)
    downloads = os.path.join(args.artefacts, "downloads")
    shutil.rmtree(downloads, ignore_errors=True)
    os.makedirs(downloads)

    with urllib.request.urlopen(args.base_url + "/api/entries", timeout=10) as answer:
        entries = json.load(answer)
    check(entries["roles"] and entries["hives"] and entries["locations"], "the database offers no choices")
    no_topics = [r for r in entries["roles"] if not entries["topics"][r]]
    no_ack = [r for r in entries["roles"] if not entries["can_ack"][r]]
    check(no_topics and no_ack, "the harness must offer a role without topics and one that may not acknowledge")

    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    proxy = PrefixProxy(args.base_url)
    driver = browser(downloads)
    wait = WebDriverWait(driver, 20)

    def rows():
        return driver.find_elements(By.CSS_SELECTOR, "#tableBody tr")

    def load(url, script_url):
        driver.get(url)
        wait.until(lambda d: len(rows()) == 1)
        loaded = driver.execute_script(
            "return performance.getEntriesByType('resource').map(function (e) { return e.name; });")
        check(script_url in loaded, "the script was not loaded from %s: %r" % (script_url, loaded))

    def options(select):
        return [(o.get_attribute("value"), o.text) for o in Select(select).options]

    def cell(row, name):
        return row.find_element(By.CSS_SELECTOR, "td." + name)

    def choose(row, selector, value):
        Select(row.find_element(By.CSS_SELECTOR, "select." + selector)).select_by_value(value)

    try:
        # Published under a prefix: the page finds its script and the API through the proxy.
        load(proxy.url + PREFIX + "/forms/register", proxy.url + PREFIX + "/static/forms/register.js")
        check(PREFIX + "/api/entries" in proxy.paths, "the page did not ask the proxy for its entries: %r" % proxy.paths)

        # Served directly, under /forms/register.html this time.
        load(args.base_url + "/forms/register.html", args.base_url + "/static/forms/register.js")
        check(driver.title == "Corvanta Alerts Registration Form", "title %r" % driver.title)
        check(driver.find_element(By.TAG_NAME, "h1").text == "Corvanta Alerts Registration Form", "heading")
        heads = [th.text for th in driver.find_elements(By.CSS_SELECTOR, "#assignmentTable thead th")]
        check(heads == ["Role", "Topics", "Can Ack", "Assignment Type", "Assignment"], "column heads %r" % heads)
        help_link = driver.find_element(By.LINK_TEXT, "here")
        check(help_link.get_attribute("target") == "_blank", "the help link opens in the same window")
        email = driver.find_element(By.ID, "registrationEmail").text
        check("@" in email, "no e-mail address shown")
        for field in ("last_name", "first_name", "phone"):
            check(driver.find_element(By.ID, field).get_attribute("required") is not None, field + " not required")
        check(driver.find_element(By.ID, "phone").get_attribute("type") == "tel", "phone is not a telephone input")

        # The first row: every role, All chosen, the first role's topics and acknowledgement.
        first = rows()[0]
        check(options(first.find_element(By.CSS_SELECTOR, "select.role")) == [(r, r) for r in entries["roles"]],
              "role choices differ from /api/entries")
        check(options(first.find_element(By.CSS_SELECTOR, "select.type")) ==
              [("all", "All"), ("hive", "Hive"), ("location", "Location")], "assignment types")
        role = entries["roles"][0]
        check(cell(first, "topics").text.split("\n") == entries["topics"][role], "topics of " + role)
        check(cell(first, "can-ack").text == ("YES" if entries["can_ack"][role] else "NO"), "can ack of " + role)
        check(cell(first, "assignment").find_element(By.TAG_NAME, "em").text == "N/A", "All shows no choice")

        # Another role refreshes Topics and Can Ack; a type rebuilds the Assignment cell.
        choose(first, "role", no_topics[0])
        check(cell(first, "topics").find_element(By.TAG_NAME, "em").text == "N/A", "a role without topics")
        choose(first, "role", no_ack[0])
        check(cell(first, "can-ack").text == "NO", "a role that may not acknowledge")
        choose(first, "type", "hive")
        target = cell(first, "assignment").find_element(By.CSS_SELECTOR, "select.target")
        check(options(target) == [(h, h) for h in entries["hives"]], "hive choices")
        check(Select(target).first_selected_option.text == entries["hives"][0], "first hive preselected")
        choose(first, "type", "location")
        target = cell(first, "assignment").find_element(By.CSS_SELECTOR, "select.target")
        check(options(target) == [(h, h) for h in entries["locations"]], "location choices")

        # Rows: add two, remove the middle one; the last row cannot be removed.
        first.find_element(By.CSS_SELECTOR, "button.add").click()
        rows()[0].find_element(By.CSS_SELECTOR, "button.add").click()
        check(len(rows()) == 3, "+ did not add rows")
        choose(rows()[1], "role", entries["roles"][-1])
        choose(rows()[2], "role", entries["roles"][0])
        choose(rows()[2], "type", "hive")
        choose(rows()[2], "target", entries["hives"][-1])
        rows()[1].find_element(By.CSS_SELECTOR, "button.remove").click()
        check(len(rows()) == 2, "- did not remove the row")

        # The phone as it is typed.
        phone = driver.find_element(By.ID, "phone")
        for typed, shown in (("5", "(5"), ("555", "(555"), ("5551", "(555) 1"), ("555123", "(555) 123"),
                             ("5551234", "(555) 123-4"), ("555-123-45678", "(555) 123-4567")):
            phone.clear()
            phone.send_keys(typed)
            check(phone.get_attribute("value") == shown, "typing %s shows %r, not %r"
                  % (typed, phone.get_attribute("value"), shown))

        driver.find_element(By.ID, "last_name").send_keys("Lindqvist")
        driver.find_element(By.ID, "first_name").send_keys("Maja")
        driver.save_screenshot(os.path.join(args.artefacts, "register_desktop.png"))
        # Phone width, the whole page high.
        driver.set_window_size(390, 844)
        height = driver.execute_script("return document.documentElement.scrollHeight;")
        driver.set_window_size(390, height + 140)
        driver.save_screenshot(os.path.join(args.artefacts, "register_phone.png"))
        driver.set_window_size(1280, 900)

        driver.find_element(By.ID, "createFile").click()
        name = os.path.join(downloads, "Lindqvist_Maja_sub.txt")

        def downloaded():
            # Chromium puts an empty file under the final name at once and writes into a
            # .crdownload beside it, which it renames over the name when the download is done.
            in_progress = [f for f in os.listdir(downloads) if f.endswith(".crdownload")]
            return not in_progress and os.path.exists(name) and os.path.getsize(name) > 0

        deadline = time.time() + 20
        while not downloaded() and time.time() < deadline:
            time.sleep(0.1)
        check(downloaded(), "no registration file downloaded: %r" % os.listdir(downloads))
        with open(name, encoding="utf-8") as f:
            got = f.read()
        expected = json.dumps({
            "last_name": "Lindqvist",
            "first_name": "Maja",
            "phone": "5551234567",
            "assignments": [
                {"role": no_ack[0], "type": "location", "target": entries["locations"][0]},
                {"role": entries["roles"][0], "type": "hive", "target": entries["hives"][-1]},
            ],
        }, indent=2, ensure_ascii=False)
        check(got == expected, "the registration file holds\n%s\nexpected\n%s" % (got, expected))
        message = driver.execute_script("return document.getElementById('message').textContent;")
        check(message == "Form Created.  Please send downloaded file to " + email, "message %r" % message)
        for field in ("last_name", "first_name", "phone"):
            check(driver.find_element(By.ID, field).get_attribute("value") == "", field + " not cleared")
        check(len(rows()) == 1, "the table holds %d rows after Create File" % len(rows()))
        check(Select(rows()[0].find_element(By.CSS_SELECTOR, "select.type")).first_selected_option.get_attribute("value")
              == "all", "the fresh row is not a fresh one")
        driver.save_screenshot(os.path.join(args.artefacts, "register_created.png"))

        # Clear Form starts again.
        driver.find_element(By.ID, "last_name").send_keys("Okafor")
        driver.find_element(By.ID, "clearForm").click()
        wait.until(lambda d: len(rows()) == 1 and d.find_element(By.ID, "last_name").get_attribute("value") == "")

        errors = [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        check(not errors, "the browser console shows errors: %r" % errors)
        print("ok: script through the base URL (also under %s), selectors from /api/entries, rows, phone, "
              "file %s; screenshots in %s" % (PREFIX, os.path.basename(name), args.artefacts), flush=True)
    except SystemExit:
        raise
    except Exception as e:  # a time-out or a browser error
        fail("%s: %s" % (type(e).__name__, e))
    finally:
        driver.save_screenshot(os.path.join(args.artefacts, "register_last.png"))
        driver.quit()
        proxy.server.shutdown()


if __name__ == "__main__":
    main()
