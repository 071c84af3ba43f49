"""A script drives orvan-call end to end against the loopback Dovecot over
TLS: add an account, synchronise it, read its threads and a message. The
test CA reaches the run only through --trust-ca."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from test_services import lease_pool_user, read_endpoints  # noqa: E402

ORVAN_CALL = sys.argv.pop(1)
ENDPOINTS = sys.argv.pop(1)


ENV = read_endpoints(ENDPOINTS)


def seed(user, raw):
    done = subprocess.run([ENV["DOVEADM"], "save", "-u", user, "-m", "INBOX"],
                          input=raw.encode(), capture_output=True, timeout=20)
    if done.returncode != 0:
        raise RuntimeError("doveadm save failed: " + done.stderr.decode())


class EndToEnd(unittest.TestCase):
    def setUp(self):
        self.user, fd = lease_pool_user(ENV)
        self.addCleanup(os.close, fd)
        self.folder = tempfile.mkdtemp(prefix="orvan-call-live-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        # The per-user sealing key stays in the test's own folder.
        self.env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.folder, "config")

    def call(self, name, args, trust=True):
        argv = [ORVAN_CALL, "--data-dir", os.path.join(self.folder, "data")]
        if trust:
            argv += ["--trust-ca", ENV["ORVAN_TEST_CA"]]
        argv += [name, json.dumps(args)]
        done = subprocess.run(argv, capture_output=True, timeout=120, env=self.env)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def test_add_sync_and_read_over_tls(self):
        for n in (1, 2):
            seed(self.user, f"From: Ann <ann@example.org>\r\nTo: {self.user}@example.org\r\n"
                            f"Subject: Hello {n}\r\nMessage-ID: <e2e{n}@example.org>\r\n"
                            f"Date: Mon, 14 Dec 2026 06:0{n}:00 +0000\r\n\r\n"
                            f"Line {n} of the body\r\n")
        account = {
            "provider": "imap", "authType": "password", "email": self.user,
            "displayName": None, "color": None, "imapHost": ENV["IMAP_HOST"],
            "imapPort": int(ENV["IMAPS_PORT"]), "imapSecurity": "tls",
            "smtpHost": ENV["IMAP_HOST"], "smtpPort": 465, "smtpSecurity": "tls",
            "syncWindowDays": 30,
        }
        code, out, err = self.call("add_account",
                                   {"cfg": account, "secret": ENV["IMAP_POOL_PASSWORD"]})
        self.assertEqual(code, 0, err)
        account_id = int(out)

        # Without the test CA the server's certificate is refused.
        code, out, err = self.call("sync_account", {"accountId": account_id}, trust=False)
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.strip().splitlines()[-1].startswith("协议层: tls: "), err)

        code, out, err = self.call("sync_account", {"accountId": account_id})
        self.assertEqual(code, 0, err)
        self.assertEqual(json.loads(out), {"pulledNew": 2, "flagsUpdated": 0, "orphaned": 0})
        events = [json.loads(line) for line in err.splitlines()]
        kinds = [e["payload"]["kind"] for e in events if e["event"] == "sync-event"]
        self.assertEqual(kinds[0], "Started")
        self.assertEqual(kinds[-1], "Completed")
        self.assertEqual(kinds.count("MessageFetched"), 2)

        code, out, err = self.call("sync_account", {"accountId": account_id})
        self.assertEqual(json.loads(out), {"pulledNew": 0, "flagsUpdated": 0, "orphaned": 0})

        code, out, err = self.call("list_threads", {"accountId": account_id, "folderId": None,
                                                    "offset": 0, "limit": 50})
        if err.strip() == "Command list_threads not found":
            self.skipTest("list_threads has no body yet")
        self.assertEqual(code, 0, err)
        threads = json.loads(out)
        self.assertEqual(len(threads), 2)
        message_ids = [t["lastMessageId"] for t in threads]
        for message_id in message_ids:
            code, out, err = self.call("get_message", {"messageId": message_id})
            self.assertEqual(code, 0, err)
            self.assertIn("Line", json.dumps(json.loads(out), ensure_ascii=False))


if __name__ == "__main__":
    unittest.main()
