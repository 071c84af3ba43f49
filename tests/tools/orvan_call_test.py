"""Drives orvan-call as scripts do: its exit codes, standard output and
standard error for a reply, an error answer and a start that fails."""

import atexit
import base64
import fcntl
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ORVAN_CALL = sys.argv.pop(1)

# The per-user sealing key goes to a folder of the test's own, never the
# real user's; no Secret Service is asked.
KEY_HOME = tempfile.mkdtemp(prefix="orvan-call-keys-")
atexit.register(shutil.rmtree, KEY_HOME, True)


def environment(key_home):
    env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
    env["XDG_CONFIG_HOME"] = key_home
    # An update asks for its manifest here: refused before any connection,
    # so that no test reaches past this machine.
    env["ORVAN_UPDATE_URL"] = "http://127.0.0.1/update/latest.json"
    return env


def run(*args, key_home=None):
    done = subprocess.run([ORVAN_CALL, *args], capture_output=True, timeout=120,
                          env=environment(key_home or KEY_HOME))
    return done.returncode, done.stdout.decode(), done.stderr.decode()


class OrvanCall(unittest.TestCase):
    def test_reply_is_json_on_stdout(self):
        self.assertEqual(run("cancel_sync_cmd", '{"accountId":1}'), (0, "false\n", ""))
        self.assertEqual(
            run("list_threads", '{"accountId":1,"folderId":null,"offset":0,"limit":10}'),
            (0, "[]\n", ""),
        )

    def test_error_answer_is_the_text_on_stderr(self):
        cases = [
            (
                ("perform_update", "{}"),
                '{"event":"update-progress","payload":{"phase":"check","percent":null,'
                '"message":"正在获取更新清单…"}}\n'
                '{"event":"update-result","payload":{"ok":false,"phase":"check",'
                '"message":"协议层: 协议响应异常: 升级探测仅支持 https","manualFallback":false}}\n'
                "check|协议层: 协议响应异常: 升级探测仅支持 https\n",
            ),
            (("search_threads", '{"query":"?!","offset":0,"limit":5}'), "配置缺失或非法: 空查询\n"),
            (("get_message", '{"messageId":42}'), "存储层: not found: message 42\n"),
            (("no_such_command",), "Command no_such_command not found\n"),
            (
                ("cancel_sync_cmd", '{"accountId":1.0}'),
                "invalid args `accountId` for command `cancel_sync_cmd`: "
                "invalid type: floating point `1.0`, expected i64\n",
            ),
            (
                ("cancel_sync_cmd",),
                "invalid args `accountId` for command `cancel_sync_cmd`: "
                "command cancel_sync_cmd missing required key accountId\n",
            ),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(run(*args), (1, "", expected))

    def test_cannot_start(self):
        for args in [(), ("--bogus", "app_info"), ("cancel_sync_cmd", "{"), ("a", "{}", "x"),
                     ("--password-file", "/nonexistent/orvan-password", "app_info")]:
            with self.subTest(args=args):
                code, out, err = run(*args)
                self.assertEqual(code, 2)
                self.assertEqual(out, "")
                self.assertTrue(err)

    def test_data_dir_answers(self):
        with tempfile.TemporaryDirectory() as folder:
            code, out, _ = run("--data-dir", folder, "cancel_sync_cmd", '{"accountId":2}')
            self.assertEqual((code, out), (0, "false\n"))

    def test_a_store_in_use_is_not_opened(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "orvan.lock"), "w") as held:
                fcntl.flock(held, fcntl.LOCK_EX)
                held.write("4242\n")
                held.flush()
                code, out, err = run("--data-dir", folder, "cancel_sync_cmd", '{"accountId":2}')
            self.assertEqual((code, out), (2, ""))
            self.assertEqual(err, "orvan-call: Orvan：数据目录正被另一个 Orvan 进程使用（进程 4242）："
                             + folder + "\n")
            self.assertFalse(os.path.exists(os.path.join(folder, "orvan.db")))


ACCOUNT = {
    "provider": "imap", "authType": "password", "email": "user@example.org",
    "displayName": "用户", "color": None, "imapHost": "127.0.0.1", "imapPort": 993,
    "imapSecurity": "tls", "smtpHost": "127.0.0.1", "smtpPort": 465, "smtpSecurity": "tls",
    "syncWindowDays": 30,
}
SECRET = "Zq7-unique-secret-bytes-41"


def files_under(folder):
    return [p for p in pathlib.Path(folder).rglob("*") if p.is_file()]


class AccountsInADataFolder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="orvan-call-data-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def call(self, name, args=None, **kw):
        return run("--data-dir", self.folder, name, json.dumps(args or {}), **kw)

    def test_add_list_and_purge_keep_the_secret_out_of_the_database(self):
        code, out, err = self.call("add_account", {"cfg": ACCOUNT, "secret": SECRET})
        self.assertEqual((code, err), (0, ""))
        first = int(out)
        as_array = [ACCOUNT[k] for k in ACCOUNT]
        code, out, _ = self.call("add_account", {"cfg": as_array, "secret": SECRET + "2"})
        self.assertEqual(code, 0)
        second = int(out)

        code, out, _ = self.call("list_accounts")
        self.assertEqual(code, 0)
        listed = json.loads(out)
        self.assertEqual([a["id"] for a in listed], [first, second])
        self.assertEqual(list(listed[0]), ["id", "email", "displayName", "color", "provider",
                                           "authType", "isEnabled"])
        self.assertEqual(listed[0]["displayName"], "用户")

        for path in files_under(self.folder):
            self.assertNotIn(SECRET.encode(), path.read_bytes(), path)
        self.assertEqual(len(list(pathlib.Path(self.folder).glob("*.dpapi"))), 2)

        code, out, _ = self.call("delete_account", {"accountId": first, "purge": True})
        self.assertEqual((code, json.loads(out)), (0, {"mode": "purged", "blobFilesRemoved": 0}))
        self.assertEqual(len(list(pathlib.Path(self.folder).glob("*.dpapi"))), 1)
        code, out, _ = self.call("list_accounts")
        self.assertEqual([a["id"] for a in json.loads(out)], [second])
        code, _, err = self.call("delete_account", {"accountId": first, "purge": True})
        self.assertEqual((code, err), (1, f"目标不存在: 账户 {first}\n"))

    def test_bad_input_stores_nothing(self):
        cases = [
            ({"provider": "IMAP"}, "provider 非法: IMAP"),
            ({"imapSecurity": None}, "imap_security 非法"),
            ({"email": ""}, "email 为空"),
            ({"email": "a@b\r\nX: y"}, "email 含控制字符（如换行或 NUL）"),
            ({"displayName": "a\u0000b"}, "display_name 含控制字符（如换行或 NUL）"),
            ({"imapHost": "邮件.example"},
             "imap_host 须为 ASCII 主机名（国际化域名请填写 xn-- 形式）"),
            ({"smtpHost": "h" * 300}, "smtp_host 过长（最多 253 字节）"),
            ({"imapPort": 70000}, "imap_port 越界（1~65535）: 70000"),
            ({"smtpPort": -1}, "smtp_port 越界（1~65535）: -1"),
            ({"syncWindowDays": -5}, "sync_window_days 越界（0~36500）: -5"),
        ]
        for change, text in cases:
            with self.subTest(change=change):
                cfg = dict(ACCOUNT, **change)
                self.assertEqual(self.call("add_account", {"cfg": cfg, "secret": "s"}),
                                 (1, "", text + "\n"))
        code, _, err = self.call("add_account", {"cfg": ACCOUNT, "secret": "a\nb"})
        self.assertEqual((code, err), (1, "secret 含换行或 NUL\n"))
        code, _, err = self.call("add_account", {"cfg": dict(ACCOUNT, imapPort=993.0),
                                                 "secret": "s"})
        self.assertEqual(code, 1)
        self.assertIn("invalid args `cfg` for command `add_account`", err)
        self.assertEqual(self.call("list_accounts"), (0, "[]\n", ""))
        self.assertEqual(list(pathlib.Path(self.folder).glob("*.dpapi")), [])

    def test_another_users_copy_is_refused(self):
        self.assertEqual(self.call("list_accounts")[0], 0)
        other_keys = tempfile.mkdtemp(prefix="orvan-call-other-")
        self.addCleanup(shutil.rmtree, other_keys, True)
        code, out, err = self.call("list_accounts", key_home=other_keys)
        self.assertEqual((code, out), (2, ""))
        self.assertIn("密钥层: dpapi: CryptUnprotectData 失败（当前用户无法解密，换机/换用户？）", err)

    def test_portable_mode_and_a_wrong_master_password(self):
        password = pathlib.Path(self.folder + ".pw")
        self.addCleanup(lambda: password.unlink(missing_ok=True))
        password.write_text("master 密码\n", encoding="utf-8")
        pw = ["--password-file", str(password)]
        self.assertEqual(run(*pw, "--data-dir", self.folder, "add_account",
                             json.dumps({"cfg": ACCOUNT, "secret": SECRET}))[0], 0)
        code, out, _ = run(*pw, "--data-dir", self.folder, "list_accounts")
        self.assertEqual((code, len(json.loads(out))), (0, 1))
        for path in files_under(self.folder):
            self.assertNotIn(SECRET.encode(), path.read_bytes(), path)
        password.write_text("wrong\n", encoding="utf-8")
        code, _, err = run(*pw, "--data-dir", self.folder, "list_accounts")
        self.assertEqual(code, 2)
        self.assertIn("密钥层: aead: 密文校验失败或已篡改", err)

    def test_proxy_commands(self):
        code, out, _ = self.call("proxy_config_get")
        self.assertEqual((code, out),
                         (0, json.dumps('{"mode":"none","custom":null,"fault":null}') + "\n"))
        self.assertEqual(self.call("proxy_config_set", {"mode": "none", "kind": "", "host": "",
                                                        "port": 70000}),
                         (1, "", "端口越界（0~65535）\n"))
        code, out, _ = self.call("proxy_config_set", {"mode": "custom", "kind": "http",
                                                      "host": "127.0.0.1", "port": 3128,
                                                      "username": "u", "password": "pp-41"})
        self.assertEqual(json.loads(json.loads(out)),
                         {"mode": "custom", "persisted": True,
                          "resolved": "http 127.0.0.1:3128+auth"})
        stored = pathlib.Path(self.folder, "proxy.json")
        self.assertEqual(stored.stat().st_mode & 0o777, 0o600)
        self.assertNotIn(b"pp-41", stored.read_bytes())
        code, out, _ = self.call("proxy_config_get")
        got = json.loads(json.loads(out))
        self.assertEqual(got["custom"]["hasPassword"], True)
        self.assertIsNone(got["custom"]["password"])

    def test_folder_commands(self):
        # Nothing listens on port 1 of loopback: every server step fails at once.
        offline = dict(ACCOUNT, imapPort=1)
        code, out, _ = self.call("add_account", {"cfg": offline, "secret": SECRET})
        self.assertEqual(code, 0)
        account = int(out)

        def ok(name, args):
            code, out, err = self.call(name, args)
            self.assertEqual((code, err), (0, ""), name)
            return json.loads(out)

        # The default folders are added when the store is opened next.
        folders = ok("list_folders", {"accountId": account})
        inbox = next(f for f in folders if f["remoteName"] == "INBOX")
        self.assertTrue(inbox["isProtected"])

        created = ok("create_folder", {"accountId": account, "parentFolderId": None,
                                       "displayName": " 项目 "})
        self.assertEqual((created["displayName"], created["remoteName"]), ("项目", "&mHl27g-"))
        self.assertEqual(self.call("create_folder", {"accountId": account, "displayName": "a/b"}),
                         (1, "", "配置缺失或非法: 文件夹名不能包含层级分隔符“/”\n"))

        self.assertIsNone(ok("set_folder_mapping", {"folderId": created["id"],
                                                    "specialUse": "archive"}))
        self.assertIsNone(ok("rename_folder", {"folderId": inbox["id"], "displayName": "收"}))
        code, _, err = self.call("rename_folder", {"folderId": created["id"],
                                                   "displayName": "其他"})
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("协议层: "), err)
        code, _, err = self.call("delete_folder", {"folderId": created["id"]})
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("协议层: "), err)

        self.assertEqual(ok("mark_folder_read", {"folderId": inbox["id"]}), 0)
        self.assertEqual(ok("mark_folder_unread", {"folderId": inbox["id"]}), 0)
        self.assertEqual(ok("folder_unread_counts", {"accountId": account}), "[]")
        stats = ok("folder_stats", {"accountId": account})
        self.assertEqual(list(stats), ["accountId", "totalMessages", "totalBytes", "folders"])
        self.assertIn({"folderId": created["id"], "name": "项目", "messages": 0, "bytes": 0},
                      stats["folders"])
        folders = ok("list_folders", {"accountId": account})
        mine = next(f for f in folders if f["id"] == created["id"])
        self.assertEqual((mine["specialUse"], mine["isSynced"]), ("archive", False))

    def test_answers_survive_the_end_of_the_process(self):
        # The end of the process after an import or a list used to free the
        # command runtime while a thread of the core still finished the task
        # that answered: a crash after the answer, every so often.
        code, out, _ = self.call("add_account", {"cfg": ACCOUNT, "secret": SECRET})
        self.assertEqual(code, 0)
        account = int(out)
        raw = b"From: a@example.org\r\nSubject: exit\r\nMessage-ID: <exit@x>\r\n\r\nbody\r\n"
        files = [{"name": "exit.eml", "rawB64": base64.b64encode(raw).decode()}]
        # A few real process ends here; commands_exit_tests loops many more.
        rounds = int(os.environ.get("ORVAN_EXIT_ROUNDS", "4"))
        for i in range(rounds):
            with self.subTest(round=i):
                code, out, err = self.call("import_emls", {"accountId": account, "files": files})
                self.assertEqual((code, err), (0, ""))
                self.assertTrue(out.startswith('{"imported":'), out)
                code, out, err = self.call("list_threads", {"accountId": account,
                                                            "folderId": None, "offset": 0,
                                                            "limit": 50})
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(len(json.loads(out)), 1)

    def test_import_emls(self):
        code, out, _ = self.call("add_account", {"cfg": ACCOUNT, "secret": SECRET})
        self.assertEqual(code, 0)
        account = int(out)
        received = pathlib.Path(__file__).resolve().parents[1] / "data" / "received"
        good = received / "unclosed_multipart.eml"

        def b64(data):
            return base64.b64encode(data).decode()

        files = [{"name": good.name, "rawB64": b64(good.read_bytes())},
                 {"name": "picture.bin", "rawB64": b64(b"\x89PNG\r\n\x1a\n\x00\x00")},
                 [good.name, b64(good.read_bytes())]]
        code, out, err = self.call("import_emls", {"accountId": account, "files": files})
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(json.loads(out), {"imported": 2, "failed": ["picture.bin"]})

        files.append({"name": "broken.eml", "rawB64": "RnJv\nbTog"})
        code, out, err = self.call("import_emls", {"accountId": account, "files": files})
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("base64 解码失败（broken.eml）: "), err)


def shard_of(suite):
    """The cases of this shard: every GTEST_TOTAL_SHARDS-th case from the
    GTEST_SHARD_INDEX-th on, the variables GoogleTest's own sharding reads.
    Each case starts orvan-call many times, a sanitizer build of the whole
    program that takes seconds to start on a loaded machine: shards run side
    by side, each under a hang guard of its own."""
    total = int(os.environ.get("GTEST_TOTAL_SHARDS", "1"))
    index = int(os.environ.get("GTEST_SHARD_INDEX", "0"))
    cases = []
    pending = [suite]
    while pending:
        item = pending.pop(0)
        if isinstance(item, unittest.TestSuite):
            pending[0:0] = list(item)
        else:
            cases.append(item)
    return unittest.TestSuite(cases[index::total])


if __name__ == "__main__":
    everything = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(shard_of(everything))
    sys.exit(0 if result.wasSuccessful() else 1)
