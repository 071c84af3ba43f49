#!/usr/bin/python3
"""WebKitWebDriver drives the framework's host program started with
--automation: it finds the button of the test page, clicks it, and reads the
answer the page got from a program command through the bridge.

    webdriver_smoke.py <orvan_framework_host> <folder for screenshots>

Run under a display and a session bus (xvfb-run, dbus-run-session).
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tests", "e2e"))
from webdriver import TIMEOUT, Driver, wait_for  # noqa: E402


def main():
    host, shots = sys.argv[1], sys.argv[2]
    os.makedirs(shots, exist_ok=True)
    driver = Driver()
    try:
        # The host's one window stays open: its first load may take long on a
        # busy machine, and the default limit is meant for closing windows.
        session = driver.session(host, ["--automation"], page_load_ms=(TIMEOUT - 10) * 1000)
        try:
            url = session.url()
            assert url == "orvan://app/index.html", url
            button = session.find("#call-button")
            session.click(button)
            answer = session.find("#answer")
            text = wait_for(lambda: session.text(answer), "the answer")
            assert text == "你好 WebDriver", text
            # The screenshot (for looking at) follows the next paint.
            time.sleep(0.5)
            session.screenshot(os.path.join(shots, "webdriver-index.png"))
        finally:
            try:
                session.delete()
            except RuntimeError as error:
                print(f"closing the session: {error}", file=sys.stderr)
    finally:
        driver.close()
    print("webdriver smoke: the page's command answered through the bridge")


if __name__ == "__main__":
    main()
