#!/usr/bin/python3
"""WebKitWebDriver drives the framework's host program started with
--automation: it finds the button of the test page, clicks it, and reads the
answer the page got from a program command through the bridge.

    webdriver_smoke.py <orvan_framework_host> <folder for screenshots>

Run under a display and a session bus (xvfb-run, dbus-run-session).
"""
import base64
import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

TIMEOUT = 120
# The W3C name of an element reference.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=TIMEOUT) as response:
                return json.load(response)["value"]
        except urllib.error.HTTPError as error:
            raise RuntimeError(f"{method} {path}: {error.code} {error.read().decode()}") from None


def wait_for(predicate, what):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise RuntimeError(f"timed out waiting for {what}")


def main():
    host, shots = sys.argv[1], sys.argv[2]
    os.makedirs(shots, exist_ok=True)
    port = free_port()
    driver_process = subprocess.Popen(["WebKitWebDriver", f"--port={port}", "--host=local"])
    try:
        def listening():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return True
            except OSError:
                return False
        wait_for(listening, "the driver")
        driver = Driver(port)
        session = driver.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": host, "args": ["--automation"]}}}})
        sid = session["sessionId"]
        try:
            url = driver.call("GET", f"/session/{sid}/url")
            assert url == "orvan://app/index.html", url
            found = wait_for(lambda: driver.call("POST", f"/session/{sid}/elements", {
                "using": "css selector", "value": "#call-button"}), "the button")
            button = found[0]
            driver.call("POST", f"/session/{sid}/element/{button[ELEMENT]}/click", {})
            answer = driver.call("POST", f"/session/{sid}/element", {
                "using": "css selector", "value": "#answer"})
            answer_id = answer[ELEMENT]
            text = wait_for(lambda: driver.call("GET", f"/session/{sid}/element/{answer_id}/text"),
                            "the answer")
            assert text == "你好 WebDriver", text
            # The screenshot (for looking at) follows the next paint.
            time.sleep(0.5)
            shot = driver.call("GET", f"/session/{sid}/screenshot")
            with open(os.path.join(shots, "webdriver-index.png"), "wb") as f:
                f.write(base64.b64decode(shot))
        finally:
            try:
                driver.call("DELETE", f"/session/{sid}")
            except RuntimeError as error:
                print(f"closing the session: {error}", file=sys.stderr)
    finally:
        driver_process.terminate()
        driver_process.wait(timeout=30)
    print("webdriver smoke: the page's command answered through the bridge")


if __name__ == "__main__":
    main()
