"""Drives orvan-call as scripts do: its exit codes, standard output and
standard error for a reply, an error answer and a start that fails."""

import subprocess
import sys
import tempfile
import unittest

ORVAN_CALL = sys.argv.pop(1)


def run(*args):
    done = subprocess.run([ORVAN_CALL, *args], capture_output=True, timeout=60)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


class OrvanCall(unittest.TestCase):
    def test_reply_is_json_on_stdout(self):
        self.assertEqual(run("cancel_sync_cmd", '{"accountId":1}'), (0, "false\n", ""))

    def test_error_answer_is_the_text_on_stderr(self):
        cases = [
            (("list_threads", '{"accountId":1}'), "Command list_threads not found\n"),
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

    def test_data_dir_still_answers(self):
        with tempfile.TemporaryDirectory() as folder:
            code, out, _ = run("--data-dir", folder, "cancel_sync_cmd", '{"accountId":2}')
            self.assertEqual((code, out), (0, "false\n"))


if __name__ == "__main__":
    unittest.main()
