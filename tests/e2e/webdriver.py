"""A small W3C WebDriver client for WebKitWebDriver driving our own programs.

The driver starts the program itself (the binary and its arguments go in the
session's capabilities) and hands it the environment it was started with, so
a test sets the program's environment on the driver. Only the commands our
tests use are here; every call is bounded in time.
"""
import base64
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

TIMEOUT = 120
# How long the driver waits for a window's page to finish loading before a
# command, and answers "timeout" when it has not: below TIMEOUT, so that a
# window whose load never ends (one closing as the driver asks, such as the
# splash) answers an error the caller can pass over instead of leaving the
# call without an answer (the standard wait is 300 s).
PAGE_LOAD_MS = 20_000
# The W3C name of an element reference.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
# W3C key codes of the keys the tests press.
BACKSPACE = "\ue003"


class WebDriverError(RuntimeError):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, what, timeout=TIMEOUT, interval=0.1):
    """The first true value of predicate(); a WebDriverError (a stale element
    while a page re-renders, say) counts as not yet."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except WebDriverError as error:
            last_error = error
        time.sleep(interval)
    raise WebDriverError(f"timed out waiting for {what}"
                         + (f" (last error: {last_error})" if last_error else ""))


class Driver:
    """WebKitWebDriver on a free loopback port, ended with the object."""

    def __init__(self, env=None, log=None):
        """`log`: a file for what the driver and the program it starts write
        (they share it); nowhere when None."""
        self.port = free_port()
        out = open(log, "ab") if log else subprocess.DEVNULL
        try:
            self.process = subprocess.Popen(
                ["WebKitWebDriver", f"--port={self.port}", "--host=local"], env=env,
                stdout=out, stderr=out)
        finally:
            if log:
                out.close()
        self.base = f"http://127.0.0.1:{self.port}"

        def listening():
            if self.process.poll() is not None:
                raise WebDriverError(f"WebKitWebDriver ended with {self.process.returncode}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                return False
        wait_for(listening, "WebKitWebDriver")

    def call(self, method, path, body=None, timeout=TIMEOUT):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.load(response)["value"]
        except urllib.error.HTTPError as error:
            raise WebDriverError(f"{method} {path}: {error.code} {error.read().decode()}") from None

    def session(self, binary, args=(), page_load_ms=PAGE_LOAD_MS):
        """A session on a new run of `binary`; the program ends with it.
        `page_load_ms` is how long a command waits for the window's page to
        load: a caller whose window never closes under the driver may wait
        up to the client's own TIMEOUT, as a busy machine may need."""
        value = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "timeouts": {"pageLoad": page_load_ms},
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}})
        return Session(self, value["sessionId"])

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Session:
    def __init__(self, driver, sid):
        self.driver = driver
        self.sid = sid

    def call(self, method, path, body=None, timeout=TIMEOUT):
        return self.driver.call(method, f"/session/{self.sid}{path}", body, timeout)

    def delete(self):
        self.driver.call("DELETE", f"/session/{self.sid}")

    # Windows: one browsing context a web view of the program.
    def handles(self):
        return self.call("GET", "/window/handles")

    def switch_to(self, handle):
        self.call("POST", "/window", {"handle": handle})

    def set_window_rect(self, x, y, width, height):
        """Moves and sizes the current window (the program may keep a least
        size of its own)."""
        return self.call("POST", "/window/rect",
                         {"x": int(x), "y": int(y), "width": int(width), "height": int(height)})

    def url(self):
        return self.call("GET", "/url")

    def window_with_url(self, suffix, timeout=TIMEOUT):
        """Switches to the program's window whose page address ends with
        `suffix` (ignoring the fragment) and answers its handle."""
        def find():
            for handle in self.handles():
                try:
                    self.switch_to(handle)
                    if self.url().split("#")[0].endswith(suffix):
                        return handle
                except WebDriverError:
                    continue  # a window closing while we look
            return None
        return wait_for(find, f"a window showing {suffix}", timeout)

    # Elements.
    def find_all(self, css, within=None):
        path = f"/element/{within}/elements" if within else "/elements"
        return [e[ELEMENT] for e in self.call("POST", path, {"using": "css selector", "value": css})]

    def find(self, css, timeout=TIMEOUT):
        return wait_for(lambda: (self.find_all(css) or [None])[0], f"an element {css}", timeout)

    def find_text(self, css, text, timeout=TIMEOUT):
        """The first element matching css whose shown text contains `text`."""
        def look():
            for element in self.find_all(css):
                if text in self.text(element):
                    return element
            return None
        return wait_for(look, f"{css} showing {text!r}", timeout)

    def click(self, element, timeout=10):
        """A click; while something lies over the element (a toast that
        goes by itself, say) the click is tried again."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.call("POST", f"/element/{element}/click", {})
                return
            except WebDriverError as error:
                if "click intercepted" not in str(error) or time.monotonic() > deadline:
                    raise
            time.sleep(0.2)

    def clear(self, element):
        self.call("POST", f"/element/{element}/clear", {})

    def type(self, element, text):
        self.call("POST", f"/element/{element}/value", {"text": text})

    def text(self, element):
        # The element's rendered text as the page has it: WebKit's own "Get
        # Element Text" answers an empty text for some elements our pages
        # show (the status bar's, say).
        return self.execute("return arguments[0].innerText;", {ELEMENT: element})

    def attribute(self, element, name):
        return self.call("GET", f"/element/{element}/attribute/{name}")

    def property(self, element, name):
        return self.call("GET", f"/element/{element}/property/{name}")

    def pointer_click(self, x, y, button=0):
        """A click of the mouse button (0 left, 1 middle) at a point of the
        window's viewport, as the user's pointer makes it: the page sees a
        user's gesture, also inside a frame that runs no script."""
        self.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [
                {"type": "pointerMove", "duration": 0, "x": int(x), "y": int(y),
                 "origin": "viewport"},
                {"type": "pointerDown", "button": button},
                {"type": "pointerUp", "button": button},
            ]}]})
        self.call("DELETE", "/actions")

    def execute(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def screenshot(self, path):
        data = self.call("GET", "/screenshot")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
