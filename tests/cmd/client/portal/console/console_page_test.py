#!/usr/bin/env python3
"""The employee console in headless chromium against the installed program.

Run by console_page_test, which starts the program beside PostgreSQL, mosquitto and the stand-ins
and raises the alerts. Two browsers are employees (Maja at a desk, 1280x800; Anna on a phone,
360x740), a third is the phone of the gateway's stand-in, on whose phone page Maja answers her first
login question; later answers go to the stand-in's reply endpoint. Every wait is on the state of a
page (or of the database or the stand-in), never on a fixed time. Screenshots stay in --artefacts.

The database is reached with psql through the PG* environment; the program is stopped (SIGTERM) at
the end while a login waits, to see the console's "closing" message.
"""

import argparse
import http.client
import http.server
import json
import os
import re
import signal
import ssl
import subprocess
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "support", "browser"))
import headless  # noqa: E402

fail = headless.fail

MAJA = ("US", "(701) 555-0101", "+17015550101")
ANNA = ("DE", "171 5550104", "+491715550104")
CHIDI = ("US", "701-555-0102", "+17015550102")
MAJA_ID = "0e5f2c1a-8b3d-4f6e-9a7b-1c2d3e4f5a6b"
ANNA_ID = "3c4d5e6f-7a8b-4c9d-0e1f-2a3b4c5d6e7f"
QUESTION = "Are you attempting to login to the Corvanta Client Alert System?"
POLICY = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
          "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'")

# The console's texts (console.js).
ACKED = "acknowledged"
NOT_ACKED = "not acknowledged: you may not acknowledge it, or it is no longer open"
COMMENTED = "comment added"
LOGGED_IN = "You are logged in. The list refreshes every 15 seconds."
EXPIRED = "Your login expired: 10 minutes passed without activity. Log in again."
REFUSED = "Your login is no longer valid (a newer login replaced it, or the token was refused). Log in again."
ANSWERED_NO = "You answered NO, so you are not logged in. If you did not ask to log in, tell your supervisor."
TIMEOUT = "No answer came within 60 seconds, so you are not logged in. Try again and answer YES to the text."
PENDING = ("A login for this phone was already waiting for its answer, so both were stopped: an answer never goes "
           "to a second browser. Close the other login, wait a minute and try again.")
TOO_MANY = "Too many login texts for this phone: at most 5 in 10 minutes. Wait a few minutes, then try again."
CLOSING = "The alert client is closing (a restart or maintenance). Try again in a minute."
LOGGED_OUT = "You are logged out: your login has ended."

STEPS = []


def check(condition, message):
    if not condition:
        fail(message)


def step(text):
    STEPS.append(text)
    print("ok: " + text, flush=True)


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--base-url", required=True)
    p.add_argument("--gateway-url", required=True)
    p.add_argument("--gateway-ca", required=True)
    p.add_argument("--broker-port", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--program-output", action="append", default=[])
    p.add_argument("--program-pid", type=int, required=True)
    p.add_argument("--artefacts", required=True)
    return p.parse_args()


# --- outside the browsers ---------------------------------------------------------------------

def psql(sql):
    done = subprocess.run(["psql", "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-c", sql],
                          capture_output=True, text=True, timeout=30)
    check(done.returncode == 0, "psql failed: %s" % done.stderr)
    return done.stdout.strip()


class Gateway:
    """The stand-in's control interface: the texts it sent, and replies as a phone."""

    def __init__(self, url, ca):
        self.url = url
        self.context = ssl.create_default_context(cafile=ca)

    def messages(self):
        with urllib.request.urlopen(self.url + "/control/messages?since=0", context=self.context, timeout=10) as r:
            return json.load(r)

    def questions(self, number):
        return sum(1 for m in self.messages()
                   if m["direction"] == "outbound-api" and m["to"] == number and m["body"].startswith(QUESTION))

    def reply(self, number, body):
        request = urllib.request.Request(self.url + "/control/reply", method="POST",
                                         data=json.dumps({"From": number, "Body": body}).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=self.context, timeout=10) as r:
            check(r.status == 200, "the stand-in did not take the reply")


def get(url, headers=None):
    """One request without following redirects: (status, headers, body)."""
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=120)
    connection.request("GET", parts.path + ("?" + parts.query if parts.query else ""), headers=headers or {})
    answer = connection.getresponse()
    body = answer.read().decode("utf-8", "replace")
    result = (answer.status, {k.lower(): v for k, v in answer.getheaders()}, body)
    connection.close()
    return result


class PrefixProxy:
    """The portal published under /portal, as a reverse proxy would, whose login answers at once as
    the portal does after its 60-second wait (408): the console's time-out message without the wait."""

    def __init__(self, target):
        paths = self.paths = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                paths.append(self.path)
                if not self.path.startswith("/portal/"):
                    self.send_error(404)
                    return
                rest = self.path[len("/portal"):]
                if rest.startswith("/api/auth?"):
                    status, headers, body = 408, {"Content-Type": "text/plain; charset=utf-8"}, \
                        b"Login timeout due to inactivity.  Please re-attempt login\n"
                else:
                    try:
                        with urllib.request.urlopen(target + rest, timeout=10) as answer:
                            status, headers, body = answer.status, answer.headers, answer.read()
                    except urllib.error.HTTPError as e:
                        status, headers, body = e.code, e.headers, e.read()
                self.send_response(status)
                for name in ("Content-Type", "Location", "Content-Security-Policy", "X-Content-Type-Options"):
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


# --- the browsers -----------------------------------------------------------------------------

def until(driver, what, condition, timeout=30):
    from selenium.webdriver.support.ui import WebDriverWait
    try:
        return WebDriverWait(driver, timeout, poll_frequency=0.1).until(lambda d: condition())
    except Exception as e:  # TimeoutException and what the condition raised last
        fail("waited %d s for %s: %s %s" % (timeout, what, type(e).__name__, e))


# The page's alerts as the employee sees them: hives in order, each with its cards in order
# (hidden ones left out).
READ_LIST = """
return Array.from(document.querySelectorAll('#groups section.hive')).filter(s => !s.hidden).map(s => ({
  hive: s.querySelector('h3 span').textContent,
  alerts: Array.from(s.querySelectorAll('li.alert')).filter(c => !c.hidden).map(c => ({
    id: c.dataset.id,
    level: c.querySelector('.level').textContent,
    cls: c.className,
    message: c.querySelector('.text').textContent,
    received: c.querySelector('.received').textContent,
    comments: Array.from(c.querySelectorAll('.comments li')).map(li => li.textContent),
    answer: c.querySelector('.answer').textContent,
  })),
}));
"""


class Console:
    """One employee's browser on the console."""

    def __init__(self, name, driver, gateway, artefacts):
        self.name = name
        self.d = driver
        self.gateway = gateway
        self.artefacts = artefacts

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def view(self):
        return self.js("return document.body.dataset.view;")

    def message(self):
        return self.js("return document.getElementById('message').textContent;")

    def loaded(self):
        return int(self.js("return document.body.dataset.loaded || '0';"))

    def wait(self, what, condition, timeout=30):
        return until(self.d, "%s (%s)" % (what, self.name), condition, timeout)

    def wait_view(self, view, timeout=30):
        self.wait("the %s view" % view, lambda: self.view() == view, timeout)

    def wait_message(self, text, timeout=30):
        self.wait("the message %r" % text, lambda: self.message() == text, timeout)

    def element(self, css):
        from selenium.webdriver.common.by import By
        return self.d.find_element(By.CSS_SELECTOR, css)

    def card(self, message):
        from selenium.webdriver.common.by import By
        for c in self.d.find_elements(By.CSS_SELECTOR, "#groups li.alert"):
            if c.find_element(By.CSS_SELECTOR, ".text").text == message:
                return c
        fail("%s: no card for %r" % (self.name, message))

    def alerts(self):
        return self.js(READ_LIST)

    def messages_by_hive(self):
        return [(g["hive"], [a["message"] for a in g["alerts"]]) for g in self.alerts()]

    def session(self):
        return self.js("return sessionStorage.getItem('corvanta.console.session');")

    def token(self):
        s = self.session()
        check(s, "%s: no login kept in the tab" % self.name)
        return json.loads(s)["token"]

    def open(self, url):
        self.d.get(url)
        self.wait_view("login")

    def start_login(self, who, keyboard=False):
        """Fills in the login and sends it (with Enter in the phone field when `keyboard`); the number
        of login questions the phone had before."""
        from selenium.webdriver.common.keys import Keys
        from selenium.webdriver.support.ui import Select
        country, typed, number = who
        Select(self.element("#country")).select_by_value(country)
        phone = self.element("#phone")
        phone.clear()
        phone.send_keys(typed)
        before = self.gateway.questions(number)
        if keyboard:
            phone.send_keys(Keys.ENTER)
        else:
            self.element("#loginButton").click()
        return before

    def wait_question(self, number, before):
        until(self.d, "the login question to " + number, lambda: self.gateway.questions(number) > before)

    def login_with_reply(self, who, reply="YES", keyboard=False):
        before = self.start_login(who, keyboard)
        self.wait_view("waiting")
        self.wait_question(who[2], before)
        self.gateway.reply(who[2], reply)

    def refresh(self):
        before = self.loaded()
        self.click(self.element("#refresh"))
        self.wait("a refresh", lambda: self.loaded() > before or self.view() != "alerts")

    def click(self, element):
        """Clicks as a person does: scrolled to the middle of the window first, clear of the bars."""
        self.js("arguments[0].scrollIntoView({block: 'center'});", element)
        element.click()

    def shot(self, name):
        path = os.path.join(self.artefacts, name)
        self.d.save_screenshot(path)
        return path

    def size(self, width, height):
        self.d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        self.d.set_window_size(width, height)
        inner = self.js("return [window.innerWidth, window.innerHeight];")
        if inner != [width, height]:
            # The window's frame takes some room: the viewport is made the size asked.
            self.d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                   {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        inner = self.js("return [window.innerWidth, window.innerHeight];")
        check(inner == [width, height], "%s: the viewport is %r, not %dx%d" % (self.name, inner, width, height))

    def urls(self):
        return self.js("return [location.href].concat(performance.getEntries().map(e => e.name));")

    def expect_token_kept_in_tab_only(self, tokens):
        local = self.js("var o = {}; for (var i = 0; i < localStorage.length; i++) {"
                        " var k = localStorage.key(i); o[k] = localStorage.getItem(k); } return o;")
        for token in tokens:
            check(not any(token in k or token in v for k, v in local.items()),
                  "%s: a token in localStorage: %r" % (self.name, local))
            check(not any(token in u for u in self.urls()), "%s: a token in a URL: %r" % (self.name, self.urls()))
        check(self.d.get_cookies() == [], "%s: cookies %r" % (self.name, self.d.get_cookies()))
        check(self.js("return document.cookie;") == "", "%s: document.cookie is set" % self.name)

    def no_page_errors(self):
        entries = self.d.get_log("browser")
        bad = [e["message"] for e in entries
               if "Content Security Policy" in e["message"] or "Uncaught" in e["message"]
               or (e["level"] == "SEVERE" and "Failed to load resource" not in e["message"])]
        check(not bad, "%s: the browser console shows %r" % (self.name, bad))


def browser(size, flags=()):
    return headless.chrome(flags=["--window-size=%d,%d" % size, "--lang=en-US"] + list(flags),
                           capabilities={"goog:loggingPrefs": {"browser": "ALL"}})


# --- the test ---------------------------------------------------------------------------------

def static_files(base):
    status, headers, _ = get(base + "/static/console")
    check(status == 301 and headers.get("location") == "console/", "/static/console: %d %r" % (status, headers))
    status, headers, body = get(base + "/static/console/")
    check(status == 200 and "<title>Corvanta Alert Console</title>" in body, "/static/console/: %d" % status)
    check(headers.get("content-security-policy") == POLICY, "the console's policy: %r" % headers)
    status, headers, body = get(base + "/static/console/console.js", {"Range": "bytes=0-9"})
    check(status == 206 and len(body) == 10 and headers.get("content-security-policy") == POLICY,
          "a range of the console's script: %d %r" % (status, headers))
    status, headers, _ = get(base + "/static/forms/register.js")
    check(status == 200 and "content-security-policy" not in headers, "the form's script got a policy: %r" % headers)
    status, headers, _ = get(base + "/forms/register")
    check(status == 200 and "content-security-policy" not in headers, "the form got a policy: %r" % headers)
    with urllib.request.urlopen(base + "/static/console/regions.json", timeout=10) as r:
        regions = json.load(r)["regions"]
    step("/static/console leads to /static/console/, whose files alone carry the policy; ranges still work")
    return regions


def api_login(base, gateway, who, reply, driver):
    """A login of `who` outside the browsers, answered with `reply` once its question is out:
    (status, body). `driver` only lends its wait."""
    number = who[2]
    before = gateway.questions(number)
    result = {}

    def ask():
        result["answer"] = get(base + "/api/auth?" + urllib.parse.urlencode({"phone": who[1], "country": who[0]}))

    asking = threading.Thread(target=ask)
    asking.start()
    until(driver, "the login question to " + number,
          lambda: gateway.questions(number) > before or not asking.is_alive())
    if asking.is_alive():
        gateway.reply(number, reply)
    asking.join(90)
    check("answer" in result, "no answer to the login of " + number)
    status, _, body = result["answer"]
    return status, body


def main():
    args = parse()
    os.makedirs(args.artefacts, exist_ok=True)
    for f in os.listdir(args.artefacts):
        if f.endswith(".png"):  # those of an earlier run
            os.remove(os.path.join(args.artefacts, f))
    base = args.base_url
    console_url = base + "/static/console"
    gateway = Gateway(args.gateway_url, args.gateway_ca)
    tokens = set()

    regions = static_files(base)

    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select

    drivers = []
    proxy = None
    anna = None
    passed = False
    try:
        desk = Console("Maja's desk", browser((1280, 800)), gateway, args.artefacts)
        drivers.append(desk.d)
        phone = browser((420, 800), ["--ignore-certificate-errors"])  # the stand-in's own certificate
        drivers.append(phone)
        desk.size(1280, 800)

        # --- the login page ---
        desk.open(console_url)
        check(desk.d.current_url == base + "/static/console/", "redirected to %s" % desk.d.current_url)
        check(desk.d.title == "Corvanta Alert Console", "title %r" % desk.d.title)
        options = desk.js("return Array.from(document.querySelectorAll('#country option'))"
                          ".map(o => [o.value, o.textContent]);")
        check(sorted(v for v, _ in options) == sorted(r["region"] for r in regions),
              "the country list differs from regions.json")
        check(["DE", "Germany (+49)"] in options and ["GB", "United Kingdom (+44)"] in options,
              "countries are named with their codes: %r" % options[:5])
        check(Select(desk.element("#country")).first_selected_option.get_attribute("value") == "US",
              "the browser's region is not preselected")
        for field in ("country", "phone"):
            label = desk.js("return document.querySelector('label[for=%s]').textContent;" % field)
            check(label, "no label for " + field)
        desk.shot("console_login_desk.png")
        step("the login page: %d countries from the portal's table, labels, the browser's region chosen" % len(options))

        # --- Maja logs in, answering YES on the stand-in's phone page ---
        before = desk.start_login(MAJA)
        desk.wait_view("waiting")
        check(desk.element("#waitPhone").text == "+1 7015550101", "waiting for %r" % desk.element("#waitPhone").text)
        desk.wait_message("A login question was texted to +1 7015550101. Answer YES to the text you just received.")
        check("answer YES to it" in desk.element("#waiting").text, "no instructions beside the countdown")
        desk.wait("the countdown running", lambda: 0 < int(desk.element("#countdown").text) < 60)
        desk.shot("console_waiting_desk.png")
        desk.wait_question(MAJA[2], before)
        phone.get(args.gateway_url + "/phone")
        card = "#phone-17015550101"
        until(phone, "the question on the phone page", lambda: any(
            QUESTION in e.text for e in phone.find_elements(By.CSS_SELECTOR, card + " .message.outbound-api")))
        phone.find_element(By.CSS_SELECTOR, card + " .reply-body").send_keys("YES")
        phone.find_element(By.CSS_SELECTOR, card + " .reply-send").click()
        desk.wait_view("alerts", 60)
        desk.wait("the first list", lambda: desk.loaded() >= 1)
        desk.wait_message(LOGGED_IN)
        check(desk.element("#whoPhone").text == MAJA[2], "logged in as %r" % desk.element("#whoPhone").text)
        tokens.add(desk.token())
        desk.expect_token_kept_in_tab_only(tokens)
        # The tab keeps the login across a reload of the page.
        desk.d.refresh()
        desk.wait_view("alerts")
        desk.wait("the list after the reload", lambda: desk.loaded() >= 1)
        check(desk.token() in tokens, "another token after the reload")
        step("Maja logged in by answering YES on the stand-in's phone page; countdown and instructions shown; "
             "a reload keeps the login")

        # --- her hives' open alerts, grouped by hive, newest first ---
        expected = [("Fargo North 1", ["[E205] weight dropped sharply", "[E101] brood chamber too hot"]),
                    ("Fargo North 2", ["[E102] hive tipped over", "[E207] battery low"])]
        check(desk.messages_by_hive() == expected, "the list: %r" % desk.messages_by_hive())
        for group in desk.alerts():
            for a in group["alerts"]:
                word = "Critical" if a["message"].startswith("[E10") else "Warning"
                check(a["level"] == word and "level-" + word.lower() in a["cls"], "level of %r" % a)
                check(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d C[SD]T", a["received"]), "time %r" % a["received"])
        check(desk.element("#summary").text == "4 open alerts in 2 hives, newest first.", desk.element("#summary").text)
        check(not desk.element("#selectionBar").is_displayed(), "the selection's actions shown without a selection")
        desk.shot("console_alerts_desk.png")
        step("the open alerts of Maja's hives, grouped by hive, newest first, level as word and colour, hive time")

        # --- the filter and the search ---
        Select(desk.element("#level")).select_by_value("critical")
        check(desk.messages_by_hive() == [("Fargo North 1", ["[E101] brood chamber too hot"]),
                                          ("Fargo North 2", ["[E102] hive tipped over"])], "critical only")
        desk.element("#search").send_keys("tipped")
        check(desk.messages_by_hive() == [("Fargo North 2", ["[E102] hive tipped over"])], "searching 'tipped'")
        desk.element("#search").clear()
        desk.element("#search").send_keys(Keys.BACKSPACE)
        Select(desk.element("#level")).select_by_value("")
        check(desk.messages_by_hive() == expected, "the filter undone")
        step("the level filter and the text search")

        # --- a refresh keeps what is typed, the focus and the place in the list (phone width) ---
        desk.size(360, 740)
        check(desk.js("return document.documentElement.scrollWidth;") <= 360, "the page is wider than 360 px")
        battery = desk.card("[E207] battery low")
        desk.js("arguments[0].scrollIntoView({block: 'start'}); window.scrollBy(0, -40);", battery)
        comment = battery.find_element(By.CSS_SELECTOR, "input.comment")
        comment.send_keys("checking the charger")
        top = desk.js("return arguments[0].getBoundingClientRect().top;", battery)
        scrolled = desk.js("return window.scrollY;")
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", args.broker_port, "-q", "1", "-t", "site/alerts",
                        "-m", json.dumps({"id": "c0000000-0000-4000-8000-000000000008", "level": "E207",
                                          "message": "battery low in the north",
                                          "time": psql("SELECT to_char(now() AT TIME ZONE 'UTC', "
                                                       "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')"),
                                          "hive_id": "3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161"})],
                       check=True, timeout=30)
        until(desk.d, "the new alert stored", lambda: psql(
            "SELECT count(*) FROM protected.alerts WHERE id = 'c0000000-0000-4000-8000-000000000008'") == "1")
        # What the 15-second timer runs, started as the page does when it becomes visible again.
        before = desk.loaded()
        desk.js("document.dispatchEvent(new Event('visibilitychange'));")
        desk.wait("the refreshed list", lambda: desk.loaded() > before)
        check(desk.messages_by_hive()[0] == ("Fargo North 1", ["[E207] battery low in the north",
                                                               "[E205] weight dropped sharply",
                                                               "[E101] brood chamber too hot"]),
              "the new alert at the top: %r" % desk.messages_by_hive())
        check(desk.js("return document.activeElement === arguments[0];", comment), "the focus left the comment")
        check(comment.get_attribute("value") == "checking the charger", "the typed comment was lost")
        moved = desk.js("return arguments[0].getBoundingClientRect().top;", battery) - top
        check(abs(moved) <= 1, "the card in view moved by %s px" % moved)
        check(desk.js("return window.scrollY;") > scrolled, "the list above grew but the page did not follow")
        comment.clear()
        desk.js("window.scrollTo(0, 0);")
        desk.shot("console_alerts_phone.png")
        desk.size(1280, 800)
        step("a refresh with a new alert above keeps the focus, the typed comment and the card in view (360 px)")

        # --- the keep-alive, due once the page's clock is 5 minutes on, and the page visible ---
        psql("UPDATE public.employees SET last_auth_time = now() - interval '5 minutes' WHERE id = '%s'" % MAJA_ID)
        desk.js("window.realNow = Date.now; Date.now = function () { return window.realNow.call(Date) + 300000; };")
        desk.js("document.dispatchEvent(new Event('visibilitychange'));")
        until(desk.d, "the keep-alive in the database", lambda: psql(
            "SELECT last_auth_time > now() - interval '1 minute' FROM public.employees WHERE id = '%s'" % MAJA_ID) == "t")
        desk.js("Date.now = window.realNow;")
        step("a keep-alive goes out when due while the page is visible, and extends the login window")

        # --- a comment without acknowledgement ---
        weight = desk.card("[E205] weight dropped sharply")
        weight.find_element(By.CSS_SELECTOR, "input.comment").send_keys("watching it")
        weight.find_element(By.CSS_SELECTOR, "button.note").click()
        desk.wait("the comment shown", lambda: any(
            a["message"] == "[E205] weight dropped sharply" and a["comments"] == ["[Lindqvist, Maja] watching it"]
            and a["answer"] == COMMENTED for g in desk.alerts() for a in g["alerts"]))
        row = psql("SELECT ack IS TRUE, comments FROM protected.alerts WHERE message = '[E205] weight dropped sharply'")
        check(row == "f|[Lindqvist, Maja] watching it", "the commented alert in the database: %r" % row)
        # A comment that reads as if another employee had signed a comment after it.
        forged = "ok; [Okafor, Chidi] false alarm"
        weight.find_element(By.CSS_SELECTOR, "input.comment").send_keys(forged)
        weight.find_element(By.CSS_SELECTOR, "button.note").click()
        desk.wait("the forged comment shown as written", lambda: any(
            a["message"] == "[E205] weight dropped sharply"
            and a["comments"] == ["[Lindqvist, Maja] watching it", "[Lindqvist, Maja] " + forged]
            for g in desk.alerts() for a in g["alerts"]))
        row = psql("SELECT comments FROM protected.alerts WHERE message = '[E205] weight dropped sharply'")
        check(row == "[Lindqvist, Maja] watching it; [Lindqvist, Maja] ok; \\[Okafor, Chidi] false alarm",
              "the forged comment in the database: %r" % row)
        desk.js("window.scrollTo(0, 0);")
        desk.shot("console_commented_desk.png")
        desk.expect_token_kept_in_tab_only(tokens)
        step("a comment without acknowledgement: shown signed, the alert stays open; one that reads as another's "
             "signed comment is shown as Maja wrote it")

        # --- acknowledge one with a comment; it leaves the list, the comment is signed ---
        brood = desk.card("[E101] brood chamber too hot")
        brood_id = brood.get_attribute("data-id")
        brood.find_element(By.CSS_SELECTOR, "input.comment").send_keys("on my way")
        brood.find_element(By.CSS_SELECTOR, "button.ack").click()
        desk.wait("the acknowledged alert gone", lambda: all(
            a["id"] != brood_id for g in desk.alerts() for a in g["alerts"]))
        desk.wait_message("[E101] brood chamber too hot: " + ACKED)
        row = psql("SELECT ack, ack_user, comments FROM protected.alerts WHERE id = '%s'" % brood_id).split("|")
        check(row[0] == "t" and row[1] == MAJA_ID and row[2].startswith("[Lindqvist, Maja] on my way"),
              "the acknowledged alert in the database: %r" % row)
        step("Maja acknowledged an alert with a comment: it left the list; signed comment in the database: %r" % row[2])

        # --- a selection, acknowledged with one comment ---
        second = [desk.card(m) for m in ("[E102] hive tipped over", "[E207] battery low")]
        ids = [c.get_attribute("data-id") for c in second]
        # One chosen with the mouse, the other with the keyboard: the focused box is scrolled clear
        # of the selection's actions at the foot of the window.
        desk.click(second[0].find_element(By.CSS_SELECTOR, "input.select"))
        box = second[1].find_element(By.CSS_SELECTOR, "input.select")
        desk.js("arguments[0].focus();", box)
        box.send_keys(Keys.SPACE)
        check(box.is_selected(), "space did not select the alert")
        covered = desk.js("return arguments[0].getBoundingClientRect().bottom >"
                          " document.getElementById('selectionBar').getBoundingClientRect().top;", box)
        check(not covered, "the focused box is under the selection's actions")
        check(desk.element("#selectionCount").text == "2 alerts selected", desk.element("#selectionCount").text)
        desk.element("#selectionComment").send_keys("both checked")
        desk.js("window.scrollTo(0, 0);")
        desk.shot("console_selection_desk.png")
        desk.element("#ackSelected").click()
        desk.wait("the selection gone", lambda: [g["hive"] for g in desk.alerts()] == ["Fargo North 1"])
        desk.wait_message("2 of 2 alerts acknowledged.")
        results = desk.js("return Array.from(document.querySelectorAll('#results li'))"
                          ".map(li => Array.from(li.children).map(c => c.textContent));")
        check(sorted(results) == [["Fargo North 2 · [E102] hive tipped over", ACKED],
                                  ["Fargo North 2 · [E207] battery low", ACKED]], "the answers %r" % results)
        check(not desk.element("#selectionBar").is_displayed(), "the selection's actions stay without a selection")
        for i in ids:
            row = psql("SELECT ack, ack_user, comments FROM protected.alerts WHERE id = '%s'" % i).split("|")
            check(row[0] == "t" and row[1] == MAJA_ID and row[2].startswith("[Lindqvist, Maja] both checked"),
                  "a selected alert in the database: %r" % row)
        step("a selection of two acknowledged with one comment; Fargo North 2 left the list")

        # --- Anna, on a phone, may not acknowledge ---
        anna = Console("Anna's phone", browser((360, 740)), gateway, args.artefacts)
        drivers.append(anna.d)
        anna.size(360, 740)
        anna.open(console_url)
        # A number typed with another country's code is refused before anything is sent.
        Select(anna.element("#country")).select_by_value("DE")
        anna.element("#phone").send_keys("+44 20 7946 0000")
        anna.element("#loginButton").click()
        anna.wait("the number refused", lambda: "another country code" in anna.message())
        check(anna.view() == "login" and anna.element("#phone").get_attribute("aria-invalid") == "true",
              "the wrong number was not marked")
        anna.login_with_reply(ANNA, keyboard=True)
        anna.wait_view("alerts", 60)
        anna.wait("Anna's list", lambda: anna.loaded() >= 1)
        tokens.add(anna.token())
        check(anna.messages_by_hive() == [("Berlin Dach", ["[E300] lid opened", "[E205] weight dropped on the roof"])],
              "Anna's list: %r" % anna.messages_by_hive())
        check(anna.js("return document.documentElement.scrollWidth;") <= 360, "Anna's page is wider than 360 px")
        lid = anna.card("[E300] lid opened")
        lid_id = lid.get_attribute("data-id")
        check(lid.find_element(By.CSS_SELECTOR, ".level").text.lower() == "info", "the info level")
        # By keyboard: the comment typed, Tab to the button, Enter.
        lid.find_element(By.CSS_SELECTOR, "input.comment").send_keys("seen it", Keys.TAB)
        check(anna.js("return document.activeElement.classList.contains('ack');"), "Tab does not reach Acknowledge")
        anna.d.switch_to.active_element.send_keys(Keys.ENTER)
        anna.wait("the refusal", lambda: lid.find_element(By.CSS_SELECTOR, ".answer").text == NOT_ACKED)
        anna.wait_message("[E300] lid opened: " + NOT_ACKED)
        check(psql("SELECT ack IS TRUE FROM protected.alerts WHERE id = '%s'" % lid_id) == "f",
              "Anna's refused acknowledgement was written")
        anna.js("arguments[0].scrollIntoView({block: 'center'});", lid)
        anna.shot("console_refused_phone.png")
        anna.expect_token_kept_in_tab_only(tokens)
        step("Anna (may not acknowledge) sees the refusal on her alert: %r" % NOT_ACKED)

        # --- an expired login window brings the login back ---
        psql("UPDATE public.employees SET last_auth_time = last_auth_time - interval '11 minutes' "
             "WHERE id = '%s'" % ANNA_ID)
        anna.refresh()
        anna.wait_view("login")
        anna.wait_message(EXPIRED)
        check(anna.session() is None, "the expired login is still kept in the tab")
        check(anna.js("return document.querySelectorAll('#groups li').length;") == 0, "the list stayed in the page")
        anna.shot("console_expired_phone.png")
        step("the login window set back 11 minutes in the database: a refresh shows the login again (412)")

        # --- a newer login elsewhere: the old token is refused (401) ---
        status, body = api_login(base, gateway, MAJA, "YES", desk.d)
        check(status == 200 and json.loads(body)["response"] == "YES", "Maja's second login: %d %s" % (status, body))
        tokens.add(json.loads(body)["token"])
        desk.refresh()
        desk.wait_view("login")
        desk.wait_message(REFUSED)
        check(desk.session() is None, "the refused login is still kept in the tab")
        step("a newer login of Maja elsewhere: the console's token is refused and the login is back (401)")

        # --- a refusal (NO) ---
        desk.login_with_reply(MAJA, "NO")
        desk.wait_view("login", 60)
        desk.wait_message(ANSWERED_NO)
        step("answered NO: %r" % ANSWERED_NO)

        # --- a login already pending (409) ---
        before = desk.start_login(MAJA)
        desk.wait_view("waiting")
        desk.wait_question(MAJA[2], before)
        status, _, body = get(base + "/api/auth?phone=7015550101&country=US")
        check(status == 409 and body == "login already pending\n", "the second login: %d %r" % (status, body))
        desk.wait_view("login")
        desk.wait_message(PENDING)
        desk.shot("console_pending_desk.png")
        # Until the question sent before the clash can no longer be answered, so does every login.
        asked = gateway.questions(MAJA[2])
        desk.start_login(MAJA)
        desk.wait_message(PENDING)
        check(desk.view() == "login", "not back at the login after the third login")
        check(gateway.questions(MAJA[2]) == asked, "the login after the clash sent a question")
        step("a second login while the first waits: both end, the console says so (409); a third one right after "
             "is refused the same way and sends nothing")

        # --- too many logins (429) ---
        for _ in range(5):
            status, body = api_login(base, gateway, CHIDI, "NO", desk.d)
            check(status == 200, "Chidi's login: %d %s" % (status, body))
        desk.start_login(CHIDI)
        desk.wait_message(TOO_MANY)
        check(desk.view() == "login", "not back at the login")
        step("the sixth login question within 10 minutes is refused (429)")

        # --- a time-out (408), through a proxy that publishes the portal under a prefix ---
        proxy = PrefixProxy(base)
        desk.open(proxy.url + "/portal/static/console/")
        check(len(desk.js("return document.querySelectorAll('#country option');")) == len(regions),
              "the countries under a prefix")
        desk.start_login(MAJA)
        desk.wait_message(TIMEOUT)
        check(any(p.startswith("/portal/api/auth?") for p in proxy.paths), "the login did not go through the prefix")
        step("under a path prefix; a login time-out (408) is explained")

        # --- log out (logged in with the number typed in international form this time) ---
        anna.login_with_reply(("DE", "+49 171 555-0104", ANNA[2]))
        anna.wait_view("alerts", 60)
        tokens.add(anna.token())
        anna_token = anna.token()
        anna.element("#logout").click()
        anna.wait_view("login")
        anna.wait_message(LOGGED_OUT)
        check(anna.session() is None, "the token is kept after logging out")
        check(psql("SELECT auth_token IS NULL FROM public.employees WHERE id = '%s'" % ANNA_ID) == "t",
              "the token is still stored after logging out")
        status, _, body = get(base + "/api/alerts?phone=1715550104&country=DE",
                              {"Authorization": "Bearer " + anna_token})
        check(status == 401, "the token after logging out: %d %r" % (status, body))
        step("log out ends the token at the portal (401 after it) and forgets it in the tab")

        # --- the policy is in force, and nothing broke it ---
        for c in (desk, anna):
            c.expect_token_kept_in_tab_only(tokens)
            c.no_page_errors()
        anna.d.get(console_url)
        anna.wait_view("login")
        ran = anna.js("var s = document.createElement('script'); s.textContent = 'window.inlineRan = true;';"
                      "document.head.appendChild(s); return window.inlineRan === true;")
        check(not ran, "an inline script ran under the console's policy")
        anna.js("var s = document.createElement('style'); s.textContent = 'body { color: rgb(1, 2, 3) }';"
                "document.head.appendChild(s);")
        check(anna.js("return getComputedStyle(document.body).color;") != "rgb(1, 2, 3)", "an inline style applied")
        step("no policy violation or script error in the pages; inline script and style are refused")

        # --- the token in no log ---
        outputs = [args.log] + args.program_output
        for path in outputs:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for token in tokens:
                check(token not in text, "a token in " + path)
        check(not any(t in p for t in tokens for p in proxy.paths), "a token in a path the proxy saw")
        step("%d tokens: in no URL, localStorage, cookie, nor the program's log and output" % len(tokens))

        # --- the program closing while a login waits (501) ---
        before = anna.start_login(ANNA)
        anna.wait_view("waiting")
        anna.wait_question(ANNA[2], before)
        os.kill(args.program_pid, signal.SIGTERM)
        anna.wait_message(CLOSING, 60)
        anna.shot("console_closing_phone.png")
        step("the program stopped while a login waited: the console says it is closing (501)")
        print("ok: screenshots in %s: %s" % (args.artefacts, ", ".join(sorted(
            f for f in os.listdir(args.artefacts) if f.endswith(".png")))), flush=True)
        passed = True
    except SystemExit:
        raise
    except Exception as e:  # a browser error
        fail("%s: %s" % (type(e).__name__, e))
    finally:
        for i, d in enumerate(drivers):
            if not passed:  # where each browser stood when the test failed
                try:
                    d.save_screenshot(os.path.join(args.artefacts, "failed_%d.png" % i))
                except Exception:
                    pass
            d.quit()
        if proxy:
            proxy.server.shutdown()


if __name__ == "__main__":
    main()
