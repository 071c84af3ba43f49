#!/usr/bin/python3
"""The real program, started as a user starts it, under a display and a
session bus: the stages of "boot-log.csv" of a start in each credential
mode, a second start of the same session handed to the running one, a
second process on the same data folder refused, and the exit code and the
one line of each way a start stops, and the tray icon as a desktop's tray
sees it. Screenshots of the screen are kept for looking at.

    program_test.py <orvan> <folder for screenshots>

Run under xvfb-run and a session bus with an unlocked keyring
(platform/sealer/tests/with_keyring.sh), as a user's desktop has.
"""
import collections
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tests", "e2e"))
from tray import TrayWatcher  # noqa: E402

TIMEOUT = 120


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def wait_for(predicate, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise Failure(f"timed out waiting for {what}")


def stages(data_dir):
    """The stages of boot-log.csv, checking that the times of one start never
    go back."""
    try:
        with open(os.path.join(data_dir, "boot-log.csv"), encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    out, last = [], 0
    for line in lines:
        ms, _, stage = line.partition(",")
        if stage == "shell_up":  # a new start, with its own time base
            last = 0
        check(int(ms) >= last, f"boot-log times go back: {lines}")
        last = int(ms)
        out.append(stage)
    return out


def screen():
    """The whole screen, as the user would see it."""
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    root = Gdk.get_default_root_window()
    return Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())


def screenshot(path):
    """The whole screen as a PNG."""
    screen().savev(path, "png", [], [])


def screenshot_when_drawn(path, gone, timeout=10):
    """The screen as a PNG once a window is drawn on it (it is no longer one
    colour), unless GONE() says first that there is nothing left to take."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not gone():
        pixbuf = screen()
        if len(set(pixbuf.get_pixels()[::61])) > 1:
            pixbuf.savev(path, "png", [], [])
            return True
        time.sleep(0.02)
    return False


def shown_windows(pid):
    """The X ids of the windows of process PID that are on the screen."""
    listed = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True,
                            text=True).stdout
    shown = []
    for wid in re.findall(r"^\s+(0x[0-9a-f]+) ", listed, re.M):
        owner = subprocess.run(["xprop", "-id", wid, "-notype", "_NET_WM_PID"],
                               capture_output=True, text=True).stdout
        if owner.strip() != f"_NET_WM_PID = {pid}":
            continue
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if "Map State: IsViewable" in info:
            shown.append(wid)
    return shown


def icon_size(wid):
    """The size of the first picture of the window's icon, None without one."""
    text = subprocess.run(["xprop", "-id", wid, "-notype", "_NET_WM_ICON"],
                          capture_output=True, text=True).stdout
    found = re.search(r"Icon \((\d+) x (\d+)\)", text)
    return (int(found.group(1)), int(found.group(2))) if found else None


def check_icons(pid, what):
    """Every window the program shows has its icon."""
    windows = shown_windows(pid)
    check(windows, f"no window of the program is shown with {what}")
    for wid in windows:
        check(icon_size(wid) is not None, f"the window {wid} shown with {what} has no icon")


class Program:
    def __init__(self, orvan, env, *args):
        # What the program and its web processes write on stderr is read as it
        # comes: a pipe nobody reads fills up, and then stops every thread
        # that writes to it, the main thread included.
        self.process = subprocess.Popen([orvan, *args], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        self._errors = collections.deque(maxlen=200)
        self._reader = threading.Thread(target=self._read_errors, daemon=True)
        self._reader.start()

    def _read_errors(self):
        for line in self.process.stderr:
            self._errors.append(line)

    def errors(self):
        """The end of what it wrote on stderr (all of it once it has ended)."""
        if self.process.poll() is not None:
            self._reader.join(timeout=5)
        return "".join(self._errors)[-3000:]

    def processes(self):
        """The program and the processes it started: pid, name, state and what
        each waits in, to tell a busy start from a stuck one."""
        parents, lines = {}, []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/stat", encoding="utf-8", errors="replace") as f:
                    stat = f.read()
                with open(f"/proc/{name}/wchan", encoding="utf-8", errors="replace") as f:
                    wchan = f.read()
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
            parents[int(name)] = (int(ppid), f"{name} {comm} {state} {wchan}")
        for pid, (ppid, text) in parents.items():
            while ppid and ppid != self.process.pid:
                ppid = parents.get(ppid, (0, ""))[0]
            if ppid or pid == self.process.pid:
                lines.append(text)
        return "; ".join(lines)

    def check_running(self, what):
        """Still running, or what it wrote before it ended."""
        if self.process.poll() is not None:
            raise AssertionError(f"the program ended with {self.process.returncode} {what}: "
                                 f"{self.errors()}")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self._reader.join(timeout=5)
        if not self._reader.is_alive():
            self.process.stderr.close()


def run(orvan, env, *args, timeout=TIMEOUT):
    """A start that is expected to end by itself: its exit code and what the
    program wrote on stderr (a bus of its own started for it says things too)."""
    done = subprocess.run([orvan, *args], env=env, capture_output=True, text=True, timeout=timeout)
    lines = [line for line in done.stderr.splitlines() if not line.startswith("dbus-daemon")]
    return done.returncode, lines


class Tests:
    def __init__(self, orvan, shots):
        self.orvan = orvan
        self.shots = shots
        self.root = tempfile.mkdtemp(prefix="orvan-program-")
        home = os.path.join(self.root, "home")
        os.makedirs(home)
        # The user's key and folders stay inside the test's folder; no keyring
        # answers on the test's bus, so the key file is used.
        self.env = dict(os.environ, HOME=home,
                        XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                        GDK_BACKEND="x11",
                        # No accessibility bus: a start on a bus of its own
                        # (dbus-run-session) would have it activate the
                        # registry daemon, which outlives the start holding
                        # its stderr, so that reading it never ends.
                        NO_AT_BRIDGE="1",
                        # A sanitizer build lists the suppressions it used at
                        # exit; a leak it finds is still reported, with the
                        # whole stack that tells GLib's own blocks from ours.
                        LSAN_OPTIONS="print_suppressions=0",
                        ASAN_OPTIONS="fast_unwind_on_malloc=0")
        self.env.pop("OrvanData", None)

    def data(self, name):
        return os.path.join(self.root, name)

    def default_mode(self):
        data = self.data("default")
        program = Program(self.orvan, self.env, f"--data-dir={data}")
        try:
            wait_for(lambda: "main_window_ready" in stages(data), "the main window")
            log = stages(data)
            check(log[:3] == ["shell_up", "db_opened", "main_built"], f"boot log {log}")
            check("main_ready" in log and log.index("main_ready") < log.index("main_window_ready"),
                  f"boot log {log}")
            # Shown once the page reported ready; drawn a moment later on a
            # busy machine.
            time.sleep(5)
            screenshot(os.path.join(self.shots, "program-main.png"))
            program.check_running("with its main window up")
            check_icons(program.process.pid, "its main window up")
            check(oct(os.stat(data).st_mode & 0o777) == "0o700", "the data folder is not 0700")
            check(oct(os.stat(os.path.join(data, "webview")).st_mode & 0o777) == "0o700",
                  "the web view folder is not 0700")

            # The same session: the running program comes forward and this
            # start ends at once, without touching the folder.
            code, err = run(self.orvan, self.env, f"--data-dir={data}", timeout=60)
            check(code == 0, f"a second start of the session ended with {code}: {err}")
            check(program.process.poll() is None, "the running program ended")

            # Another session (its own bus) on the same folder is refused by
            # the lock, with its one line.
            code, err = run("dbus-run-session", self.env, "--", self.orvan, f"--data-dir={data}",
                            timeout=60)
            check(code == 1, f"a second process on the folder ended with {code}: {err}")
            check(len(err) == 1 and err[0].startswith("Orvan：数据目录正被另一个 Orvan 进程使用"),
                  err)
        finally:
            program.stop()
        # Neither start harmed the store: it opens again.
        before = len(stages(data))
        program = Program(self.orvan, self.env, f"--data-dir={data}")
        try:
            try:
                wait_for(lambda: stages(data)[before:].count("main_window_ready") == 1,
                         "the main window of the next start")
            except Failure as error:
                state = ("running" if program.process.poll() is None
                         else f"ended with {program.process.returncode}")
                screenshot(os.path.join(self.shots, "program-next-start-stuck.png"))
                raise Failure(f"{error}: boot log {stages(data)[before:]}, the program {state}, "
                              f"its processes: {program.processes()}, "
                              f"its errors: {program.errors()}") from None
        finally:
            program.stop()

    def master_password_mode(self):
        data = self.data("portable")
        os.makedirs(data, mode=0o700)
        with open(os.path.join(data, "ui-config.json"), "w", encoding="utf-8") as f:
            json.dump({"credMode": "portable", "helloUnlock": True}, f)
        program = Program(self.orvan, self.env, f"--data-dir={data}")
        try:
            wait_for(lambda: "unlock_shown" in stages(data), "the unlock window")
            check(stages(data) == ["shell_up", "unlock_shown"], f"boot log {stages(data)}")
            time.sleep(5)
            screenshot(os.path.join(self.shots, "program-unlock.png"))
            check_icons(program.process.pid, "its unlock window up")
            # No StatusNotifier host answers on the test's bus: the tray falls
            # back to the old system tray within seconds of the start, later
            # on a busy machine, and must not take the program down.
            for _ in range(30):
                program.check_running("with its unlock window up")
                time.sleep(0.5)
            check(not os.path.exists(os.path.join(data, "orvan.db")), "the store was opened")
        finally:
            program.stop()

    def splash(self):
        """The splash as the store opens: taken while the start is under way.
        The splash asks to be shown a moment after its page is drawn, and the
        main page closes it once its first data is in; a fast start is over
        before the splash was due, and then there is none to take."""
        data = self.data("splash")
        program = Program(self.orvan, self.env, f"--data-dir={data}")
        try:
            log = wait_for(lambda: [stage for stage in stages(data)
                                    if stage in ("splash_visible", "main_window_ready")],
                           "the splash or the main window")
            # The marker is written as the splash is asked to show, and the
            # window is drawn a moment later, unless the main window closed it
            # in between.
            if log[0] != "splash_visible" or not screenshot_when_drawn(
                    os.path.join(self.shots, "program-splash.png"),
                    lambda: "main_window_ready" in stages(data)):
                print("the main window came before the splash was drawn: no splash to take")
            wait_for(lambda: "main_window_ready" in stages(data), "the main window")
        finally:
            program.stop()

    def failures(self):
        # Without a display: one line, exit 101, nothing made on disk.
        data = self.data("no-display")
        env = {k: v for k, v in self.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        code, err = run(self.orvan, env, f"--data-dir={data}")
        check(code == 101, f"without a display: {code} {err}")
        check(len(err) == 1 and err[0].startswith("Orvan 启动失败："), err)
        check(not os.path.exists(data), "a start without a display made its data folder")

        # A data folder that cannot be made.
        code, err = run(self.orvan, self.env, "--data-dir=/proc/orvan-cannot-be-made")
        check(code == 101, f"an impossible data folder: {code} {err}")
        check(len(err) == 1 and err[0].startswith("Orvan：数据目录创建失败"), err)

        # A store that cannot be opened: a key file sealed by no one.
        data = self.data("damaged")
        os.makedirs(data, mode=0o700)
        with open(os.path.join(data, "secrets.enc"), "wb") as f:
            f.write(b"not a secrets file")
        code, err = run(self.orvan, self.env, f"--data-dir={data}")
        check(code == 1, f"a store that cannot be opened: {code} {err}")
        check(len(err) == 1 and err[0].startswith("Orvan core 初始化失败: "), err)
        check(stages(data) == ["shell_up"], f"boot log {stages(data)}")
        with open(os.path.join(data, "secrets.enc"), "rb") as f:
            check(f.read() == b"not a secrets file", "the damaged file was changed")

    def tray(self):
        """The tray icon as a desktop's tray sees it: a StatusNotifierWatcher
        on the bus hears of the item, reads its menu over dbusmenu, and
        choosing "quit" ends the program with 0."""
        data = self.data("tray")
        with TrayWatcher() as watcher:
            program = Program(self.orvan, self.env, f"--data-dir={data}")
            try:
                item = watcher.wait_for_item(TIMEOUT)
                check(str(item.props["Id"]) == "orvan-tray", f"tray id {item.props['Id']}")
                check(str(item.props["Title"]) == "Orvan v0.6.0",
                      f"tray title {item.props['Title']}")
                labels = item.labels()
                check(labels == ["显示主窗口(S)", "最小化到托盘(M)", "收取所有邮箱的邮件(C)",
                                 "收取新邮件(G)", "写新邮件(N)", "退出(X)"], f"tray menu {labels}")
                item.activate("退出(X)")
                code = program.process.wait(timeout=60)
                check(code == 0, f"quit from the tray ended with {code}: "
                                 f"{program.errors()}")
            finally:
                program.stop()

    def run_all(self):
        os.makedirs(self.shots, exist_ok=True)
        failed = 0
        for name in ("failures", "default_mode", "master_password_mode", "splash", "tray"):
            try:
                getattr(self, name)()
                print(f"ok   {name}")
            except Exception as error:  # every case runs; each failure is named
                failed += 1
                print(f"FAIL {name}: {error}")
        shutil.rmtree(self.root, ignore_errors=True)
        return failed


def main():
    failed = Tests(sys.argv[1], sys.argv[2]).run_all()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
