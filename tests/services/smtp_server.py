#!/usr/bin/python3
"""SMTP test server: STARTTLS, implicit TLS and plain listeners, AUTH PLAIN and
LOGIN, a SIZE limit, and every accepted message captured to a file.

    smtp_server.py CONFIG.json

Each accepted message becomes two files in the capture folder: NNNNNN.json
with the envelope (written first) and NNNNNN.eml with the message bytes exactly
as received after dot-unstuffing. Both are in place before the server answers
250, so a client that saw 250 finds its message at once. Runs until SIGTERM.
"""

import asyncio
import itertools
import json
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Capture:
    def __init__(self, folder, kind):
        self.folder = folder
        self.kind = kind

    async def handle_DATA(self, server, session, envelope):
        n = next(COUNTER)
        stem = os.path.join(self.folder, "%06d" % n)
        auth_user = None
        if isinstance(session.auth_data, LoginPassword):
            auth_user = session.auth_data.login.decode("utf-8", "replace")
        meta = {
            "listener": self.kind,
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "mail_options": list(envelope.mail_options),
            "rcpt_options": list(envelope.rcpt_options),
            "auth_user": auth_user,
            "size": len(envelope.content),
        }
        write_atomically(stem + ".json", json.dumps(meta, ensure_ascii=False).encode("utf-8"))
        write_atomically(stem + ".eml", envelope.content)
        return "250 OK captured %06d" % n


def write_atomically(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.chmod(tmp, 0o644)
    os.rename(tmp, path)


# One sequence across the listeners; handle_DATA runs on the one event loop.
COUNTER = itertools.count(1)


def make_authenticator(users):
    def authenticate(server, session, envelope, mechanism, auth_data):
        if mechanism not in ("PLAIN", "LOGIN") or not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        login = auth_data.login.decode("utf-8", "replace")
        password = auth_data.password.decode("utf-8", "replace")
        if users.get(login) == password:
            return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False)

    return authenticate


def main():
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cfg["cert"], cfg["key"])
    authenticator = make_authenticator(cfg["users"])
    folder = cfg["maildir"]
    host = cfg["host"]

    def factory(kind, **extra):
        common = dict(
            data_size_limit=cfg["size_limit"],
            enable_SMTPUTF8=True,
            hostname="localhost",
            authenticator=authenticator,
            auth_required=True,
            timeout=60,
        )
        common.update(extra)
        return lambda: SMTP(Capture(folder, kind), **common)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    servers = [
        # STARTTLS first, then AUTH over TLS only.
        loop.run_until_complete(loop.create_server(
            factory("starttls", tls_context=ctx, require_starttls=True),
            host=host, port=cfg["starttls_port"])),
        # Implicit TLS: the library does not mark the session as TLS, so AUTH
        # must be allowed without its STARTTLS check.
        loop.run_until_complete(loop.create_server(
            factory("tls", auth_require_tls=False),
            host=host, port=cfg["tls_port"], ssl=ctx)),
        # No TLS at all, for clients configured without security.
        loop.run_until_complete(loop.create_server(
            factory("plain", auth_require_tls=False),
            host=host, port=cfg["plain_port"])),
    ]
    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    print("smtp test server listening on %s ports %d (starttls) %d (tls) %d (plain)"
          % (host, cfg["starttls_port"], cfg["tls_port"], cfg["plain_port"]), flush=True)
    loop.run_until_complete(stop)
    for s in servers:
        s.close()
    loop.close()


if __name__ == "__main__":
    main()
