#!/usr/bin/python3
"""A first fetch of many messages in the real program, as the user starts it
from the main window: how many deliveries of "sync-event" reach the main
page (each one JavaScript call of the program to the web process, and a task
of the page), and the processor time of the web processes and of the
program while the fetch runs.

    first_sync_bench.py <build folder> --services ENDPOINTS [--messages N] [--folders N]
                        [--runs N] [--program PATH ...]

The build folder holds a release build with the tests (the program with its
automation switch, orvan-call): `BENCH=first_sync_bench.py bench/start/run.sh
[build folder] [options]` builds it, starts the test servers and runs this
under a display, a session bus and a keyring. A pool user of the test
Dovecot, leased for the bench, gets N small messages spread over its inbox
and more folders, written into its Maildir (the fetch does not change them,
so every run fetches the same; a first fetch takes at most 500 messages of a
folder). Each run
makes a new data folder with the account (orvan-call add_account, no fetch),
starts the program through WebKitWebDriver, and clicks the account's fetch
button in the title bar; it ends when the button is enabled again and the
status bar says the fetch is done. Each run prints:

  deliveries   "sync-event" deliveries the main page got: counted by a
               listener on the page's document, where the page shim
               dispatches each delivery. The fetch-progress window's page
               gets as many while it is open
  web cpu s    processor time (user and system) of the web processes from
               the click to the end of the fetch
  app cpu s    the same of the program itself
  wall s       the click to the end, on the page's clock

With several --program options the runs take the programs in turn (A, B, A,
B, ...), so that two builds are compared at the same load; the machine's
load is printed with each run.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from start_bench import descendants, eml, end_program, process_name, program_pid  # noqa: E402
from test_services import lease_pool_user, read_endpoints  # noqa: E402
from webdriver import Driver  # noqa: E402


# Counts the deliveries of "sync-event" to the page: the shim dispatches one
# "orvan:event" on the document for each, which a listener of the page's
# own world hears too.
COUNT_DELIVERIES = """
window.__benchDeliveries = 0;
document.addEventListener('orvan:event', (e) => {
  if (e.detail && e.detail.event === 'sync-event') window.__benchDeliveries++;
});
return true;
"""

# Clicks the account's fetch button and answers, once the fetch is over,
# [ms from the click to the end, the status text].
FETCH = """
const done = arguments[arguments.length - 1];
const button = document.querySelector('.account-btn');
const status = () => document.querySelector('.status-bar .sb-status')?.textContent ?? '';
const started = performance.now();
let began = false;
const check = () => {
  if (button.disabled) { began = true; return false; }
  return began && status().includes('完成');
};
const observer = new MutationObserver(() => {
  if (check()) { observer.disconnect(); done([performance.now() - started, status()]); }
});
observer.observe(document, {childList: true, subtree: true, attributes: true, characterData: true});
button.click();
"""


def cpu_s(pids):
    """Processor seconds of these processes, by web process or not."""
    web = app = 0.0
    tick = os.sysconf("SC_CLK_TCK")
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks = int(fields[11]) + int(fields[12])
        if process_name(p).startswith("WebKitWebProces"):
            web += ticks / tick
        else:
            app += ticks / tick
    return web, app


def fill_mailbox(env, messages, folders):
    """A pool user of our own with N messages spread over the inbox and
    folders-1 more folders, written as Maildir files owned as the server's
    own: (user, the lease's descriptor). A first fetch takes at most 500
    messages of a folder: 20,000 need 40 folders."""
    user, lease = lease_pool_user(env)
    home = os.path.join(env["DOVECOT_HOMES"], user)
    owner = os.stat(home)
    # The test server keeps each folder in a directory of its own, the
    # inbox's too.
    names = ["INBOX"] + [f"Box{i:02d}" for i in range(1, folders)]
    for name in names:
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(home, "Maildir", name, sub))
    rng = random.Random(20261218)
    for n in range(messages):
        cur = os.path.join(home, "Maildir", names[n % folders], "cur")
        with open(os.path.join(cur, f"{1766000000 + n}.M{n}P1.bench:2,"), "wb") as f:
            f.write(eml(n, rng))
    for parent, dirs, files in os.walk(os.path.join(home, "Maildir")):
        for name in [parent, *(os.path.join(parent, f) for f in dirs + files)]:
            os.chown(name, owner.st_uid, owner.st_gid)
    return user, lease


def make_data(build, env, user, folder):
    data = os.path.join(folder, "data")
    call = os.path.join(build, "tests", "tools", "orvan-call")
    done = subprocess.run(
        [call, "--data-dir", data, "--trust-ca", env["ORVAN_TEST_CA"], "add_account",
         json.dumps({"cfg": {
             "provider": "imap", "authType": "password", "email": user, "displayName": "Bench",
             "color": None, "imapHost": env["IMAP_HOST"], "imapPort": int(env["IMAPS_PORT"]),
             "imapSecurity": "tls", "smtpHost": env["SMTP_HOST"],
             "smtpPort": int(env["SMTPS_PORT"]), "smtpSecurity": "tls",
             "syncWindowDays": 3650},
             "secret": env["IMAP_POOL_PASSWORD"]})], capture_output=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError(f"orvan-call add_account: {done.stderr.decode(errors='replace')}")
    return data


def one_run(build, env, user, orvan):
    folder = tempfile.mkdtemp(prefix="orvan-first-sync-")
    data = make_data(build, env, user, folder)
    program_env = dict(os.environ, GDK_BACKEND="x11", WEBKIT_DISABLE_COMPOSITING_MODE="1")
    driver = Driver(program_env)
    try:
        session = driver.session(orvan, ["--automation", f"--data-dir={data}",
                                         f"--trust-ca={env['ORVAN_TEST_CA']}"])
        session.call("POST", "/timeouts", {"script": 900_000})
        session.window_with_url("/index.html")
        session.find(".account-btn", timeout=120)
        session.execute(COUNT_DELIVERIES)
        pid = program_pid(driver.process.pid, orvan)
        before = cpu_s(descendants(pid))
        load = os.getloadavg()[0]
        wall_ms, status = session.call("POST", "/execute/async", {"script": FETCH, "args": []},
                                       timeout=900)
        after = cpu_s(descendants(pid))
        deliveries = session.execute("return window.__benchDeliveries;")
        session.delete()
        # The program stays in the tray once its windows are closed: the next
        # run must not find it running (it would hand over to it and end).
        end_program(pid)
        return {"deliveries": deliveries, "web": after[0] - before[0], "app": after[1] - before[1],
                "wall": wall_ms / 1000, "status": status, "load": load}
    finally:
        driver.close()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--services", required=True)
    parser.add_argument("--messages", type=int, default=2000)
    parser.add_argument("--folders", type=int, default=4)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--program", action="append")
    args = parser.parse_args()
    env = read_endpoints(args.services)
    programs = args.program or [os.path.join(args.build, "app", "orvan")]
    user, lease = fill_mailbox(env, args.messages, args.folders)
    print(f"mailbox: {args.messages} messages in {args.folders} folders", flush=True)
    results = {p: [] for p in programs}
    for run in range(args.runs):
        for orvan in programs:
            r = one_run(args.build, env, user, orvan)
            results[orvan].append(r)
            print(f"{orvan}: run {run + 1}: deliveries {r['deliveries']}  web cpu {r['web']:.2f} s  "
                  f"app cpu {r['app']:.2f} s  wall {r['wall']:.1f} s  load {r['load']:.1f}  "
                  f"[{r['status']}]", flush=True)
    for orvan, rs in results.items():
        med = lambda k: statistics.median(r[k] for r in rs)  # noqa: E731
        print(f"{orvan}: median of {len(rs)}: deliveries {med('deliveries'):.0f}  "
              f"web cpu {med('web'):.2f} s  app cpu {med('app'):.2f} s  wall {med('wall'):.1f} s",
              flush=True)
    print(f"load: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    os.close(lease)


if __name__ == "__main__":
    main()
