#!/usr/bin/python3
"""Cold start of the real program over a store of 20,000 messages: the time
from the program's exec to its inbox list, the processor time all its
processes spent until then, and the memory of the program with its web
processes once the inbox is shown.

    start_bench.py <build folder> --services ENDPOINTS [--messages N] [--runs N] [--sets N]
                   [--program PATH ...]

The build folder holds a build with the tests and without sanitizers (the
program with its automation switch, orvan-call, bench/start_exec_stamp);
run.sh builds it and runs this under a display, a session bus and a keyring.
The store is made once through orvan-call: an account on the test Dovecot,
one fetch for its folders, then the messages imported as .eml files. Each
run starts the program afresh (a new process, nothing of it running):
WebKitWebDriver starts start_exec_stamp, which notes the moment and execs
the program, so the dynamic loader's work (the program maps some 180
shared libraries) is timed with the rest. Each run prints:

  start→window   the exec to the main window shown: the moment the
                 boot log ("boot-log.csv") gets its "main_window_ready"
                 line, seen through inotify on the bench's clock
  click→list     the start lists no folder's threads (it shows the first
                 account's folders): the user's click on the inbox, once the
                 main window is shown, to the first frame drawn after the
                 thread list's rows appeared, timed by the page (a script
                 from WebKitWebDriver clicks and watches)
  start→list     the two together: a usable main window with its thread list.
                 The page's folders are there before its window shows; a
                 click then would run the list's work during start→window
                 and count that time twice
  cpu→list s     the processor time (user and system) of the program and
                 every process under it (web, network and any other),
                 ended ones included, from the exec until the list is
                 shown (read just after the page answers): the work of a
                 start, which a busy machine stretches in time but hardly
                 changes
  exec→main      the exec to the program's own clock starting (run_program,
                 the zero of the boot log): the dynamic loader and the
                 static constructors
  peak MB        the highest proportional set size (shared pages split
                 between the processes that share them) of the program and
                 its web processes together, sampled every 50 ms from the
                 start until the idle figure is taken
  idle MB        that size of them all, 10 s after the inbox is shown
  uss MB         the pages of theirs no other process maps, at the same time:
                 a floor of the idle figure that other programs on the
                 machine do not move
  cpu s          the processor time of them all from the exec to the idle
                 figure
  hwm MB         the highest resident size each process reached, summed: a
                 library's pages count once in each process that maps it, so
                 this says more about how many processes ran than how much
                 memory they took

Under each run: the boot log's stages in ms from the exec, the main page's
own moments on the same clock (its navigation's start, its document in, its
script run with the first render, its load event) and when the web and
network processes started, each process's share of the idle memory, and the inbox's two queries (the first page of
threads, their count) timed from the page. Then the medians, with the
machine's load. The goals (20,000 messages, load at most 2): start→list at
most 1 s, cpu→list at most 2 s, memory at most 250 MB together.

With several --program options the sets take the programs in turn over the
one store (A, B, A, B, ...), so that two builds are compared at the same load;
--alternate takes them in turn run by run instead.
PSS is lower while other processes on the machine map the same libraries
(another WebKit program): compare figures taken at the same time.
"""
import argparse
import base64
import ctypes
import ctypes.util
import json
import os
import random
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from test_services import read_endpoints  # noqa: E402
from webdriver import Driver, wait_for  # noqa: E402

# The arguments go on orvan-call's command line, where one argument may
# not pass 128 KiB.
BATCH_BYTES = 120_000
IDLE_WAIT_S = 10

WORDS = ("release notes meeting budget review schedule invoice travel report design "
         "server backup update project weekly summary question answer draft plan").split()
HANZI = "项目进度周报会议通知预算审核安排发票旅行报告设计服务器备份更新计划问题回答草稿总结"


def eml(n, rng):
    """A message of a few KB; one in ten Chinese, threads of up to ten."""
    thread = n // rng.randint(1, 10)
    if n % 10 == 0:
        subject = "".join(rng.choice(HANZI) for _ in range(8))
        body = "".join(rng.choice(HANZI) for _ in range(300))
        charset = "utf-8"
    else:
        subject = " ".join(rng.choice(WORDS) for _ in range(5)).capitalize()
        body = "\r\n".join(" ".join(rng.choice(WORDS) for _ in range(12)) for _ in range(20))
        charset = "us-ascii"
    day = 1 + n % 28
    encoded = base64.b64encode(subject.encode()).decode()
    reply = f"In-Reply-To: <t{thread}@bench.example>\r\n" if thread != n else ""
    return (f"From: Sender {n % 97} <s{n % 97}@bench.example>\r\n"
            f"To: reader@bench.example\r\n"
            f"Subject: =?utf-8?B?{encoded}?=\r\n"
            f"Message-ID: <m{n}@bench.example>\r\n{reply}"
            f"Date: Mon, {day:02d} Nov 2026 {n % 24:02d}:{n % 60:02d}:00 +0000\r\n"
            f"MIME-Version: 1.0\r\n"
            f"Content-Type: text/plain; charset={charset}\r\n"
            f"Content-Transfer-Encoding: 8bit\r\n\r\n{body}\r\n").encode()


class Store:
    """The data folder with its account and messages, made through orvan-call."""

    def __init__(self, build, env, folder, messages):
        self.call_path = os.path.join(build, "tests", "tools", "orvan-call")
        self.env = env
        self.data = os.path.join(folder, "data")
        self.make(messages)

    def call(self, name, args):
        done = subprocess.run(
            [self.call_path, "--data-dir", self.data, "--trust-ca", self.env["ORVAN_TEST_CA"],
             name, json.dumps(args)], capture_output=True, timeout=600)
        if done.returncode != 0:
            raise RuntimeError(f"orvan-call {name}: {done.stderr.decode(errors='replace')[-2000:]}")
        return json.loads(done.stdout)

    def make(self, messages):
        user = self.env["IMAP_POOL_USERS"].split(",")[0]
        shutil.rmtree(os.path.join(self.env["DOVECOT_HOMES"], user, "Maildir"), ignore_errors=True)
        account = self.call("add_account", {"cfg": {
            "provider": "imap", "authType": "password", "email": user, "displayName": "Bench",
            "color": None, "imapHost": self.env["IMAP_HOST"],
            "imapPort": int(self.env["IMAPS_PORT"]), "imapSecurity": "tls",
            "smtpHost": self.env["SMTP_HOST"], "smtpPort": int(self.env["SMTPS_PORT"]),
            "smtpSecurity": "tls", "syncWindowDays": 3650},
            "secret": self.env["IMAP_POOL_PASSWORD"]})
        # The fetch makes the account's folders, into whose inbox the
        # messages are imported.
        self.call("sync_account", {"accountId": account})
        rng = random.Random(20261215)
        started = time.monotonic()
        files, size = [], 0
        for n in range(messages):
            raw = base64.b64encode(eml(n, rng)).decode()
            files.append({"name": f"{n}.eml", "rawB64": raw})
            size += len(raw) + 40
            if size > BATCH_BYTES or n == messages - 1:
                result = self.call("import_emls", {"accountId": account, "files": files})
                if result["failed"]:
                    raise RuntimeError(f"import failed for {result['failed'][:5]}")
                files, size = [], 0
        print(f"store: {messages} messages imported in {time.monotonic() - started:.0f} s",
              flush=True)


def descendants(pid):
    """The process and every process below it (the web processes)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                continue
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rollup_kb(pid, keys):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            return sum(int(line.split()[1]) for line in f if line.split(":")[0] in keys)
    except OSError:
        return 0


def pss_kb(pid):
    return rollup_kb(pid, ("Pss",))


def uss_kb(pid):
    """The pages no other process maps: unlike PSS, the same whatever else
    runs on the machine."""
    return rollup_kb(pid, ("Private_Clean", "Private_Dirty"))


class PeakSampler:
    """The highest PSS of a process and everything below it, sampled on a
    thread of its own until stopped."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_kb = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def sample(self):
        return sum(pss_kb(p) for p in descendants(self.pid))

    def run(self):
        while not self.done.wait(0.05):
            self.peak_kb = max(self.peak_kb, self.sample())

    def stop(self):
        """The peak in kB."""
        self.done.set()
        self.thread.join()
        self.peak_kb = max(self.peak_kb, self.sample())
        return self.peak_kb


def tree_cpu_s(pid):
    """The processor seconds of a process and everything below it so far,
    by process name: each one's own time and that of the children it has
    waited for, which covers the processes that ended on the way."""
    by_name = {}
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks = sum(int(v) for v in fields[11:15])
        except (OSError, IndexError, ValueError):
            continue
        name = process_name(p)
        by_name[name] = by_name.get(name, 0) + ticks / os.sysconf("SC_CLK_TCK")
    return by_name


_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
IN_MODIFY = 0x2


class BootLogWatch:
    """The boot log's new lines as they are written, each with the moment
    it was seen (CLOCK_MONOTONIC, the clock of start_exec_stamp), through
    inotify: the line that says the main window is shown is timed on the
    bench's clock, and the program's own zero placed against the exec."""

    def __init__(self, path):
        if not os.path.exists(path):
            open(path, "a").close()
        self.path = path
        with open(path, "rb") as f:
            self.offset = len(f.read())
        self.lines = []  # (ms since the program's zero, stage, seen ns)
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.fd = _libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or _libc.inotify_add_watch(self.fd, path.encode(), IN_MODIFY) < 0:
            raise OSError(ctypes.get_errno(), "inotify on the boot log")
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        import select
        partial = b""
        while True:
            ready, _, _ = select.select([self.fd, self.stop_r], [], [])
            seen = time.monotonic_ns()
            if self.stop_r in ready:
                return
            os.read(self.fd, 4096)
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
            self.offset += len(data)
            partial += data
            *complete, partial = partial.split(b"\n")
            with self.lock:
                for line in complete:
                    ms, _, stage = line.decode(errors="replace").partition(",")
                    if ms.isdigit():
                        self.lines.append((int(ms), stage, seen))
                self.changed.notify_all()

    def wait_for(self, stage, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for line in self.lines:
                    if line[1] == stage:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError(f"no {stage} in the boot log within {timeout} s")
                self.changed.wait(left)

    def zero_ns(self):
        """The program's zero on the bench's clock: each line was seen a
        little after it was written, and its ms are rounded down, so the
        earliest of seen − ms is the closest."""
        with self.lock:
            return min(seen - ms * 1_000_000 for ms, _, seen in self.lines)

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join()
        for fd in (self.fd, self.stop_r, self.stop_w):
            os.close(fd)


def spawn_moments(pid, exec_ns):
    """When each process of the program started, in ms from the exec (the
    kernel keeps it in clock ticks since the boot, 10 ms): the web process's
    start is where the page's work can begin."""
    boot_offset_ns = time.clock_gettime_ns(time.CLOCK_BOOTTIME) - time.monotonic_ns()
    tick_ns = 1e9 / os.sysconf("SC_CLK_TCK")
    out = []
    for p in descendants(pid):
        if p == pid:
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                ticks = int(f.read().rsplit(")", 1)[1].split()[19])
        except (OSError, IndexError, ValueError):
            continue
        out.append(f"{process_name(p)} {(ticks * tick_ns - boot_offset_ns - exec_ns) / 1e6:.0f}")
    return ", ".join(out)


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return "?"


def program_pid(driver_pid, orvan):
    """The program the driver started, a child of the driver."""
    for pid in descendants(driver_pid):
        try:
            if os.readlink(f"/proc/{pid}/exe") == os.path.realpath(orvan):
                return pid
        except OSError:
            continue
    return None


# The start shows the folders of the first account and lists no folder: the
# user opens the inbox. Answers [the time of that click, the time of the
# first frame drawn after the thread list's rows appeared] (ms since the
# epoch, the page's clock).
OPEN_INBOX = """
const done = arguments[arguments.length - 1];
const inbox = () => [...document.querySelectorAll('.fp-folders .fp-label')]
    .find((label) => ['收件箱', 'INBOX'].includes(label.textContent.trim()));
const now = () => performance.timeOrigin + performance.now();
const waitFor = (test, then) => {
  if (test()) { then(); return; }
  const observer = new MutationObserver(() => {
    if (test()) { observer.disconnect(); then(); }
  });
  observer.observe(document, {childList: true, subtree: true});
};
waitFor(inbox, () => {
  const clicked = now();
  inbox().click();
  waitFor(() => document.querySelector('.tl-row'), () => requestAnimationFrame(
      () => requestAnimationFrame(() => done([clicked, now()]))));
});
"""


# The main page's own moments, ms since the epoch on the page's clock: its
# navigation's start, its document in, its module script run (the first
# render included: module scripts run before DOMContentLoaded) and its load
# event, which comes after the first layout of the document.
PAGE_MOMENTS = """
const done = arguments[arguments.length - 1];
const origin = performance.timeOrigin;
const nav = performance.getEntriesByType('navigation')[0];
const out = [['navigation', origin]];
if (nav)
  for (const [name, key] of [['document', 'responseEnd'], ['script_run', 'domContentLoadedEventStart'],
                             ['load_event', 'loadEventStart']])
    out.push([name, origin + nav[key]]);
done(out);
"""


# The inbox's two queries as the page makes them after the click, three
# times each from the page (the first warm run of each is kept): the first
# page of threads and their count. Answers {name: [ms, ...]}.
TIME_QUERIES = """
const done = arguments[arguments.length - 1];
const call = async (cmd, args) => {
  const answer = await window.__orvan.invoke(cmd, args);
  return typeof answer === 'string' ? JSON.parse(answer) : answer;
};
(async () => {
  const [account] = await call('list_accounts', {});
  const folders = await call('list_folders', {accountId: account.id});
  const inbox = folders.find((f) => f.remoteName === 'INBOX');
  const times = {list_threads: [], list_threads_count: []};
  for (let i = 0; i < 3; i++) {
    let t = performance.now();
    await call('list_threads', {accountId: account.id, folderId: inbox.id, offset: 0, limit: 50});
    times.list_threads.push(performance.now() - t);
    t = performance.now();
    await call('list_threads_count', {accountId: account.id, folderId: inbox.id});
    times.list_threads_count.push(performance.now() - t);
  }
  done(times);
})().catch((e) => done({error: String(e)}));
"""


def one_run(launcher, orvan, data, env, idle_wait=IDLE_WAIT_S):
    stamp = os.path.join(data, "..", "exec-stamp")
    watch = BootLogWatch(os.path.join(data, "boot-log.csv"))
    driver = Driver(env)
    pid = None
    try:
        session = driver.session(launcher, [stamp, orvan, "--automation", f"--data-dir={data}"])
        # The inbox's script may wait longer than the driver's standard 30 s
        # on a busy machine: a slow run is a figure, not a failure.
        session.call("POST", "/timeouts", {"script": 180_000})
        pid = program_pid(driver.process.pid, orvan)
        sampler = PeakSampler(pid)
        with open(stamp, encoding="utf-8") as f:
            exec_ns = int(f.read())
        # The user clicks a window that is shown; the time it takes to see
        # it shown is no part of either figure (the click is timed by the page).
        shown_ns = watch.wait_for("main_window_ready", 120)[2]
        session.window_with_url("/index.html")
        clicked, painted = session.execute_async(OPEN_INBOX)
        cpu_parts = tree_cpu_s(pid)
        moments = session.execute_async(PAGE_MOMENTS)
        epoch_offset_ns = time.time_ns() - time.monotonic_ns()
        spawned = spawn_moments(pid, exec_ns)
        zero_ns = watch.zero_ns()
        with watch.lock:
            stages = [(ms + (zero_ns - exec_ns) / 1e6, stage) for ms, stage, _ in watch.lines]
        time.sleep(idle_wait)
        procs = descendants(pid)
        hwm = sum(status_kb(p, "VmHWM") for p in procs)
        idle = sum(pss_kb(p) for p in procs)
        uss = sum(uss_kb(p) for p in procs)
        peak_kb = sampler.stop()
        cpu = sum(tree_cpu_s(pid).values())
        peak = max(peak_kb, idle)
        parts = {p: pss_kb(p) / 1024 for p in procs}
        names = {p: process_name(p) for p in procs}
        queries = session.execute_async(TIME_QUERIES)
        session.delete()
        window = (shown_ns - exec_ns) / 1e6
        page = " ".join(f"{name} {(ms * 1e6 - epoch_offset_ns - exec_ns) / 1e6:.0f}"
                        for name, ms in moments)
        return {"window": window, "click": painted - clicked, "list": window + painted - clicked,
                "cpu_list": sum(cpu_parts.values()), "exec_main": (zero_ns - exec_ns) / 1e6,
                "cpu_parts": ", ".join(f"{name} {s:.2f}" for name, s in cpu_parts.items()),
                "peak": peak / 1024, "hwm": hwm / 1024, "cpu": cpu,
                "idle": idle / 1024, "uss": uss / 1024, "processes": len(procs),
                "stages": " ".join(f"{stage} {ms:.0f}" for ms, stage in stages),
                "page": page, "spawned": spawned,
                "parts": ", ".join(f"{names[p]} {mb:.0f}" for p, mb in parts.items()),
                "queries": queries}
    finally:
        driver.close()
        watch.close()
        # The program stays in the tray once the driver has closed its
        # windows, and a driver ended at once may leave it running: the next
        # start would then only bring that one forward and end.
        if pid:
            end_program(pid)


def end_program(pid):
    def running():
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False
    for signal_number in (None, signal.SIGTERM, signal.SIGKILL):
        if signal_number and running():
            os.kill(pid, signal_number)
        deadline = time.monotonic() + 10
        while running() and time.monotonic() < deadline:
            time.sleep(0.1)
        if not running():
            return


def print_run(label, r):
    print(f"{label}: start→window {r['window']:.0f} ms, click→list {r['click']:.0f} ms, "
          f"start→list {r['list']:.0f} ms, cpu→list {r['cpu_list']:.2f} s, "
          f"exec→main {r['exec_main']:.0f} ms, peak {r['peak']:.0f} MB, idle {r['idle']:.0f} MB, "
          f"uss {r['uss']:.0f} MB, cpu {r['cpu']:.2f} s, hwm {r['hwm']:.0f} MB "
          f"({r['processes']} processes); load {os.getloadavg()[0]:.1f}", flush=True)
    print(f"    boot log (ms from the exec): {r['stages']}", flush=True)
    print(f"    main page (ms from the exec): {r['page']}; processes started (±10 ms): "
          f"{r['spawned']}", flush=True)
    print(f"    cpu→list s by process: {r['cpu_parts']}", flush=True)
    print(f"    idle PSS MB: {r['parts']}", flush=True)
    print(f"    inbox queries from the page (ms, 3 each): {r['queries']}", flush=True)


def print_medians(label, runs, messages, loads):
    med = {k: statistics.median(r[k] for r in runs)
           for k in ("window", "click", "list", "cpu_list", "exec_main", "peak", "idle", "uss",
                     "cpu", "hwm")}
    print(f"{label}, median of {len(runs)} ({messages} messages): "
          f"start→window {med['window']:.0f} ms, click→list {med['click']:.0f} ms, "
          f"start→list {med['list']:.0f} ms (goal ≤ 1000), "
          f"cpu→list {med['cpu_list']:.2f} s (goal ≤ 2.0), exec→main {med['exec_main']:.0f} ms, "
          f"peak {med['peak']:.0f} MB, idle {med['idle']:.0f} MB (goal ≤ 250 together), "
          f"uss {med['uss']:.0f} MB, cpu {med['cpu']:.2f} s, hwm {med['hwm']:.0f} MB; "
          f"load {min(loads):.1f}–{max(loads):.1f} (goals at ≤ 2)", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--messages", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sets", type=int, default=1, help="sets of runs over the one store")
    parser.add_argument("--services", required=True, help="the services' endpoints.env")
    parser.add_argument("--program", action="append",
                        help="a program to start (default: the build's); several take turns")
    parser.add_argument("--alternate", action="store_true",
                        help="the programs take turns run by run instead of set by set")
    parser.add_argument("--idle-wait", type=float, default=IDLE_WAIT_S,
                        help="seconds from the list to the idle memory figure")
    options = parser.parse_args()
    programs = options.program or [os.path.join(options.build, "app", "orvan")]
    launcher = os.path.join(options.build, "bench", "start_exec_stamp")
    env = read_endpoints(options.services)
    folder = tempfile.mkdtemp(prefix="orvan-start-bench-")
    try:
        store = Store(options.build, env, folder, options.messages)
        program_env = dict(os.environ, GDK_BACKEND="x11")
        # The web views paint on the CPU, as the program has them paint
        # where there is no GPU; under the driver it would keep the
        # compositor (Mesa's software GL), which no user of this machine
        # runs and which costs its own memory and time.
        program_env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        # A first start makes the web view's own folders, as the user's
        # first start did long ago; the runs are starts of an installed
        # program.
        one_run(launcher, programs[0], store.data, program_env, options.idle_wait)
        if options.alternate:
            for set_number in range(1, options.sets + 1):
                runs = {p: [] for p in programs}
                loads = []
                for i in range(options.runs):
                    for n, orvan in enumerate(programs):
                        r = one_run(launcher, orvan, store.data, program_env, options.idle_wait)
                        runs[orvan].append(r)
                        loads.append(os.getloadavg()[0])
                        print_run(f"set {set_number} run {i + 1} program {n + 1}", r)
                for n, orvan in enumerate(programs):
                    print_medians(f"set {set_number} program {n + 1} ({orvan})", runs[orvan],
                                  options.messages, loads)
            return
        for set_number in range(1, options.sets * len(programs) + 1):
            orvan = programs[(set_number - 1) % len(programs)]
            print(f"set {set_number}: {orvan}", flush=True)
            runs, loads = [], []
            for i in range(options.runs):
                r = one_run(launcher, orvan, store.data, program_env, options.idle_wait)
                runs.append(r)
                loads.append(os.getloadavg()[0])
                print_run(f"set {set_number} run {i + 1}", r)
            print_medians(f"set {set_number}", runs, options.messages, loads)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
