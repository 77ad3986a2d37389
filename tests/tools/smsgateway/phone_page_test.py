#!/usr/bin/env python3
"""The SMS gateway stand-in's phone page in a real, headless chromium.

A text sent through the REST interface must appear in the conversation of its phone with its status
as it changes, and a reply typed on the page must reach the reply topic as {"From": phone, "To": the
sending number, "Body"}. Run by phone_page_harness, which starts the broker and the stand-in (texts
to SECOND_PHONE end undelivered with 30003, set on its command line); a screenshot of the page is
kept at --screenshot.
"""

import argparse
import base64
import json
import os
import ssl
import subprocess
import sys
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "browser"))
import headless  # noqa: E402

PHONE = "+4917612345678"
SECOND_PHONE = "+4915798765432"


fail = headless.fail


def control(args, path, body):
    request = urllib.request.Request(args.base_url + path, data=json.dumps(body).encode(), method="POST")
    request.add_header("Content-Type", "application/json")
    context = ssl.create_default_context(cafile=args.ca_file)
    with urllib.request.urlopen(request, context=context, timeout=10) as answer:
        return json.load(answer)


def rest_send(args, account, to, body):
    sender = next(n for n in account["numbers"] if n["status"] == "in-use")["phone_number"]
    form = urllib.parse.urlencode({"To": to, "From": sender, "Body": body}).encode()
    request = urllib.request.Request(
        args.base_url + "/2010-04-01/Accounts/" + account["sid"] + "/Messages.json", data=form, method="POST")
    credentials = base64.b64encode((account["key"] + ":" + account["token"]).encode()).decode()
    request.add_header("Authorization", "Basic " + credentials)
    request.add_header("Content-Type", "application/x-www-form-urlencoded")
    context = ssl.create_default_context(cafile=args.ca_file)
    with urllib.request.urlopen(request, context=context, timeout=10) as answer:
        if answer.status != 201:
            fail("create answered %d" % answer.status)
        return sender, json.load(answer)


class ReplyListener:
    """mosquitto_sub on the reply topic, subscribed before anything is typed."""

    def __init__(self, port, topic):
        # Line-buffered: its report of the subscription must arrive before it exits.
        self.proc = subprocess.Popen(
            ["stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-C", "1", "-W", "60", "-d"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for line in self.proc.stdout:
            if "SUBACK" in line:
                return
        fail("mosquitto_sub did not subscribe")

    def payload(self):
        for line in self.proc.stdout:
            line = line.strip()
            if line.startswith("{"):
                return json.loads(line)
        fail("no reply reached the reply topic")


def browser():
    # The stand-in's own test CA.
    return headless.chrome(flags=["--ignore-certificate-errors"], capabilities={"acceptInsecureCerts": True})


def main():
    parser = argparse.ArgumentParser()
    for name in ("--base-url", "--ca-file", "--accounts", "--mqtt-port", "--reply-topic", "--screenshot"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    with open(args.accounts) as f:
        account = json.load(f)["accounts"][0]

    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as ec
    from selenium.webdriver.support.ui import WebDriverWait

    driver = browser()
    try:
        driver.get(args.base_url + "/phone")
        wait = WebDriverWait(driver, 20)
        wait.until(ec.visibility_of_element_located((By.ID, "empty")))

        sender, _ = rest_send(args, account, PHONE, "ALERT Boiler room 2: pressure high. Reply 4711 to acknowledge.")
        rest_send(args, account, SECOND_PHONE, "ALERT Cold store: door open for 10 minutes. Reply 0815 to acknowledge.")
        card = '.phone[data-phone="%s"]' % PHONE
        wait.until(ec.text_to_be_present_in_element((By.CSS_SELECTOR, card + " .message.outbound-api .body"),
                                                    "pressure high"))
        wait.until(ec.presence_of_element_located((By.CSS_SELECTOR, '.phone[data-phone="%s"]' % SECOND_PHONE)))
        wait.until(ec.text_to_be_present_in_element((By.CSS_SELECTOR, card + " .message.outbound-api .status"),
                                                    "delivered"))
        wait.until(ec.text_to_be_present_in_element(
            (By.CSS_SELECTOR, '.phone[data-phone="%s"] .message.status-undelivered .status' % SECOND_PHONE),
            "undelivered (30003: Unreachable destination handset)"))

        listener = ReplyListener(args.mqtt_port, args.reply_topic)
        driver.find_element(By.CSS_SELECTOR, card + " .reply-body").send_keys("4711")
        driver.find_element(By.CSS_SELECTOR, card + " .reply-send").click()
        reply = listener.payload()
        expected = {"From": PHONE, "To": sender, "Body": "4711"}
        if reply != expected:
            fail("the reply topic got %r, expected %r" % (reply, expected))
        wait.until(ec.text_to_be_present_in_element((By.CSS_SELECTOR, card + " .message.inbound .body"), "4711"))
        if driver.find_element(By.CSS_SELECTOR, card + " .reply-body").get_attribute("value") != "":
            fail("the reply field was not cleared after sending")
        # Held "queued" for a while: the page shows it so, and then delivered in the same bubble.
        control(args, "/control/limits", {"queued_ms": 4000})
        _, third = rest_send(args, account, PHONE, "Alert acknowledged by you. Thank you.")
        control(args, "/control/limits", {"queued_ms": 0})
        bubble = card + ' .message[data-sid="%s"]' % third["sid"]
        wait.until(ec.text_to_be_present_in_element((By.CSS_SELECTOR, bubble + " .status"), "queued"))
        wait.until(ec.text_to_be_present_in_element((By.CSS_SELECTOR, bubble + " .status"), "delivered"))
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, card + " .message")) == 3)
        print("ok: sent texts shown with their status, typed reply published as %s; screenshot %s"
              % (json.dumps(reply), args.screenshot))
    except Exception as e:  # a time-out or a browser error
        fail("%s: %s" % (type(e).__name__, e))
    finally:  # keep what the page showed, also on a failure
        driver.save_screenshot(args.screenshot)
        errors = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".error") if e.text]
        if errors:
            print("the page shows: " + "; ".join(errors), flush=True)
        driver.quit()


if __name__ == "__main__":
    main()
