#!/usr/bin/python3
"""Proves each test server answers as the tests expect, so that a broken
server setup fails loudly here rather than deep inside a client test.

    smoke.py ENDPOINTS_FILE dovecot|smtp|http_proxy|socks_proxy
"""

import base64
import imaplib
import json
import os
import smtplib
import socket
import ssl
import struct
import sys
import time
import unittest

TIMEOUT = 10


def load_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#") and "=" in line:
                k, v = line.split("=", 1)
                env[k] = v
    return env


ENV = {}


def tls_context():
    ctx = ssl.create_default_context(cafile=ENV["ORVAN_TEST_CA"])
    # Trust our test CA only, so a certificate from anywhere else fails.
    return ctx


def recv_until(sock, marker, limit=65536):
    data = b""
    while marker not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
        if len(data) > limit:
            raise AssertionError("no %r within %d bytes" % (marker, limit))
    return data


class DovecotTest(unittest.TestCase):
    def setUp(self):
        self.host = ENV["IMAP_HOST"]

    def check_session(self, imap, user, password):
        self.assertEqual(imap.login(user, password)[0], "OK")
        typ, lines = imap.list('""', "*")
        self.assertEqual(typ, "OK")
        listed = {}
        for line in lines:
            text = line.decode()
            flags = text[text.index("(") + 1:text.index(")")].split()
            delim_and_name = text[text.index(")") + 2:]
            self.assertTrue(delim_and_name.startswith('"/" '), text)
            listed[delim_and_name[4:].strip('"')] = flags
        self.assertIn("INBOX", listed)
        for name, flag in [("Sent", "\\Sent"), ("Drafts", "\\Drafts"), ("Trash", "\\Trash"),
                           ("Junk", "\\Junk"), ("Archive", "\\Archive")]:
            self.assertIn(name, listed)
            self.assertIn(flag, listed[name])
        imap.logout()

    def test_implicit_tls_login_and_special_use_folders(self):
        imap = imaplib.IMAP4_SSL(self.host, int(ENV["IMAPS_PORT"]), ssl_context=tls_context(), timeout=TIMEOUT)
        self.check_session(imap, ENV["IMAP_USER"], ENV["IMAP_PASSWORD"])

    def test_starttls_login(self):
        imap = imaplib.IMAP4(self.host, int(ENV["IMAP_PORT"]), timeout=TIMEOUT)
        self.assertIn("STARTTLS", imap.capabilities)
        imap.starttls(ssl_context=tls_context())
        self.check_session(imap, ENV["IMAP_USER2"], ENV["IMAP_PASSWORD2"])

    def test_wrong_password_is_refused(self):
        imap = imaplib.IMAP4_SSL(self.host, int(ENV["IMAPS_PORT"]), ssl_context=tls_context(), timeout=TIMEOUT)
        with self.assertRaises(imaplib.IMAP4.error):
            imap.login(ENV["IMAP_USER"], "wrong")
        imap.logout()

    def test_failed_login_does_not_slow_down_the_next(self):
        # All tests share 127.0.0.1; a per-address penalty (2 s and more)
        # after one wrong password would stall every test running alongside.
        for password in ("wrong", ENV["IMAP_PASSWORD"]):
            imap = imaplib.IMAP4(self.host, int(ENV["IMAP_PORT"]), timeout=TIMEOUT)
            started = time.monotonic()
            try:
                imap.login(ENV["IMAP_USER"], password)
            except imaplib.IMAP4.error:
                pass
            elapsed = time.monotonic() - started
            imap.logout()
        self.assertLess(elapsed, 1.5)

    def test_reduced_capability_listeners(self):
        # Announced after login (and before it): no MOVE, and no UIDPLUS either
        # on the second one.
        for tag, has_uidplus in (("NOMOVE", True), ("NOUIDPLUS", False)):
            imap = imaplib.IMAP4_SSL(ENV["IMAP_%s_HOST" % tag], int(ENV["IMAPS_%s_PORT" % tag]),
                                     ssl_context=tls_context(), timeout=TIMEOUT)
            self.assertEqual(imap.login(ENV["IMAP_USER"], ENV["IMAP_PASSWORD"])[0], "OK")
            typ, data = imap.capability()
            self.assertEqual(typ, "OK")
            announced = data[0].decode().upper().split()
            self.assertIn("IMAP4REV1", announced)
            self.assertNotIn("MOVE", announced)
            self.assertEqual("UIDPLUS" in announced, has_uidplus)
            imap.logout()

    def test_certificate_from_another_ca_is_rejected(self):
        # The default store does not hold the test CA.
        ctx = ssl.create_default_context()
        with self.assertRaises(ssl.SSLCertVerificationError):
            imaplib.IMAP4_SSL(self.host, int(ENV["IMAPS_PORT"]), ssl_context=ctx, timeout=TIMEOUT)


class SmtpTest(unittest.TestCase):
    # Leading dots and a lone dot line must come back exactly, after the
    # client stuffs them and the server removes the stuffing again.
    BODY = (b"From: sender@example.test\r\nTo: rcpt@example.test\r\nSubject: smoke\r\n\r\n"
            b".leading dot\r\n..two dots\r\n.\r\nlast line\r\n")

    def setUp(self):
        self.host = ENV["SMTP_HOST"]
        self.user = ENV["SMTP_USER"]
        self.password = ENV["SMTP_PASSWORD"]

    def starttls_session(self):
        s = smtplib.SMTP(self.host, int(ENV["SMTP_STARTTLS_PORT"]), timeout=TIMEOUT)
        s.ehlo()
        s.starttls(context=tls_context())
        s.ehlo()
        return s

    def captured(self, reply):
        number = reply.decode().rsplit(" ", 1)[1]
        folder = ENV["SMTP_MAILDIR"]
        with open(os.path.join(folder, number + ".json")) as f:
            meta = json.load(f)
        with open(os.path.join(folder, number + ".eml"), "rb") as f:
            return meta, f.read()

    def send(self, s, rcpt):
        self.assertEqual(s.mail("sender@example.test")[0], 250)
        self.assertEqual(s.rcpt(rcpt)[0], 250)
        code, reply = s.data(self.BODY)
        self.assertEqual(code, 250)
        return self.captured(reply)

    def test_starttls_auth_plain_captures_message_exactly(self):
        s = self.starttls_session()
        s.user, s.password = self.user, self.password
        self.assertEqual(s.auth("PLAIN", s.auth_plain)[0], 235)
        meta, data = self.send(s, "starttls@example.test")
        s.quit()
        self.assertEqual(data, self.BODY)
        self.assertEqual(meta["mail_from"], "sender@example.test")
        self.assertEqual(meta["rcpt_tos"], ["starttls@example.test"])
        self.assertEqual(meta["auth_user"], self.user)
        self.assertEqual(meta["listener"], "starttls")

    def test_implicit_tls_auth_login(self):
        s = smtplib.SMTP_SSL(self.host, int(ENV["SMTPS_PORT"]), context=tls_context(), timeout=TIMEOUT)
        s.ehlo()
        s.user, s.password = self.user, self.password
        self.assertEqual(s.auth("LOGIN", s.auth_login, initial_response_ok=False)[0], 235)
        meta, data = self.send(s, "tls@example.test")
        s.quit()
        self.assertEqual(data, self.BODY)
        self.assertEqual(meta["listener"], "tls")

    def test_auth_needs_starttls_first(self):
        s = smtplib.SMTP(self.host, int(ENV["SMTP_STARTTLS_PORT"]), timeout=TIMEOUT)
        s.ehlo()
        self.assertIn("starttls", s.esmtp_features)
        code, _ = s.docmd("AUTH", "PLAIN " + base64.b64encode(
            b"\0" + self.user.encode() + b"\0" + self.password.encode()).decode())
        self.assertEqual(code, 530)
        s.close()

    def test_wrong_password_and_unauthenticated_mail_are_refused(self):
        s = self.starttls_session()
        self.assertEqual(s.mail("sender@example.test")[0], 530)
        s.user, s.password = self.user, "wrong"
        with self.assertRaises(smtplib.SMTPAuthenticationError) as e:
            s.auth("PLAIN", s.auth_plain)
        self.assertEqual(e.exception.smtp_code, 535)
        s.close()

    def test_size_limit(self):
        limit = int(ENV["SMTP_SIZE_LIMIT"])
        s = self.starttls_session()
        self.assertEqual(s.esmtp_features.get("size"), str(limit))
        s.login(self.user, self.password)
        code, _ = s.mail("sender@example.test", ["SIZE=%d" % (limit + 1)])
        self.assertEqual(code, 552)
        # A message that declares no size but is too big is refused at the end of DATA.
        s.rset()
        self.assertEqual(s.mail("sender@example.test")[0], 250)
        self.assertEqual(s.rcpt("big@example.test")[0], 250)
        code, _ = s.data(b"Subject: big\r\n\r\n" + (b"x" * 998 + b"\r\n") * (limit // 1000 + 1))
        self.assertEqual(code, 552)
        s.close()

    def test_plain_listener_has_no_tls(self):
        s = smtplib.SMTP(self.host, int(ENV["SMTP_PLAIN_PORT"]), timeout=TIMEOUT)
        s.ehlo()
        self.assertNotIn("starttls", s.esmtp_features)
        s.login(self.user, self.password)
        meta, data = self.send(s, "plain@example.test")
        s.quit()
        self.assertEqual(data, self.BODY)
        self.assertEqual(meta["listener"], "plain")


def imap_greeting_and_login(sock, test):
    """TLS to Dovecot over an established tunnel, then a login."""
    ctx = tls_context()
    with ctx.wrap_socket(sock, server_hostname=ENV["IMAP_HOST"]) as tls:
        test.assertTrue(recv_until(tls, b"\r\n").startswith(b"* OK"))
        tls.sendall(b'a1 LOGIN "%s" "%s"\r\n' % (ENV["IMAP_USER"].encode(), ENV["IMAP_PASSWORD"].encode()))
        reply = recv_until(tls, b"a1 ")
        reply += recv_until(tls, b"\r\n") if not reply.endswith(b"\r\n") else b""
        test.assertIn(b"a1 OK", reply)
        tls.sendall(b"a2 LOGOUT\r\n")


class HttpProxyTest(unittest.TestCase):
    def connect(self, credentials):
        sock = socket.create_connection((ENV["HTTP_PROXY_HOST"], int(ENV["HTTP_PROXY_PORT"])), timeout=TIMEOUT)
        target = "%s:%s" % (ENV["IMAP_HOST"], ENV["IMAPS_PORT"])
        request = "CONNECT %s HTTP/1.1\r\nHost: %s\r\n" % (target, target)
        if credentials is not None:
            request += "Proxy-Authorization: Basic %s\r\n" % base64.b64encode(credentials.encode()).decode()
        sock.sendall((request + "\r\n").encode())
        head = recv_until(sock, b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        return sock, status, head

    def test_connect_with_credentials_reaches_dovecot(self):
        sock, status, head = self.connect("%s:%s" % (ENV["HTTP_PROXY_USER"], ENV["HTTP_PROXY_PASSWORD"]))
        self.assertEqual(status, 200, head)
        # Nothing of the tunnel may have been read with the response head.
        self.assertTrue(head.endswith(b"\r\n\r\n"))
        imap_greeting_and_login(sock, self)

    def test_missing_or_wrong_credentials_are_refused(self):
        sock, status, head = self.connect(None)
        self.assertEqual(status, 407, head)
        sock.close()
        # tinyproxy answers wrong credentials with 401, not 407; clients must
        # treat both as a refused login.
        sock, status, head = self.connect("%s:wrong" % ENV["HTTP_PROXY_USER"])
        self.assertIn(status, (401, 407), head)
        sock.close()


class SocksProxyTest(unittest.TestCase):
    def open(self, methods):
        sock = socket.create_connection((ENV["SOCKS_HOST"], int(ENV["SOCKS_PORT"])), timeout=TIMEOUT)
        sock.sendall(bytes([5, len(methods)]) + bytes(methods))
        return sock, sock.recv(2)

    def authenticate(self, sock, user, password):
        u, p = user.encode(), password.encode()
        sock.sendall(bytes([1, len(u)]) + u + bytes([len(p)]) + p)
        return sock.recv(2)

    def test_user_password_connect_reaches_dovecot(self):
        sock, choice = self.open([2])
        self.assertEqual(choice, b"\x05\x02")
        self.assertEqual(self.authenticate(sock, ENV["SOCKS_USER"], ENV["SOCKS_PASSWORD"]), b"\x01\x00")
        sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(ENV["IMAP_HOST"]) + struct.pack(">H", int(ENV["IMAPS_PORT"])))
        reply = sock.recv(10)
        self.assertEqual(reply[:2], b"\x05\x00", reply)
        imap_greeting_and_login(sock, self)

    def test_no_auth_method_and_wrong_password_are_refused(self):
        sock, choice = self.open([0])
        self.assertEqual(choice, b"\x05\xff")
        sock.close()
        sock, choice = self.open([2])
        self.assertEqual(choice, b"\x05\x02")
        self.assertNotEqual(self.authenticate(sock, ENV["SOCKS_USER"], "wrong")[1:], b"\x00")
        sock.close()


SUITES = {
    "dovecot": DovecotTest,
    "smtp": SmtpTest,
    "http_proxy": HttpProxyTest,
    "socks_proxy": SocksProxyTest,
}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in SUITES:
        print("usage: smoke.py ENDPOINTS_FILE %s" % "|".join(SUITES), file=sys.stderr)
        return 2
    try:
        ENV.update(load_env(sys.argv[1]))
    except OSError as e:
        print("smoke: cannot read the endpoints file: %s" % e, file=sys.stderr)
        return 1
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(SUITES[sys.argv[2]])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
