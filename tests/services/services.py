#!/usr/bin/python3
"""Starts and stops the loopback test servers used by the integration tests.

    services.py --state DIR start NAME
    services.py --state DIR stop NAME

NAME is one of: certs, dovecot, smtp, http_proxy, socks_proxy, update_server.

Each server runs from its own temporary folder on 127.0.0.1 with free ports.
What a test needs to reach it is written as KEY=VALUE lines into
DIR/endpoints.env (one fragment per server under DIR/endpoints.d, merged under a
lock so fixtures may start in parallel). The PID and folder of each running
server are kept in DIR/state/NAME.json; "stop" ends exactly that process group
and removes the folder. A server that does not come up within the wait bound
fails its start with its log printed; nothing here waits without a bound.
"""

import argparse
import fcntl
import grp
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
START_TIMEOUT_S = 20.0
STOP_TIMEOUT_S = 10.0
START_ATTEMPTS = 3  # a free port can be taken between choosing and binding it

LOOPBACK = "127.0.0.1"
ORDER = ["certs", "dovecot", "smtp", "http_proxy", "socks_proxy", "update_server"]

# Fixed users are for checks that change nothing; anything that writes to a
# mailbox leases a pool user (see tests/support/test_env.hpp) so that test
# binaries running in parallel never share one.
IMAP_USERS = {"alice": "alice-pw-1", "bob": "bob-pw-2"}
POOL_USERS = ["user%02d" % i for i in range(1, 21)]
POOL_PASSWORD = "pool-pw-3"
# Every user also logs in with an address of this domain ("user01@orvan.test"
# is user01), as a program that takes the login from an e-mail address does.
MAIL_DOMAIN = "orvan.test"
SMTP_USER, SMTP_PASSWORD = "sender", "sender-pw-4"
SMTP_SIZE_LIMIT = 4 * 1024 * 1024
HTTP_PROXY_USER, HTTP_PROXY_PASSWORD = "hpuser", "hp-pw-5"
SOCKS_USER, SOCKS_PASSWORD = "souser", "so-pw-6"
SPECIAL_USE = [("Sent", "\\Sent"), ("Drafts", "\\Drafts"), ("Trash", "\\Trash"),
               ("Junk", "\\Junk"), ("Archive", "\\Archive")]
MAIL_UID = 65534  # nobody: the mail processes run as this user when we are root
# Extra implicit-TLS listeners, each on its own loopback address, whose
# logged-in sessions announce a reduced capability list: how clients behave
# against servers without MOVE, or without MOVE and UIDPLUS. Dovecot still
# accepts those commands; only what it announces differs.
REDUCED_CAPABILITIES = [
    ("NOMOVE", "127.0.0.2",
     "IMAP4rev1 LITERAL+ SASL-IR ID ENABLE IDLE SPECIAL-USE NAMESPACE UIDPLUS CHILDREN"),
    ("NOUIDPLUS", "127.0.0.3",
     "IMAP4rev1 LITERAL+ SASL-IR ID ENABLE IDLE SPECIAL-USE NAMESPACE CHILDREN"),
]


class Failure(Exception):
    pass


def say(msg):
    print("services: " + msg, flush=True)


def need_program(path, package):
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise Failure("%s is missing: install the package %s (run ./scripts/setup)" % (path, package))


def free_ports(count):
    """Ports the kernel hands out for port 0; all held open together so they differ."""
    socks = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((LOOPBACK, 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def write_file(path, text, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def tail(path, lines=60):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return "(no log at %s)" % path
    text = data.decode("utf-8", "replace").splitlines()
    return "\n".join(text[-lines:]) if text else "(log %s is empty)" % path


# ---------------------------------------------------------------- state files

class State:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.frag_dir = os.path.join(self.root, "endpoints.d")
        self.state_dir = os.path.join(self.root, "state")
        os.makedirs(self.frag_dir, exist_ok=True)
        os.makedirs(self.state_dir, exist_ok=True)

    def _locked(self):
        f = open(os.path.join(self.root, "endpoints.lock"), "a")
        fcntl.flock(f, fcntl.LOCK_EX)
        return f

    def _merge(self):
        # Caller holds the lock. Rename keeps readers from seeing a half file.
        out = []
        for name in ORDER:
            p = os.path.join(self.frag_dir, name + ".env")
            if os.path.exists(p):
                with open(p) as f:
                    out.append(f.read())
        target = os.path.join(self.root, "endpoints.env")
        tmp = target + ".tmp"
        write_file(tmp, "".join(out), 0o644)
        os.rename(tmp, target)

    def publish(self, name, keys):
        lock = self._locked()
        try:
            lines = "".join("%s=%s\n" % (k, v) for k, v in keys.items())
            write_file(os.path.join(self.frag_dir, name + ".env"), "# %s\n%s" % (name, lines), 0o644)
            self._merge()
        finally:
            lock.close()

    def withdraw(self, name):
        lock = self._locked()
        try:
            p = os.path.join(self.frag_dir, name + ".env")
            if os.path.exists(p):
                os.unlink(p)
            self._merge()
        finally:
            lock.close()

    def read_keys(self, name):
        p = os.path.join(self.frag_dir, name + ".env")
        keys = {}
        if os.path.exists(p):
            with open(p) as f:
                for line in f:
                    line = line.rstrip("\n")
                    if line and not line.startswith("#") and "=" in line:
                        k, v = line.split("=", 1)
                        keys[k] = v
        return keys

    def record(self, name, info):
        write_file(os.path.join(self.state_dir, name + ".json"), json.dumps(info), 0o644)

    def recorded(self, name):
        p = os.path.join(self.state_dir, name + ".json")
        try:
            with open(p) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def forget(self, name):
        p = os.path.join(self.state_dir, name + ".json")
        if os.path.exists(p):
            os.unlink(p)


# ------------------------------------------------------------ process control

def process_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0] != "Z"
    except OSError:
        return False


def start_time(pid):
    """Start time in clock ticks: with the PID it names one process for good."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def stop_recorded(state, name):
    """Stops the process group recorded for NAME (if it is still ours) and removes its folder."""
    info = state.recorded(name)
    if info is None:
        return
    pid = info.get("pid")
    root = info.get("root")
    # The PID may have been reused since: only signal it when it is still the
    # process we started.
    if pid and start_time(pid) != info.get("start_time"):
        pid = None
    if pid and process_alive(pid):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + STOP_TIMEOUT_S
        while process_alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if process_alive(pid):
            say("%s (pid %d) did not stop on SIGTERM within %.0f s; killing it" % (name, pid, STOP_TIMEOUT_S))
    if pid:
        # Children (Dovecot's login and mail processes) share the group.
        try:
            os.killpg(pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        reap(pid)
    if root and os.path.isdir(root) and os.path.basename(root).startswith("orvan-"):
        shutil.rmtree(root, ignore_errors=True)
    state.forget(name)


def reap(pid):
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


def spawn(args, root, log_name):
    log_path = os.path.join(root, log_name)
    log = open(log_path, "ab")
    try:
        # Own session, stdio to a file: CTest waits for the test's output pipes
        # to close, so the server must not inherit them.
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True, close_fds=True, cwd=root)
    except OSError as e:
        raise Failure("cannot run %s: %s" % (args[0], e))
    finally:
        log.close()
    return proc, log_path


def port_open(port):
    try:
        with socket.create_connection((LOOPBACK, port), timeout=1.0):
            return True
    except OSError:
        return False


def read_greeting(port, prefix, timeout):
    try:
        with socket.create_connection((LOOPBACK, port), timeout=timeout) as s:
            s.settimeout(timeout)
            data = b""
            while b"\n" not in data:
                chunk = s.recv(512)
                if not chunk:
                    break
                data += chunk
            return data.startswith(prefix)
    except OSError:
        return False


def wait_ready(proc, ports, greeting=None):
    """Waits, bounded, until every port accepts and (if given) the greeting arrives."""
    deadline = time.monotonic() + START_TIMEOUT_S
    pending = list(ports)
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return "exited with status %d" % proc.returncode
        pending = [p for p in pending if not port_open(p)]
        if not pending:
            if greeting is None:
                return None
            port, prefix = greeting
            if read_greeting(port, prefix, max(0.5, deadline - time.monotonic())):
                return None
        time.sleep(0.05)
    return "not ready after %.0f s (ports still closed: %s)" % (START_TIMEOUT_S, pending or "none; no greeting")


def start_with_retries(state, name, make_root, launch):
    """Runs LAUNCH(root) in a fresh folder until the server is up; LAUNCH picks new ports each time."""
    for attempt in range(1, START_ATTEMPTS + 1):
        root = make_root()
        try:
            proc, ready_args, logs, keys = launch(root)
        except Failure:
            shutil.rmtree(root, ignore_errors=True)
            raise
        state.record(name, {"pid": proc.pid, "start_time": start_time(proc.pid), "root": root})
        problem = wait_ready(proc, *ready_args)
        if problem is None:
            state.publish(name, keys)
            say("%s is up (pid %d, folder %s)" % (name, proc.pid, root))
            for k, v in keys.items():
                if "PASSWORD" not in k:
                    say("  %s=%s" % (k, v))
            return
        report = "\n".join("---- %s ----\n%s" % (l, tail(l)) for l in logs)
        say("%s %s (attempt %d of %d)\n%s" % (name, problem, attempt, START_ATTEMPTS, report))
        stop_recorded(state, name)
        reap(proc.pid)
        # Only a port taken in the meantime is worth another try.
        if "in use" not in report:
            break
    raise Failure("%s did not come up; see the logs above" % name)


def make_temp_root(name, mode=0o700):
    root = tempfile.mkdtemp(prefix="orvan-%s-" % name)
    os.chmod(root, mode)
    return root


# ----------------------------------------------------------------------- certs

def start_certs(state):
    need_program("/usr/bin/openssl", "openssl")
    stop_recorded(state, "certs")
    root = make_temp_root("certs", 0o755)

    def run(*args):
        r = subprocess.run(["/usr/bin/openssl"] + list(args), cwd=root, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=START_TIMEOUT_S)
        if r.returncode != 0:
            raise Failure("openssl %s failed:\n%s" % (args[0], (r.stdout + r.stderr).decode("utf-8", "replace")))

    try:
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run("req", "-x509", "-new", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
            "-subj", "/CN=Orvan Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-addext", "subjectKeyIdentifier=hash")
        write_file(os.path.join(root, "server.ext"),
                   "basicConstraints=critical,CA:FALSE\n"
                   "keyUsage=critical,digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\n"
                   "subjectAltName=DNS:localhost,IP:127.0.0.1%s\n"
                   % "".join(",IP:" + host for _, host, _ in REDUCED_CAPABILITIES) +
                   "subjectKeyIdentifier=hash\n"
                   "authorityKeyIdentifier=keyid\n")
        run("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
        run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
            str(int.from_bytes(os.urandom(8), "big")), "-days", "30", "-extfile", "server.ext",
            "-out", "server.pem")
        for f in ("ca.key", "server.key"):
            os.chmod(os.path.join(root, f), 0o600)
        for f in ("ca.pem", "server.pem"):
            os.chmod(os.path.join(root, f), 0o644)
    except (Failure, subprocess.TimeoutExpired):
        shutil.rmtree(root, ignore_errors=True)
        raise
    # No process: the folder alone is recorded, so stop removes it.
    state.record("certs", {"pid": None, "root": root})
    keys = {
        "ORVAN_TEST_CA": os.path.join(root, "ca.pem"),
        "ORVAN_TEST_CERT": os.path.join(root, "server.pem"),
        "ORVAN_TEST_KEY": os.path.join(root, "server.key"),
    }
    state.publish("certs", keys)
    say("certs are ready in %s" % root)


def certs_from(state):
    keys = state.read_keys("certs")
    if not all(os.path.exists(keys.get(k, "")) for k in ("ORVAN_TEST_CA", "ORVAN_TEST_CERT", "ORVAN_TEST_KEY")):
        raise Failure("the test certificates are missing: the 'certs' fixture must run first")
    return keys


# --------------------------------------------------------------------- dovecot

DOVECOT_CONF = """\
# Generated for the tests; a private instance on loopback.
protocols = imap
listen = {host}
base_dir = {root}/run
state_dir = {root}/state
instance_name = {tag}
log_path = {root}/dovecot.log
info_log_path = {root}/dovecot.log
{identity}
ssl = yes
ssl_cert = <{cert}
ssl_key = <{key}
ssl_min_protocol = TLSv1.2
auth_mechanisms = plain login
auth_username_format = %Ln
disable_plaintext_auth = no
auth_failure_delay = 0
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {root}/users
}}
userdb {{
  driver = passwd-file
  args = username_format=%u {root}/users
}}
first_valid_uid = {uid}
first_valid_gid = {gid}
mail_location = maildir:~/Maildir:LAYOUT=fs:INBOX=~/Maildir/INBOX
namespace inbox {{
  inbox = yes
  separator = /
  prefix =
{mailboxes}
}}
protocol imap {{
  mail_max_userip_connections = 500
}}
service imap-login {{
  inet_listener imap {{
    address = {host}
    port = {imap_port}
  }}
  inet_listener imaps {{
    address = {host}
    port = {imaps_port}
    ssl = yes
  }}
{reduced_listeners}{login_extra}
}}
service imap {{
  process_limit = 512
}}
# Every test connects from 127.0.0.1, so the per-address delay after a failed
# login would slow down all tests once one of them tries a wrong password.
# Without access to this socket the auth process turns the penalty off.
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
{reduced_filters}"""


def start_dovecot(state):
    need_program("/usr/sbin/dovecot", "dovecot-imapd")
    need_program("/usr/bin/doveadm", "dovecot-core")
    certs = certs_from(state)
    stop_recorded(state, "dovecot")
    am_root = os.geteuid() == 0
    if am_root:
        uid = gid = MAIL_UID
        try:
            dovecot_gid = pwd.getpwnam("dovecot").pw_gid
            pwd.getpwnam("dovenull")
        except KeyError:
            raise Failure("the system users dovecot and dovenull are missing: reinstall dovecot-core")
        identity = ""
        login_extra = ""
    else:
        # Without root Dovecot cannot switch users: everything runs as us.
        uid, gid = os.getuid(), os.getgid()
        me = pwd.getpwuid(uid).pw_name
        dovecot_gid = None
        group = grp.getgrgid(gid).gr_name
        identity = "default_internal_user = %s\ndefault_login_user = %s\n" % (me, me)
        # These sockets default to group dovecot, which we may not chown to.
        for service, listener in (("stats", "stats-writer"), ("imap-hibernate", "imap-hibernate"),
                                  ("dict", "dict"), ("dict-async", "dict-async")):
            identity += "service %s {\n  unix_listener %s {\n    group = %s\n  }\n}\n" % (
                service, listener, group)
        identity += "service anvil {\n  chroot =\n}\n"
        login_extra = "  chroot =\n"

    def launch(root):
        imap_port, imaps_port, *reduced_ports = free_ports(2 + len(REDUCED_CAPABILITIES))
        reduced = [(tag, host, caps, port)
                   for (tag, host, caps), port in zip(REDUCED_CAPABILITIES, reduced_ports)]
        reduced_listeners = "".join(
            "  inet_listener imaps_%s {\n    address = %s\n    port = %d\n    ssl = yes\n  }\n"
            % (tag.lower(), host, port) for tag, host, _, port in reduced)
        reduced_filters = "".join(
            "local %s {\n  protocol imap {\n    imap_capability = %s\n  }\n}\n" % (host, caps)
            for _, host, caps, _ in reduced)
        for d in ("run", "state", "home", "leases"):
            os.makedirs(os.path.join(root, d))
        os.chmod(os.path.join(root, "leases"), 0o777)
        users = dict(IMAP_USERS)
        users.update({u: POOL_PASSWORD for u in POOL_USERS})
        lines = []
        for name, password in users.items():
            home = os.path.join(root, "home", name)
            os.makedirs(home)
            if am_root:
                os.chown(home, uid, gid)
            os.chmod(home, 0o700)
            lines.append("%s:{PLAIN}%s:%d:%d::%s\n" % (name, password, uid, gid, home))
        users_file = os.path.join(root, "users")
        write_file(users_file, "".join(lines), 0o640)
        if dovecot_gid is not None:
            os.chown(users_file, 0, dovecot_gid)
        mailboxes = "".join("  mailbox %s {\n    special_use = %s\n    auto = subscribe\n  }\n" % mb
                            for mb in SPECIAL_USE)
        conf = os.path.join(root, "dovecot.conf")
        write_file(conf, DOVECOT_CONF.format(
            host=LOOPBACK, root=root, tag=os.path.basename(root), identity=identity,
            cert=certs["ORVAN_TEST_CERT"], key=certs["ORVAN_TEST_KEY"], uid=min(uid, 500),
            gid=min(gid, 1), mailboxes=mailboxes, imap_port=imap_port,
            imaps_port=imaps_port, login_extra=login_extra, reduced_listeners=reduced_listeners,
            reduced_filters=reduced_filters), 0o644)
        doveadm = os.path.join(root, "doveadm")
        write_file(doveadm, '#!/bin/sh\nexec /usr/bin/doveadm -c "%s" "$@"\n' % conf, 0o755)
        log = os.path.join(root, "dovecot.log")
        proc, out = spawn(["/usr/sbin/dovecot", "-F", "-c", conf], root, "dovecot.out")
        keys = {
            "IMAP_HOST": LOOPBACK,
            "IMAPS_PORT": imaps_port,
            "IMAP_PORT": imap_port,
            "IMAP_USER": "alice",
            "IMAP_PASSWORD": IMAP_USERS["alice"],
            "IMAP_USER2": "bob",
            "IMAP_PASSWORD2": IMAP_USERS["bob"],
            "IMAP_POOL_USERS": ",".join(POOL_USERS),
            "IMAP_POOL_PASSWORD": POOL_PASSWORD,
            "MAIL_DOMAIN": MAIL_DOMAIN,
            "IMAP_LEASE_DIR": os.path.join(root, "leases"),
            "DOVECOT_ROOT": root,
            "DOVECOT_HOMES": os.path.join(root, "home"),
            "DOVECOT_CONFIG": conf,
            "DOVECOT_USERS_FILE": users_file,
            "DOVEADM": doveadm,
        }
        for tag, host, _, port in reduced:
            keys["IMAP_%s_HOST" % tag] = host
            keys["IMAPS_%s_PORT" % tag] = port
        return proc, ([imap_port, imaps_port], (imap_port, b"* OK")), [out, log], keys

    start_with_retries(state, "dovecot", lambda: make_temp_root("dovecot", 0o755), launch)


# ------------------------------------------------------------------------ smtp

def start_smtp(state):
    certs = certs_from(state)
    try:
        subprocess.run([PYTHON, "-c", "import aiosmtpd"], check=True, capture_output=True, timeout=START_TIMEOUT_S)
    except (OSError, subprocess.CalledProcessError, subprocess.TimeoutExpired):
        raise Failure("%s cannot import aiosmtpd: install the package python3-aiosmtpd (run ./scripts/setup)" % PYTHON)
    stop_recorded(state, "smtp")

    def launch(root):
        starttls_port, tls_port, plain_port = free_ports(3)
        maildir = os.path.join(root, "messages")
        os.makedirs(maildir)
        os.chmod(maildir, 0o755)
        users = {SMTP_USER: SMTP_PASSWORD}
        users.update(IMAP_USERS)
        users.update({u: POOL_PASSWORD for u in POOL_USERS})
        users.update({"%s@%s" % (u, MAIL_DOMAIN): p for u, p in list(users.items())})
        config = {
            "host": LOOPBACK,
            "starttls_port": starttls_port,
            "tls_port": tls_port,
            "plain_port": plain_port,
            "cert": certs["ORVAN_TEST_CERT"],
            "key": certs["ORVAN_TEST_KEY"],
            "users": users,
            "size_limit": SMTP_SIZE_LIMIT,
            "maildir": maildir,
        }
        conf = os.path.join(root, "smtp.json")
        write_file(conf, json.dumps(config), 0o600)
        proc, out = spawn([PYTHON, os.path.join(HERE, "smtp_server.py"), conf], root, "smtp.log")
        keys = {
            "SMTP_HOST": LOOPBACK,
            "SMTPS_PORT": tls_port,
            "SMTP_STARTTLS_PORT": starttls_port,
            "SMTP_PLAIN_PORT": plain_port,
            "SMTP_USER": SMTP_USER,
            "SMTP_PASSWORD": SMTP_PASSWORD,
            "SMTP_SIZE_LIMIT": SMTP_SIZE_LIMIT,
            "SMTP_MAILDIR": maildir,
        }
        return proc, ([starttls_port, tls_port, plain_port], (plain_port, b"220")), [out], keys

    start_with_retries(state, "smtp", lambda: make_temp_root("smtp", 0o755), launch)


# ---------------------------------------------------------------- http proxy

TINYPROXY_CONF = """\
Port {port}
Listen {host}
Allow {host}
Timeout 60
MaxClients 200
LogLevel Info
LogFile "{root}/tinyproxy.log"
{identity}BasicAuth {user} {password}
DisableViaHeader Yes
"""


def start_http_proxy(state):
    need_program("/usr/bin/tinyproxy", "tinyproxy")
    stop_recorded(state, "http_proxy")
    # No ConnectPort line: CONNECT may reach any port, so the proxy does not
    # have to know the other servers' ports.
    identity = "User nobody\nGroup nogroup\n" if os.geteuid() == 0 else ""

    def launch(root):
        (port,) = free_ports(1)
        log = os.path.join(root, "tinyproxy.log")
        write_file(log, "", 0o666)
        conf = os.path.join(root, "tinyproxy.conf")
        write_file(conf, TINYPROXY_CONF.format(port=port, host=LOOPBACK, root=root, identity=identity,
                                               user=HTTP_PROXY_USER, password=HTTP_PROXY_PASSWORD), 0o644)
        proc, out = spawn(["/usr/bin/tinyproxy", "-d", "-c", conf], root, "tinyproxy.out")
        keys = {
            "HTTP_PROXY_HOST": LOOPBACK,
            "HTTP_PROXY_PORT": port,
            "HTTP_PROXY_USER": HTTP_PROXY_USER,
            "HTTP_PROXY_PASSWORD": HTTP_PROXY_PASSWORD,
        }
        return proc, ([port],), [out, log], keys

    start_with_retries(state, "http_proxy", lambda: make_temp_root("http_proxy", 0o755), launch)


# --------------------------------------------------------------- socks proxy

def start_socks_proxy(state):
    need_program("/usr/bin/microsocks", "microsocks")
    stop_recorded(state, "socks_proxy")

    def launch(root):
        (port,) = free_ports(1)
        proc, out = spawn(["/usr/bin/microsocks", "-i", LOOPBACK, "-p", str(port), "-u", SOCKS_USER,
                           "-P", SOCKS_PASSWORD, "-b", LOOPBACK], root, "microsocks.log")
        keys = {
            "SOCKS_HOST": LOOPBACK,
            "SOCKS_PORT": port,
            "SOCKS_USER": SOCKS_USER,
            "SOCKS_PASSWORD": SOCKS_PASSWORD,
        }
        return proc, ([port],), [out], keys

    start_with_retries(state, "socks_proxy", lambda: make_temp_root("socks_proxy", 0o755), launch)


# --------------------------------------------------------------- update server

def start_update_server(state):
    certs = certs_from(state)
    stop_recorded(state, "update_server")

    def launch(root):
        port, stall_port = free_ports(2)
        files = os.path.join(root, "files")
        os.makedirs(files)
        # Tests of any user write their manifests and packages here.
        os.chmod(files, 0o1777)
        proc, out = spawn([PYTHON, os.path.join(HERE, "update_server.py"), "--root", files,
                           "--cert", certs["ORVAN_TEST_CERT"], "--key", certs["ORVAN_TEST_KEY"],
                           "--port", str(port), "--stall-port", str(stall_port)],
                          root, "update_server.log")
        keys = {
            "UPDATE_HOST": LOOPBACK,
            "UPDATE_PORT": port,
            "UPDATE_STALL_PORT": stall_port,
            "UPDATE_ROOT": files,
        }
        return proc, ([port, stall_port],), [out], keys

    start_with_retries(state, "update_server", lambda: make_temp_root("update_server", 0o755), launch)


STARTERS = {
    "certs": start_certs,
    "dovecot": start_dovecot,
    "smtp": start_smtp,
    "http_proxy": start_http_proxy,
    "socks_proxy": start_socks_proxy,
    "update_server": start_update_server,
}


def main():
    ap = argparse.ArgumentParser(description="Start or stop a loopback test server.")
    ap.add_argument("--state", required=True, help="folder for endpoints.env and PID records")
    ap.add_argument("action", choices=["start", "stop"])
    ap.add_argument("name", choices=ORDER)
    args = ap.parse_args()
    state = State(args.state)
    try:
        if args.action == "start":
            STARTERS[args.name](state)
        else:
            state.withdraw(args.name)
            stop_recorded(state, args.name)
            say("%s stopped" % args.name)
    except Failure as e:
        say("FAILED: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
