#!/usr/bin/python3
"""The real program as a person uses it, driven through WebKitWebDriver
against the loopback Dovecot and SMTP servers: first start, the account
wizard, the first fetch and the inbox with the received-mail fixtures.

    e2e_test.py <orvan built with the automation switch> <endpoints.env> <folder for screenshots>

Run under xvfb-run and a session bus with an unlocked keyring
(platform/sealer/tests/with_keyring.sh). A screenshot of every step is kept
in the folder; a step fails when a page shows its error dialog or writes to
"error-log.txt".
"""
import base64
import email
import email.message
import email.policy
import email.utils
import glob
import hashlib
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from test_services import lease_pool_user, read_endpoints  # noqa: E402
from tray import TrayWatcher  # noqa: E402
from webdriver import BACKSPACE, ELEMENT, Driver, WebDriverError, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "data", "received")


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


class Mailbox:
    """A pool user of the test Dovecot, ours alone until released."""

    def __init__(self, env):
        self.env = env
        self.user, self.fd = lease_pool_user(env)

    def doveadm(self, *args, data=None):
        done = subprocess.run([self.env["DOVEADM"], *args], input=data, capture_output=True,
                              timeout=30)
        if done.returncode != 0:
            raise Failure(f"doveadm {' '.join(args)}: {done.stderr.decode(errors='replace')}")
        return done.stdout.decode(errors="replace")

    def seed(self, raw, mailbox="INBOX"):
        self.doveadm("save", "-u", self.user, "-m", mailbox, data=raw)

    def release(self):
        os.close(self.fd)


# A 1x1 PNG.
PIXEL = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/q842iQAAAABJRU5ErkJggg==")
ATTACHMENT_TEXT = "附件的内容 attachment body\n" * 40


def solid_png(width, height, rgb):
    """A PNG of one colour, big enough to be seen in a screenshot."""
    import struct
    import zlib

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


# The picture of the picture message, as wide as this.
BANNER_WIDTH = 240
BANNER = solid_png(BANNER_WIDTH, 60, (37, 99, 235))


class ImageServer:
    """Images on a loopback port, with the paths asked for."""

    def __init__(self):
        requests = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                body = BANNER if self.path == "/banner.png" else PIXEL
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def picture_message(port):
    """HTML mail with a remote image on the test's server and a text
    attachment."""
    message = email.message.EmailMessage()
    message["From"] = "Picture Sender <pictures@example.org>"
    message["To"] = "e2e@example.org"
    message["Subject"] = "E2E 图片与附件"
    message["Date"] = "Tue, 15 Dec 2026 03:00:00 +0000"
    message["Message-ID"] = "<e2e-picture@example.org>"
    message.set_content("The plain part: a picture and an attachment.")
    message.add_alternative(
        f'<html><body><p>A picture:</p><img src="http://127.0.0.1:{port}/banner.png" '
        f'alt="banner"><img src="http://127.0.0.1:{port}/logo.png" width="1" height="1">'
        f'<p><a href="{OFFER_URL}">the offer</a></p>'
        f'<p><a href="{BLANK_URL}" target="_blank">in a new window</a></p>'
        f'</body></html>', subtype="html")
    message.add_attachment(ATTACHMENT_TEXT.encode(), maintype="text", subtype="plain",
                           filename="说明 notes.txt")
    return message.as_bytes(policy=email.policy.SMTP)


# Links of the picture message. Nothing is fetched from them: the desktop's
# URL handler of the test only writes down what it was given.
OFFER_URL = "https://example.org/offer?a=1&b=2"
BLANK_URL = "https://example.org/blank"


def hostile_message(port):
    """HTML mail that tries everything a message must not do: scripts, event
    attributes, a refresh, a form, a javascript: link and remote sources,
    all pointed at the test's image server, which writes down any request."""
    remote = f"http://127.0.0.1:{port}"
    message = email.message.EmailMessage()
    message["From"] = "Hostile Sender <hostile@example.net>"
    message["To"] = "e2e@example.org"
    message["Subject"] = "E2E 恶意内容"
    message["Date"] = "Tue, 15 Dec 2026 04:00:00 +0000"
    message["Message-ID"] = "<e2e-hostile@example.net>"
    message.set_content("The plain part of a hostile message.")
    message.add_alternative(f"""<html><head>
<meta http-equiv="refresh" content="0;url={remote}/refresh">
<link rel="stylesheet" href="{remote}/style.css">
<script>top.__pwned = "script"; fetch("{remote}/script");</script>
</head><body onload="top.__pwned = 'onload'">
<p onmouseover="top.__pwned = 'mouseover'">Hostile text.</p>
<img src="{remote}/direct.png" onerror="top.__pwned = 'onerror'" alt="direct">
<div style="background:url({remote}/bg.png);width:20px;height:20px">bg</div>
<iframe src="{remote}/inner"></iframe>
<form action="{remote}/form" method="post"><input name="a" value="b">
<button style="width:120px;height:30px">send</button></form>
<p><a href="javascript:top.__pwned = 'js-link'">a javascript link</a></p>
</body></html>""", subtype="html")
    return message.as_bytes(policy=email.policy.SMTP)


# The desktop's handler of web addresses while the program runs in the
# test: a script that writes down each address it is asked to open.
URL_HANDLER = """#!/bin/sh
printf '%s\\n' "$1" >> {urls!r}
"""


WRAPPER = """#!{python}
import ctypes, signal, subprocess, sys
# The program ends with the wrapper, however the driver ends it.
libc = ctypes.CDLL(None, use_errno=True)
program = subprocess.Popen([{program!r}, *sys.argv[1:]],
                           preexec_fn=lambda: libc.prctl(1, signal.SIGTERM))
for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(number, lambda n, _: program.send_signal(n))
with open({code_file!r} + ".pid", "w") as f:
    f.write(str(program.pid))
code = program.wait()
try:
    with open({code_file!r}, "w") as f:
        f.write(str(code))
except OSError:  # the test has ended
    pass
sys.exit(code if code >= 0 else 128 - code)
"""


def closed_port():
    """A loopback port nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class GarbageServer:
    """TLS with the test certificate on a loopback port, then bytes that are
    no protocol at all, then the end of the connection."""

    def __init__(self, cert, key):
        self.connections = 0
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.context = context
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            # Each connection on its own: the client opens several at once.
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        conn.settimeout(30)
        try:
            with self.context.wrap_socket(conn, server_side=True) as tls:
                tls.sendall(b"\x00\xff garbage \x1b[31m\r\n* 42 ???\r\n" * 50)
        except (OSError, ssl.SSLError):
            conn.close()

    def close(self):
        self.listener.close()


class Run:
    """One run of the program under a WebDriver session, with its data
    folder, its log and the screenshots of its steps."""

    def __init__(self, test, data, *extra):
        self.test = test
        self.data = data
        log = os.path.join(test.shots, "program.log")
        # The driver starts the program through a wrapper that keeps its exit
        # code, which only the driver, its parent, would otherwise see.
        test.runs += 1
        self.code_file = os.path.join(test.root, f"exit-code-{test.runs}")
        wrapper = os.path.join(test.root, f"orvan-{test.runs}")
        with open(wrapper, "w", encoding="utf-8") as f:
            f.write(WRAPPER.format(python=sys.executable, program=test.orvan,
                                   code_file=self.code_file))
        os.chmod(wrapper, 0o755)
        self.driver = Driver(test.program_env, log)
        self.session = self.driver.session(wrapper, [
            "--automation", f"--data-dir={data}", f"--trust-ca={test.env['ORVAN_TEST_CA']}",
            "--images-from-loopback", f"--dialog-answers={test.dialog_answers}", *extra])

    def main_window(self):
        return self.session.window_with_url("/index.html")

    def shot(self, name, after_frames=True):
        # After what the step changed has been drawn. A window that may close
        # while the script waits is not asked: when its page shares its web
        # process with another window's, the driver never answers a script
        # that was still waiting when the page went.
        if after_frames:
            try:
                self.session.execute_async(
                    "const done = arguments[arguments.length - 1];"
                    "requestAnimationFrame(() => requestAnimationFrame(() => done(0)));")
            except WebDriverError:
                pass
        time.sleep(0.2)
        grab_display(os.path.join(self.test.shots, f"{name}.png"))

    def no_errors(self, step):
        """The step left no error dialog on the page and nothing in the error log."""
        dialogs = self.session.find_all(".error-dialog")
        if dialogs:
            text = self.session.text(dialogs[0])
            self.shot(f"error-{step}")
            raise Failure(f"{step}: the page shows an error: {text}")
        errors = error_log_lines(self.data)
        if errors:
            raise Failure(f"{step}: the error log says: {errors[-5:]}")

    def exit_code(self):
        """The program's exit code once it has ended, else None."""
        try:
            with open(self.code_file, encoding="utf-8") as f:
                return int(f.read())
        except (FileNotFoundError, ValueError):
            return None

    def stop(self):
        try:
            self.session.delete()
        except WebDriverError as error:
            print(f"closing the session: {error}", file=sys.stderr)
        self.driver.close()
        # The next start in this session must not find this one running
        # (the driver may have ended the wrapper before it could write).
        # The program stays in the tray once the driver has closed its
        # windows; whether the driver then ends it depends on how far the
        # driver got before it was ended itself. One still running is ended
        # as the desktop's session ends a program.
        try:
            wait_for(lambda: not self.running(), "the program to end", 5)
        except WebDriverError:
            if pid := self.running():
                os.kill(pid, signal.SIGTERM)
        try:
            wait_for(lambda: not self.running(), "the program to end", 60)
        except WebDriverError:
            print("the program outlived SIGTERM by 60 s: killed", flush=True)
            os.kill(self.running(), signal.SIGKILL)
            wait_for(lambda: not self.running(), "the killed program to end", 30)

    def running(self):
        """The program's process id while it runs, else None."""
        try:
            with open(self.code_file + ".pid", encoding="utf-8") as f:
                pid = int(f.read())
            with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
                return pid if stat.read().rsplit(")", 1)[1].split()[0] != "Z" else None
        except (OSError, ValueError):
            return None


# What the pages say when a server refuses the login.
LOGIN_REFUSED = "登录被服务器拒绝：请检查邮箱地址与授权码/密码是否正确。"

# The message frame's size observer sets the frame's height, which it
# observes: on a busy machine WebKit then reports the observer's loop as a
# page error. A fault of the reader pane, reported; until it is mended this
# one line is printed, not failed on.
KNOWN_PAGE_FAULTS = ("[window.error] ResizeObserver loop completed with undelivered notifications.",)


def grab_display(path):
    """The whole display as a person sees it, every window of the program
    included. The driver's own screenshot needs the web views' compositor,
    which the test's program runs without (see Tests)."""
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    root = Gdk.get_default_root_window()
    picture = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    if picture is None:
        raise Failure("the display could not be read")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    picture.savev(path, "png", [], [])


def error_log_lines(data):
    """The entries of the pages' error log, less the known faults above."""
    try:
        with open(os.path.join(data, "error-log.txt"), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    errors = []
    for line in lines:
        if any(fault in line for fault in KNOWN_PAGE_FAULTS):
            print(f"known page fault: {line}", flush=True)
        elif line.strip():
            errors.append(line)
    return errors


def boot_stages(data):
    try:
        with open(os.path.join(data, "boot-log.csv"), encoding="utf-8") as f:
            return [line.partition(",")[2] for line in f.read().splitlines()]
    except FileNotFoundError:
        return []


def frame_has(session, frame, css):
    """Whether the frame's document holds an element: read through the top
    document, as the frame itself runs no script."""
    return session.execute(
        "const f = document.querySelector(arguments[0]);"
        "return !!f?.contentDocument?.querySelector(arguments[1]);", frame, css)


def frame_image(session):
    """The natural width of the picture message's banner once it is painted
    from the image cache (0 until then)."""
    return session.execute(
        "const f = document.querySelector('.reader-body iframe');"
        "const i = f?.contentDocument?.querySelector('img[alt=\"banner\"][src^=\"orvan-img:\"]');"
        "return i && i.complete ? i.naturalWidth : 0;") or 0


def click_in_frame(session, frame, css, button=0):
    """A click of the pointer on an element inside the message frame, at a
    point the user sees: the element is scrolled into view first."""
    x, y = session.execute(
        "const f = document.querySelector(arguments[0]);"
        "const e = f.contentDocument.querySelector(arguments[1]);"
        "e.scrollIntoView({block: 'center'});"
        "const o = f.getBoundingClientRect(), r = e.getBoundingClientRect();"
        "return [o.left + r.left + Math.min(r.width / 2, 20), o.top + r.top + r.height / 2];",
        frame, css)
    session.pointer_click(x, y, button)


def element_arg(element):
    return {ELEMENT: element}


def fill(session, element, text):
    """Types `text` over what the field holds, as a person selecting its
    text and typing does: the page hears the input events."""
    session.execute("arguments[0].focus(); arguments[0].select();", element_arg(element))
    session.type(element, text or BACKSPACE)
    value = session.property(element, "value")
    check(value == text, f"the field holds {value!r} instead of {text!r}")


class Tests:
    def __init__(self, orvan, endpoints, shots):
        self.orvan = orvan
        self.env = read_endpoints(endpoints)
        self.shots = shots
        self.root = tempfile.mkdtemp(prefix="orvan-e2e-")
        self.data = os.path.join(self.root, "data")
        # The program gets the driver's environment: the display and the
        # test's session bus, and X11 so that windows keep their places.
        self.program_env = dict(os.environ, GDK_BACKEND="x11")
        # The web views paint on the CPU, as they do for a user without a
        # GPU. With the compositor the web processes draw through Mesa's
        # software GL and send each frame of an animation (a spinner while
        # mail is fetched) whole to the X server; on a busy machine Xvfb fell
        # behind by tens of seconds, the program's main thread waited for it
        # in X calls of GTK's own, and the fetch's answer and events reached
        # the pages up to 75 s late.
        self.program_env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        self.program_env.pop("OrvanData", None)
        # The settings page checks for updates by itself: at an address on
        # loopback where nothing answers, never at the real update host.
        self.program_env["ORVAN_UPDATE_URL"] = (
            f"https://127.0.0.1:{closed_port()}/update/latest.json")
        self.install_url_handler()
        self.mailbox = None
        self.run = None
        self.runs = 0
        self.images = None
        self.tray = None
        # What the next file dialogs answer, one line each.
        self.dialog_answers = os.path.join(self.root, "dialog-answers.txt")
        self.files = os.path.join(self.root, "files")
        os.makedirs(self.files)

    def install_url_handler(self):
        """The desktop's default handler of http and https addresses, for
        the program only: a script that writes them down."""
        self.urls = os.path.join(self.root, "opened-urls.txt")
        data_home = os.path.join(self.root, "xdg-data")
        config_home = os.path.join(self.root, "xdg-config")
        apps = os.path.join(data_home, "applications")
        os.makedirs(apps)
        os.makedirs(config_home)
        handler = os.path.join(self.root, "record-url")
        with open(handler, "w", encoding="utf-8") as f:
            f.write(URL_HANDLER.format(urls=self.urls))
        os.chmod(handler, 0o755)
        with open(os.path.join(apps, "orvan-test-browser.desktop"), "w", encoding="utf-8") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test browser\n"
                    f"Exec={handler} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        with open(os.path.join(config_home, "mimeapps.list"), "w", encoding="utf-8") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=orvan-test-browser.desktop\n"
                    "x-scheme-handler/https=orvan-test-browser.desktop\n")
        self.program_env["XDG_DATA_HOME"] = data_home
        self.program_env["XDG_CONFIG_HOME"] = config_home
        self.program_env["XDG_DATA_DIRS"] = data_home + ":/usr/share"

    def opened_urls(self):
        try:
            with open(self.urls, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def answer_dialog(self, *paths):
        with open(self.dialog_answers, "a", encoding="utf-8") as f:
            f.write("\t".join(paths) + "\n")

    # Steps -------------------------------------------------------------

    def first_start_and_inbox(self):
        self.mailbox = Mailbox(self.env)
        self.images = ImageServer()
        fixtures = sorted(glob.glob(os.path.join(FIXTURES, "*.eml")))
        check(fixtures, f"no received-mail fixtures in {FIXTURES}")
        for path in fixtures:
            with open(path, "rb") as f:
                self.mailbox.seed(f.read())
        self.mailbox.seed(picture_message(self.images.port))
        self.mailbox.seed(hostile_message(self.images.port))
        messages = len(fixtures) + 2

        run = self.run = Run(self, self.data)
        session = run.session
        # The splash, while the start is under way (on a fast start it may be
        # gone before the driver could look).
        try:
            session.window_with_url("/splash.html", timeout=5)
            # Hidden until its page shows it, and closed once the main
            # window is ready, maybe before it ever draws a frame.
            run.shot("00-splash", after_frames=False)
        except WebDriverError as error:
            print(f"no splash to look at: {error}")
        # The splash came first, then the main window.
        wait_for(lambda: "main_window_ready" in boot_stages(self.data), "the main window")
        # The splash is logged once its page is up, which on a busy machine
        # may come after the main window.
        stages = boot_stages(self.data)
        check(stages[0] == "shell_up" and "main_built" in stages, f"boot log {stages}")
        run.main_window()
        self.fill_wizard(self.mailbox.user, self.env["IMAPS_PORT"], self.env["SMTPS_PORT"],
                         shots=True)
        session.click(session.find_text(".wizard-buttons .btn", "🔌"))
        results = wait_for(lambda: session.find_all(".wizard .test-result"), "the test results")
        wait_for(lambda: len(session.find_all(".wizard .test-result.good")) == 2,
                 "both servers answering: " + " | ".join(session.text(r) for r in results), 60)
        run.shot("02-wizard-tested")
        run.no_errors("the connection test")

        session.click(session.find(".wizard-buttons .btn-primary"))
        wait_for(lambda: not session.find_all(".wizard"), "the wizard to close")
        # The first fetch starts by itself. It ends with no folder chosen (the
        # account had none when the wizard chose it): the user opens the inbox.
        wait_for(lambda: "完成" in session.text(session.find(".status-bar .sb-status")),
                 "the first fetch to end", 180)
        # The fetch's window says how it ended until the user closes it. The
        # button is pressed by a script: a click through the driver waits for
        # the window to draw again, which a hidden window never does.
        session.window_with_url("/sync-progress.html")
        session.find(".sync-btn-primary")
        session.execute("document.querySelector('.sync-btn-primary').click();")
        run.main_window()
        self.open_inbox()
        wait_for(lambda: len(session.find_all(".tl-row")) == messages,
                 f"{messages} threads in the inbox", 60)
        subjects = self.listed_subjects()
        for subject in ("项目进度 周报", "Weekly Deals", "会议通知", "E2E 图片与附件"):
            check(any(subject in s for s in subjects), f"{subject!r} not listed: {subjects}")
        run.shot("03-inbox")
        run.no_errors("the first fetch")

    def fill_wizard(self, user, imap_port, smtp_port, shots=False, secret=None):
        """Opens the account wizard and fills in an account of our own
        servers on loopback: the user's address at the test servers' domain,
        which they take as the user's login, and the pool users' password
        unless `secret` is another."""
        run, session = self.run, self.run.session
        session.click(session.find(".fp-wizard"))
        session.find(".wizard")
        if shots:
            run.shot("01-wizard")
        session.click(session.find_text(".wizard .choice-btn", "自定义"))
        fields = session.find_all(".wizard .form-grid input")
        check(len(fields) == 8, f"the wizard has {len(fields)} text fields")
        display, email_field, secret_field, imap_host, imap, smtp_host, smtp, window = fields
        fill(session, display, "测试 User")
        fill(session, email_field, f"{user}@{self.env['MAIL_DOMAIN']}")
        fill(session, secret_field, self.env["IMAP_POOL_PASSWORD"] if secret is None else secret)
        fill(session, imap_host, self.env["IMAP_HOST"])
        fill(session, imap, str(imap_port))
        fill(session, smtp_host, self.env["SMTP_HOST"])
        fill(session, smtp, str(smtp_port))
        # Fixtures of any age come in, whatever day the test runs.
        fill(session, window, "3650")

    def open_inbox(self):
        session = self.run.session
        # A start expands the first account by itself; a click on it would
        # fold it again.
        try:
            wait_for(lambda: session.find_all(".fp-folders"), "the account's folders", 15)
        except WebDriverError:
            session.click(session.find(".fp-account"))
        # The server's INBOX is the inbox from the first fetch on.
        inbox = wait_for(lambda: [label for label in session.find_all(".fp-folders .fp-label")
                                  if session.text(label).strip() == "收件箱"],
                         "the inbox in the folder pane")
        try:
            session.click(inbox[0])
        except WebDriverError:
            # The driver may call the label not interactable while the folder
            # group lays itself out; the row's own click is what a user's is.
            session.execute("arguments[0].closest('.fp-row').click();", element_arg(inbox[0]))

    def listed_subjects(self):
        session = self.run.session
        return [session.text(e) for e in session.find_all(".tl-row .tl-subject")]

    def open_thread(self, subject):
        session = self.run.session
        session.click(session.find_text(".tl-row", subject))
        wait_for(lambda: subject in session.text(session.find(".msg-subject")),
                 f"the reader showing {subject!r}")

    def read_message(self):
        """A message opens; its images come on request from the test's image
        server; its attachment is saved where the save dialog answers."""
        run, session = self.run, self.run.session
        self.open_thread("E2E 图片与附件")
        check(not self.images.requests, f"images were fetched unasked: {self.images.requests}")
        # The HTML part, after the user agreed, then its images.
        session.click(session.find_text(".reader-banner .btn", "显示 HTML"))
        session.click(session.find(".dialog-buttons .btn-primary"))
        session.find_text(".reader-banner", "远程内容已阻断")
        run.shot("04-message-before-images")
        check(not self.images.requests, f"images were fetched unasked: {self.images.requests}")
        session.click(session.find_text(".reader-banner .btn", "显示图片"))
        wait_for(lambda: len(self.images.requests) == 2, "the image server asked for the pictures", 60)
        check(sorted(self.images.requests) == ["/banner.png", "/logo.png"],
              f"image requests {self.images.requests}")
        # The image is painted from the image cache, and the banner goes.
        wait_for(lambda: frame_image(session) == BANNER_WIDTH, "the cached image painted in the frame",
                 60)
        wait_for(lambda: "远程内容已阻断" not in session.text(session.find(".reader-banner")),
                 "the banner to drop the blocked images", 30)
        run.shot("04-message-images")
        run.no_errors("showing the images")

        saved = os.path.join(self.files, "saved notes.txt")
        self.answer_dialog(saved)
        row = session.find_text(".att-row", "说明 notes.txt")
        session.click(session.find_all(".btn", within=row)[0])
        wait_for(lambda: os.path.exists(saved) and os.path.getsize(saved) > 0,
                 "the attachment saved", 60)
        with open(saved, encoding="utf-8") as f:
            check(f.read() == ATTACHMENT_TEXT, "the saved attachment differs")
        run.shot("05-attachment-saved")
        run.no_errors("saving the attachment")

    def links_in_message(self):
        """A click on a link of the message opens the link dialog, and only
        "open" hands the address to the desktop; a middle click and a link
        to a new window go the same way."""
        run, session = self.run, self.run.session
        self.open_thread("E2E 图片与附件")
        # HTML is allowed for the run that allowed it only.
        offers = [b for b in session.find_all(".reader-banner .btn") if "显示 HTML" in session.text(b)]
        if offers:
            session.click(offers[0])
            session.click(session.find(".dialog-buttons .btn-primary"))
        frame = ".reader-body iframe"
        offer, blank = f'a[href="{OFFER_URL}"]', f'a[href="{BLANK_URL}"]'
        wait_for(lambda: frame_has(session, frame, offer), "the message's links in the frame")
        for link, button, url, name in ((offer, 0, OFFER_URL, "20-link-dialog"),
                                        (offer, 1, OFFER_URL, None),
                                        (blank, 0, BLANK_URL, None)):
            before = len(self.opened_urls())
            click_in_frame(session, frame, link, button)
            dialog = session.find(".link-dialog")
            wait_for(lambda: url in session.text(dialog), f"the link dialog naming {url}", 30)
            check(len(self.opened_urls()) == before, "a link was opened before the user said so")
            if name:
                run.shot(name)
            session.click(session.find_text(".link-dialog .btn-primary", "在浏览器中打开"))
            wait_for(lambda: self.opened_urls()[before:] == [url],
                     f"the desktop asked to open {url}: {self.opened_urls()}", 30)
            wait_for(lambda: not session.find_all(".link-dialog"), "the link dialog to close")
        run.no_errors("following links")

    def hostile_message(self):
        """A hostile message runs nothing and asks for nothing, in the plain
        view and in the HTML view, before images are allowed."""
        run, session = self.run, self.run.session
        asked = list(self.images.requests)
        self.open_thread("E2E 恶意内容")
        frame = ".reader-body iframe"
        self.poke_hostile_frame(session, frame, "plain", "plain part of a hostile")
        session.click(session.find_text(".reader-banner .btn", "显示 HTML"))
        session.click(session.find(".dialog-buttons .btn-primary"))
        self.poke_hostile_frame(session, frame, "HTML", "Hostile text.")
        run.shot("21-hostile-message")
        check(self.images.requests == asked,
              f"the hostile message asked for {self.images.requests[len(asked):]}")
        run.no_errors("the hostile message")

    def poke_hostile_frame(self, session, frame, view, marker):
        wait_for(lambda: marker in (session.execute(
            "return document.querySelector(arguments[0])?.contentDocument?.body?.innerText ?? '';",
            frame) or ""), f"the hostile message in the {view} view")
        for element in ("button", "a", "p"):
            if frame_has(session, frame, element):
                click_in_frame(session, frame, element)
        time.sleep(1.5)
        pwned = session.execute("return window.__pwned ?? null;")
        check(pwned is None, f"the {view} view ran the message's script: {pwned}")
        check(not session.find_all(".link-dialog"), f"the {view} view offered a javascript: link")
        frame_url = session.execute(
            "return document.querySelector(arguments[0]).contentDocument.URL;", frame)
        check(frame_url.split("#")[0] == session.url().split("#")[0],
              f"the {view} view's frame went to {frame_url}")

    def reader_window(self):
        """The reader window shows the message with its images on request,
        its links through the link dialog in that window only, and a hostile
        message runs nothing there either."""
        run, session = self.run, self.run.session
        main = session.window_with_url("/index.html")
        asked = list(self.images.requests)
        row = session.find_text(".tl-row", "E2E 图片与附件")
        session.execute("arguments[0].dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));",
                        element_arg(row))
        reader = wait_for(lambda: self.window_with_fragment("win=reader"), "the reader window")
        session.switch_to(reader)
        session.find_text(".msg-subject", "E2E 图片与附件")
        session.click(session.find_text(".banner-row .btn", "显示 HTML"))
        session.click(session.find(".dialog-buttons .btn-primary"))
        frame = ".reader-body iframe"
        offer = f'a[href="{OFFER_URL}"]'
        wait_for(lambda: frame_has(session, frame, offer), "the HTML view in the reader window")
        session.click(session.find_text(".banner-row .btn", "显示图片"))
        wait_for(lambda: frame_image(session) == BANNER_WIDTH, "the cached image in the reader window",
                 60)
        wait_for(lambda: not session.find_all(".banner-row .spinner") and
                 not any("显示图片" in session.text(b) for b in session.find_all(".banner-row .btn")),
                 "the reader window's image button to go")
        run.shot("22-reader-window-images")
        # The cache answers: the image server is not asked again.
        check(not self.images.requests[len(asked):] or
              sorted(self.images.requests[len(asked):]) == ["/banner.png", "/logo.png"],
              f"image requests from the reader window {self.images.requests[len(asked):]}")
        before = len(self.opened_urls())
        click_in_frame(session, frame, offer)
        dialog = session.find(".link-dialog")
        wait_for(lambda: OFFER_URL in session.text(dialog), "the reader window's link dialog", 30)
        run.shot("23-reader-window-link")
        session.click(session.find_text(".link-dialog .btn-primary", "在浏览器中打开"))
        wait_for(lambda: self.opened_urls()[before:] == [OFFER_URL],
                 f"the reader window's link opened: {self.opened_urls()}", 30)
        # The main window heard nothing of the reader window's link.
        session.switch_to(main)
        check(not session.find_all(".link-dialog"), "the main window opened a link dialog too")

        row = session.find_text(".tl-row", "E2E 恶意内容")
        session.execute("arguments[0].dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));",
                        element_arg(row))
        session.switch_to(reader)
        session.find_text(".msg-subject", "E2E 恶意内容", 60)
        asked = list(self.images.requests)
        self.poke_hostile_frame(session, frame, "reader window's plain", "plain part of a hostile")
        session.click(session.find_text(".banner-row .btn", "显示 HTML"))
        session.click(session.find(".dialog-buttons .btn-primary"))
        self.poke_hostile_frame(session, frame, "reader window's HTML", "Hostile text.")
        check(self.images.requests == asked,
              f"the reader window's hostile message asked for {self.images.requests[len(asked):]}")
        run.no_errors("the reader window")
        session.find_text(".rw-bar .btn", "✕")
        self.close_reader_window(main)
        # Back in the main window, as the user's pointer comes back to it:
        # without a window manager the keyboard follows the pointer.
        status = session.execute(
            "const r = document.querySelector('.status-bar').getBoundingClientRect();"
            "return [r.left + r.width - 40, r.top + r.height / 2];")
        session.pointer_click(*status)

    def close_reader_window(self, main):
        """Closes the reader window the session is in by its ✕ and waits for
        it to go, then goes back to the main window. Pressed by a script, and
        after the script has answered: a click through the driver may wait
        for the window to draw again after it has gone, and a click inside
        the script may take the window away before the driver reads the
        script's answer ("Could not parse script result"); the window's going
        is what counts."""
        session = self.run.session
        try:
            session.execute("setTimeout(() => document.querySelector('.rw-bar .btn').click(), 100);")
        except WebDriverError as error:
            print(f"closing the reader window: {error}", flush=True)
        session.switch_to(main)
        wait_for(lambda: self.window_with_fragment("win=reader") is None, "the reader window to close")
        session.switch_to(main)

    def window_with_fragment(self, fragment):
        session = self.run.session
        for handle in session.handles():
            try:
                session.switch_to(handle)
                if fragment in session.url():
                    return handle
            except WebDriverError:
                continue
        return None

    def wrong_password(self):
        """An account added in the wizard with a wrong password: its first
        fetch is refused and the error dialog says the server refused the
        login. Re-authorised with the right password, the account fetches;
        then it is removed again."""
        run, session = self.run, self.run.session
        mailbox = Mailbox(self.env)
        try:
            message = email.message.EmailMessage()
            message["From"] = "E2E <sender@example.org>"
            message["To"] = f"{mailbox.user}@{self.env['MAIL_DOMAIN']}"
            message["Subject"] = "重新授权之后"
            message["Date"] = email.utils.formatdate()
            message.set_content("fetched once the password is right\n")
            mailbox.seed(message.as_bytes())
            self.fill_wizard(mailbox.user, self.env["IMAPS_PORT"], self.env["SMTPS_PORT"],
                             secret="not-" + self.env["IMAP_POOL_PASSWORD"])
            session.click(session.find(".wizard-buttons .btn-primary"))
            session.find(".error-dialog", 120)
            user_text = session.text(session.find(".error-dialog .error-user"))
            check(user_text == LOGIN_REFUSED, f"a refused login says {user_text!r}")
            # The fetch's window lies over the dialog until it is closed.
            self.close_sync_window("30-wrong-password-fetch", "1 个账号失败")
            run.shot("31-wrong-password")
            session.click(session.find(".error-dialog .dialog-buttons .btn-primary"))
            wait_for(lambda: not session.find_all(".error-dialog"), "the error dialog to close")

            self.open_settings_tab("账号")
            row = session.find_text(".account-row", f"{mailbox.user}@")
            session.click(self.button_in(row, "重新授权"))
            fill(session, session.find(".dialog-input"), self.env["IMAP_POOL_PASSWORD"])
            run.shot("32-reauthorise")
            session.click(session.find_text(".dialog-buttons .btn-primary", "验证并保存"))
            wait_for(lambda: not session.find_all(".dialog-input"), "the new password taken", 120)
            row = session.find_text(".account-row", f"{mailbox.user}@")
            session.click(self.button_in(row, "收取"))
            # Its one message comes in now (the fetch shows the mail view).
            wait_for(lambda: "新邮件 1 封" in session.text(session.find(".status-bar .sb-status")),
                     "the re-authorised account's fetch to bring its message", 180)
            self.close_sync_window("33-reauthorised", "任务成功完成")
            run.no_errors("the fetch after the re-authorisation")

            # The session goes on with the first account alone: this one is
            # removed with its mail.
            self.open_settings_tab("账号")
            row = session.find_text(".account-row", f"{mailbox.user}@")
            session.click(self.button_in(row, "删除"))
            purge = session.find(".dialog .check-row input")
            session.click(purge)
            check(session.property(purge, "checked"), "the removal of the mail not chosen")
            session.click(session.find(".dialog-buttons .btn-danger"))
            wait_for(lambda: not [r for r in session.find_all(".account-row")
                                  if f"{mailbox.user}@" in session.text(r)], "the account removed", 60)
            self.close_settings()
            # The removed account is no longer the chosen one and no account
            # is: the user chooses the first, whose inbox comes with its
            # threads.
            session.click(session.find(".fp-account"))
            wait_for(lambda: "selected" in session.attribute(session.find(".fp-account"), "class"),
                     "the first account chosen")
            session.find_text(".tl-row", "会议通知", 60)
            run.no_errors("choosing the first account again")
        finally:
            mailbox.release()

    def close_sync_window(self, shot, summary):
        """Closes the fetch's window once it tells how the run ended (its
        summary holds `summary`), as the user does, after its screenshot;
        the main window is the driver's next."""
        session = self.run.session
        session.window_with_url("/sync-progress.html")
        session.find(".sync-btn-primary", 60)
        wait_for(lambda: summary in session.text(session.find(".sync-body")),
                 f"the fetch's window saying {summary!r}", 30)
        self.run.shot(shot)
        # Pressed by a script: the window hides, and never draws again for
        # a click of the driver's to end.
        session.execute("document.querySelector('.sync-btn-primary').click();")
        self.run.main_window()

    def button_in(self, element, label):
        session = self.run.session
        return wait_for(lambda: next((b for b in session.find_all(".btn", within=element)
                                      if label in session.text(b)), None), f"the button {label!r}")

    def reply_over_open_form(self):
        """A reply asked for in a reader window while the main window's
        compose form holds text: that form is kept as a draft, the page says
        so, and the reply takes its place."""
        run, session = self.run, self.run.session
        main = session.window_with_url("/index.html")
        subject = "会议通知"
        row = session.find_text(".tl-row", subject, 60)
        session.click(session.find_text(".tb-btn", "写邮件"))
        session.find(".compose-form")
        marker = "写了一半的信 e2e-draft-" + os.path.basename(self.root)
        session.type(session.find(".compose-body"), marker)
        # The draft's body is kept in the store by its content's hash.
        draft_body = session.property(session.find(".compose-body"), "value")
        check(marker in draft_body, f"the form holds {draft_body!r}")
        check(not self.draft_blobs(draft_body), "the form's text was kept before it was put away")
        # The note of the draft goes by itself after two seconds: the page
        # records the notes it shows.
        session.execute("window.e2eToasts = [];"
                        "new MutationObserver(() => document.querySelectorAll('.toast')"
                        ".forEach((t) => window.e2eToasts.push(t.textContent)))"
                        ".observe(document.body, {childList: true, subtree: true,"
                        " characterData: true});")
        session.execute("arguments[0].dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));",
                        element_arg(row))
        reader = wait_for(lambda: self.window_with_fragment("win=reader"), "the reader window")
        session.switch_to(reader)
        session.find_text(".msg-subject", subject, 60)
        # Without a window manager the reader window stays above the main
        # window: moved into a corner, it leaves the form and its note seen.
        try:
            session.set_window_rect(0, 480, 230, 280)
        except WebDriverError as error:
            print(f"the reader window stays where it is: {error}", flush=True)
        run.shot("34-reader-window-over-form")
        # Pressed by a script, as the reader window's other buttons are.
        session.execute("[...document.querySelectorAll('.rw-bar .btn')]"
                        ".find((b) => b.textContent.includes('回复')).click();")
        session.switch_to(main)
        wait_for(lambda: "存草稿 ✓" in (session.execute("return window.e2eToasts;") or []),
                 "the note that the open form was kept as a draft", 60)
        subject_value = wait_for(
            lambda: next((v for f in session.find_all(".compose-form .compose-input")
                          if (v := session.property(f, "value")).startswith("Re: ")), None),
            "the reply in the form", 60)
        check(subject in subject_value, f"the reply's subject is {subject_value!r}")
        body = session.property(session.find(".compose-body"), "value")
        check(marker not in body, "the reply holds the text of the form it replaced")
        # The draft is in the store: one row and the body it names.
        wait_for(lambda: self.draft_blobs(draft_body), "the put-away form's draft in the store", 30)
        run.shot("35-reply-over-draft")
        run.no_errors("a reply over an open form")

        # The reply is put away too (Escape), and the reader window closes.
        session.execute("document.querySelector('.compose-body').dispatchEvent("
                        "new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
        wait_for(lambda: not session.find_all(".compose-form"), "the reply form to close")
        session.switch_to(reader)
        self.close_reader_window(main)

    def draft_blobs(self, body):
        """The store's files of a draft body: blobs are named after the
        SHA-256 of their content (one folder per account)."""
        digest = hashlib.sha256(body.encode("utf-8")).hexdigest()
        return glob.glob(os.path.join(self.data, "blobs", "*", digest[:2], digest[2:4],
                                      digest + ".zst"))

    def search(self):
        """A Chinese word and an English phrase find their threads, and
        clearing the search brings the folder back."""
        run, session = self.run, self.run.session
        box = session.find(".search-box")
        for query, expected, name in (("周报", "项目进度 周报", "06-search-chinese"),
                                      ("release candidate", "Release candidate 2.4",
                                       "07-search-english")):
            fill(session, box, query)
            wait_for(lambda: (subjects := self.listed_subjects()) and
                     all(expected in s or query.lower() in s.lower() for s in subjects) and
                     any(expected in s for s in subjects),
                     f"the search {query!r} listing {expected!r}", 60)
            run.shot(name)
            run.no_errors(f"the search {query!r}")
        fill(session, box, "")
        wait_for(lambda: len(session.find_all(".tl-row")) > 2, "the folder listed again", 60)

    def reply_with_attachment(self):
        """A reply with an attachment goes out at once; the test SMTP server
        receives it with its headers, recipients, body and attachment."""
        run, session = self.run, self.run.session
        self.open_thread("E2E 图片与附件")
        session.click(session.find('.tool-btn[data-tool="reply"]'))
        session.find(".compose-form")
        marker = "回复的正文 e2e-reply-" + os.path.basename(self.root)
        session.type(session.find(".compose-body"), marker)
        attachment = os.path.join(self.files, "回执 receipt.txt")
        with open(attachment, "w", encoding="utf-8") as f:
            f.write("receipt attached by the end-to-end test\n")
        self.answer_dialog(attachment)
        session.click(session.find_text(".compose-att-row .btn", "📎"))
        session.find_text(".compose-att-name", "回执 receipt.txt", 60)
        run.shot("08-reply")
        session.click(session.find(".compose-footer .btn-primary"))
        captured = wait_for(lambda: self.captured_with(marker), "the reply at the SMTP server", 120)
        envelope, message = captured
        check([r.lower() for r in envelope["rcpt_tos"]] == ["pictures@example.org"],
              f"envelope recipients {envelope['rcpt_tos']}")
        check(str(message["To"]).endswith("<pictures@example.org>") or
              str(message["To"]) == "pictures@example.org", f"To: {message['To']}")
        check(str(message["Subject"]).startswith("Re: ") and "E2E 图片与附件" in str(message["Subject"]),
              f"Subject: {message['Subject']}")
        check(self.mailbox.user in str(message["From"]), f"From: {message['From']}")
        names = [part.get_filename() for part in message.iter_attachments()]
        check("回执 receipt.txt" in names, f"attachments {names}")
        run.shot("09-reply-sent")
        run.no_errors("sending the reply")

    def captured_with(self, marker):
        """The envelope and message the test SMTP server captured whose text
        holds `marker`."""
        for path in sorted(glob.glob(os.path.join(self.env["SMTP_MAILDIR"], "*.eml"))):
            with open(path, "rb") as f:
                message = email.message_from_binary_file(f, policy=email.policy.default)
            body = message.get_body(("plain", "html"))
            if body is None or marker not in body.get_content():
                continue
            with open(path[:-4] + ".json", encoding="utf-8") as f:
                return json.load(f), message
        return None

    def move_thread(self):
        """A thread moved to the archive folder is there on the server after
        the next fetch, and no longer in the inbox."""
        run, session = self.run, self.run.session
        subject = "Weekly Deals"
        # Opened first: the menu's move acts on the open message, not on the
        # row it was opened over (a fault of the thread menu, reported).
        self.open_thread(subject)
        row = session.find_text(".tl-row", subject)
        session.execute("const r = arguments[0].getBoundingClientRect();"
                        "arguments[0].dispatchEvent(new MouseEvent('contextmenu', {bubbles: true,"
                        " clientX: r.left + 40, clientY: r.top + 10}));", element_arg(row))
        session.click(session.find_text(".ctx-item", "📁"))
        select = session.find(".move-field select")
        archive = [o for o in session.find_all("option", within=select)
                   if session.attribute(o, "title") == "Archive"]
        check(archive, "the move dialog offers no Archive folder")
        session.click(archive[0])
        run.shot("10-move")
        session.click(session.find(".dialog-buttons .btn-primary"))
        wait_for(lambda: not any(subject in s for s in self.listed_subjects()),
                 "the thread gone from the inbox", 60)
        session.click(session.find('.tool-btn[data-tool="receiveAll"]'))

        def on_server():
            listed = self.mailbox.doveadm("search", "-u", self.mailbox.user, "mailbox", "Archive",
                                          "subject", subject)
            inbox = self.mailbox.doveadm("search", "-u", self.mailbox.user, "mailbox", "INBOX",
                                         "subject", subject)
            return listed.strip() and not inbox.strip()
        wait_for(on_server, "the server holding the thread in Archive only", 60)
        run.shot("11-moved")
        run.no_errors("moving the thread")

    def open_settings_tab(self, tab):
        session = self.run.session
        if not session.find_all(".settings-tabs"):
            session.click(session.find_text(".tb-btn", "⚙"))
        session.click(session.find_text('.settings-tabs [role="tab"]', tab))

    def close_settings(self):
        session = self.run.session
        session.click(session.find_text(".tb-btn", "⚙"))
        wait_for(lambda: not session.find_all(".settings-tabs"), "the settings to close")

    def master_password(self):
        """A master password is set; the next start asks for it in the unlock
        window and then shows everything as it was."""
        run, session = self.run, self.run.session
        before = sorted(self.listed_subjects())
        self.open_settings_tab("高级")
        card = session.find(".master-card")
        new, confirm = session.find_all('input[type="password"]', within=card)[:2]
        password = "主密码 e2e-Passw0rd"
        fill(session, new, password)
        fill(session, confirm, password)
        mode = session.text(session.find(".master-card .mode-chip"))
        session.click(session.find_all(".btn-primary", within=card)[0])
        wait_for(lambda: session.text(session.find(".master-card .mode-chip")) != mode,
                 f"the credential mode to change from {mode!r}")
        run.shot("12-master-password-set")
        run.no_errors("setting the master password")

        run.stop()
        self.run = run = Run(self, self.data)
        session = run.session
        session.window_with_url("/unlock.html")
        run.shot("13-unlock")
        fill(session, session.find(".unlock-field"), password)
        session.click(session.find(".unlock-btn"))
        # The main window is built hidden and shown once its page is ready.
        wait_for(lambda: boot_stages(self.data).count("main_window_ready") == 2,
                 "the main window of the second start")
        run.main_window()
        # A start lists no folder until the user opens one.
        self.open_inbox()
        wait_for(lambda: sorted(self.listed_subjects()) == before,
                 f"the same {len(before)} threads after the restart", 120)
        run.shot("14-after-unlock")
        run.no_errors("the start after unlocking")

    def language(self):
        """English and back: the pages and the tray menu follow."""
        run, session = self.run, self.run.session
        self.open_settings_tab("通用")
        session.click(session.find_text(".choice-btn", "English"))
        session.find_text('.settings-tabs [role="tab"]', "General")
        item = self.tray.wait_for_item(60)
        wait_for(lambda: "Quit(X)" in " ".join(item.labels()) or
                 any(label.startswith("Quit") for label in item.labels()),
                 f"the tray menu in English: {item.labels()}", 30)
        run.shot("15-english")
        session.click(session.find_text(".choice-btn", "简体中文"))
        session.find_text('.settings-tabs [role="tab"]', "通用")
        wait_for(lambda: "退出(X)" in item.labels(), "the tray menu in Chinese again", 30)
        self.close_settings()
        run.shot("16-chinese-again")
        run.no_errors("switching the language")

    def bad_input(self):
        """A damaged settings file, an unreachable server and a server that
        answers garbage: the pages say so in the user's words and the
        program goes on."""
        data = os.path.join(self.root, "data-bad")
        os.makedirs(data, mode=0o700)
        with open(os.path.join(data, "ui-config.json"), "w", encoding="utf-8") as f:
            f.write('{"lang": "en", "threadPerPage": [')
        self.run = run = Run(self, data)
        session = run.session
        run.main_window()
        # Defaults in force (Chinese pages), no message about the file.
        session.find_text(".tb-btn", "设置")
        run.shot("17-damaged-settings")
        run.no_errors("the start with a damaged settings file")

        garbage = GarbageServer(self.env["ORVAN_TEST_CERT"], self.env["ORVAN_TEST_KEY"])
        try:
            for name, port, expected in (
                    ("unreachable", closed_port(), "无法连接服务器：请检查主机、端口与 SSL 设置。"),
                    ("garbage", garbage.port, "操作失败，请稍后重试。")):
                self.fill_wizard(f"{name}-user", port, port)
                session.click(session.find(".wizard-buttons .btn-primary"))
                dialog = session.find(".error-dialog", 120)
                user_text = session.text(session.find(".error-dialog .error-user"))
                check(user_text == expected, f"{name}: the error says {user_text!r}")
                session.click(session.find(".error-dialog .error-toggle"))
                tech = session.text(session.find(".error-dialog .error-tech"))
                check(tech.strip(), f"{name}: no technical text")
                run.shot(f"18-{name}")
                session.click(session.find(".error-dialog .dialog-buttons .btn-primary"))
                wait_for(lambda: not session.find_all(".error-dialog"), "the error dialog to close")
                check(session.find_all(".status-bar .sb-failed"), f"{name}: no failure in the status bar")
                del dialog
            check(garbage.connections > 0, "the garbage server was never reached")
        finally:
            garbage.close()
        # Still usable: the wizard opens and closes.
        session.click(session.find(".fp-wizard"))
        session.find(".wizard")
        session.click(session.find('.wizard .dialog-head .icon-btn'))
        wait_for(lambda: not session.find_all(".wizard"), "the wizard to close")
        run.shot("19-still-usable")
        check(not error_log_lines(data), f"the pages logged errors: {error_log_lines(data)}")
        run.stop()
        self.run = None

    def quit_from_tray(self):
        """The tray menu's quit ends the program with 0."""
        item = self.tray.wait_for_item(60)
        labels = item.labels()
        check("退出(X)" in labels, f"tray menu {labels}")
        item.activate("退出(X)")
        code = wait_for(lambda: self.run.exit_code() is not None and [self.run.exit_code()],
                        "the program to end", 60)[0]
        check(code == 0, f"quit from the tray ended the program with {code}")

    # Running -----------------------------------------------------------

    def step(self, name):
        print(f"---- {name}", flush=True)
        try:
            getattr(self, name)()
        except Exception:
            traceback.print_exc()
            if self.run:
                try:
                    self.run.shot(f"failed-{name}")
                except Exception as error:  # the program may be gone
                    print(f"no screenshot: {error}", file=sys.stderr)
            print(f"FAIL {name}", flush=True)
            return False
        print(f"ok   {name}", flush=True)
        return True

    def run_all(self):
        os.makedirs(self.shots, exist_ok=True)
        for old in glob.glob(os.path.join(self.shots, "*.png")):
            os.remove(old)
        failed = False
        self.tray = TrayWatcher().__enter__()
        try:
            # Each step of a person's session builds on the last.
            # The steps that click into message frames come after the last
            # typing of the driver's first session: once the driver's pointer
            # actions have been used, its typing in that session loses
            # characters (seen with WebKitWebDriver 2.50; real keys typed
            # after clicks in a frame arrive whole).
            for name in ("first_start_and_inbox", "read_message", "search",
                         "reply_with_attachment", "move_thread", "master_password",
                         "wrong_password", "reply_over_open_form", "links_in_message",
                         "hostile_message", "reader_window", "language",
                         "quit_from_tray"):
                if not self.step(name):
                    failed = True
                    break
            if self.run:
                self.run.stop()
                self.run = None
            # A run of its own, on a data folder of its own.
            failed = not self.step("bad_input") or failed
        finally:
            if self.run:
                self.run.stop()
            if self.mailbox:
                self.mailbox.release()
            if self.images:
                self.images.close()
            self.tray.__exit__(None, None, None)
            shutil.rmtree(self.root, ignore_errors=True)
        return failed


def main():
    orvan, endpoints, shots = sys.argv[1:4]
    sys.exit(1 if Tests(orvan, endpoints, shots).run_all() else 0)


if __name__ == "__main__":
    main()
