#!/usr/bin/python3
"""A scripted mail server on loopback for the client tests.

Usage: fake_server.py SCRIPT TRANSCRIPT

SCRIPT holds one JSON array per line, run in order for one connection:
  ["send", "text"]      send the text (UTF-8; escapes as JSON allows)
  ["send_hex", "0a0b"]  send raw bytes
  ["send_repeat", "unit", n]
                        send the text n times over, a piece at a time
  ["expect"]            read one line from the client and record it
  ["expect_bytes", n]   read exactly n bytes and record them
  ["read_to_dot"]       read lines up to a lone ".\r\n" and record them all
  ["pause", ms]         wait that long before the next step
  ["hold"]              send nothing and wait until the client goes away
  ["close"]             close the connection
  ["time_limit", s]     end the whole run after s seconds instead of 20
  ["later", [step, ...]] run for every connection after the first, beside it;
                        what those send is recorded after the first one's,
                        each line marked "[n] " for the nth connection, and
                        the run ends once they have ended too
  ["serve", [rule, ...]]
                        answer commands by rule until the client goes away:
                        each line read is recorded and answered by the first
                        rule whose "match" (a regular expression) matches the
                        command after its tag, with "reply" where "{tag}"
                        stands for the command's tag. A rule with "times" is
                        used that often at most (on all connections together
                        when it is "shared", else on each); one with "close"
                        ends the connection after its reply. A command no
                        rule matches is answered "{tag} BAD no rule".
The script runs for the first connection.
The port is printed on stdout as soon as the server listens. Every line the
client sent is appended to TRANSCRIPT (as JSON strings, one a line). Every wait
is bounded: the whole run ends after 20 seconds (or the time limit given)
whatever happens.
"""
import json
import os
import re
import socket
import sys
import threading
import time

LIMIT = 20.0

# How often each shared rule was used, by the rule's text, on all connections.
SHARED_USED = {}
SHARED_LOCK = threading.Lock()


def take_rule(rule, used, i, command):
    """Whether the rule answers the command, counting its use if so."""
    if not re.match(rule["match"], command, re.IGNORECASE):
        return False
    if not rule.get("shared"):
        if "times" in rule and used[i] >= rule["times"]:
            return False
        used[i] += 1
        return True
    key = json.dumps(rule, sort_keys=True)
    with SHARED_LOCK:
        if "times" in rule and SHARED_USED.get(key, 0) >= rule["times"]:
            return False
        SHARED_USED[key] = SHARED_USED.get(key, 0) + 1
        return True


def serve(rules, read_line, record, conn):
    """Answers commands by rule; False once a rule closed the connection."""
    used = [0] * len(rules)
    while True:
        line = read_line()
        record(line)
        text = line.decode("utf-8", "replace").rstrip("\r\n")
        tag, _, command = text.partition(" ")
        for i, rule in enumerate(rules):
            if take_rule(rule, used, i, command):
                conn.sendall(rule["reply"].replace("{tag}", tag).encode("utf-8"))
                if rule.get("close"):
                    conn.close()
                    return False
                break
        else:
            conn.sendall(("%s BAD no rule\r\n" % tag).encode("utf-8"))


def run(conn, steps, received, prefix=""):
    """Runs the steps on one connection, recording what the client sent."""
    conn.settimeout(LIMIT)
    buf = b""

    def read_line():
        nonlocal buf
        while b"\n" not in buf:
            chunk = conn.recv(65536)
            if not chunk:
                raise EOFError
            buf += chunk
        line, _, buf = buf.partition(b"\n")
        return line + b"\n"

    def record(data):
        received.append(prefix + data.decode("utf-8", "replace"))

    try:
        for step in steps:
            op = step[0]
            if op == "send":
                conn.sendall(step[1].encode("utf-8"))
            elif op == "send_repeat":
                unit = step[1].encode("utf-8")
                piece = unit * max(1, (1 << 20) // max(1, len(unit)))
                per_piece = len(piece) // len(unit)
                left = step[2]
                while left > 0:
                    take = min(left, per_piece)
                    conn.sendall(piece if take == per_piece else unit * take)
                    left -= take
            elif op == "send_hex":
                conn.sendall(bytes.fromhex(step[1]))
            elif op == "expect":
                record(read_line())
            elif op == "expect_bytes":
                need = step[1]
                while len(buf) < need:
                    chunk = conn.recv(65536)
                    if not chunk:
                        raise EOFError
                    buf += chunk
                record(buf[:need])
                buf = buf[need:]
            elif op == "read_to_dot":
                data = b""
                while True:
                    line = read_line()
                    data += line
                    if line == b".\r\n":
                        break
                record(data)
            elif op == "pause":
                time.sleep(step[1] / 1000.0)
            elif op == "hold":
                while conn.recv(65536):
                    pass
            elif op == "close":
                conn.close()
                break
            elif op == "serve":
                if not serve(step[1], read_line, record, conn):
                    break
    except (EOFError, OSError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    script_path, transcript_path = sys.argv[1], sys.argv[2]
    with open(script_path, encoding="utf-8") as f:
        steps = [json.loads(line) for line in f if line.strip()]
    global LIMIT
    later = None
    for step in steps:
        if step[0] == "later":
            later = step[1]
        elif step[0] == "time_limit":
            LIMIT = float(step[1])
    steps = [step for step in steps if step[0] not in ("later", "time_limit")]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(LIMIT)
    print(listener.getsockname()[1], flush=True)
    watchdog = threading.Timer(LIMIT, lambda: os._exit(3))
    watchdog.daemon = True
    watchdog.start()
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        return 2
    received = []
    others = []

    def accept_later():
        number = 2
        while True:
            try:
                other, _ = listener.accept()
            except OSError:
                return
            log = []
            others.append(log)
            worker = threading.Thread(
                target=run, args=(other, later, log, "[%d] " % number), daemon=True)
            workers.append(worker)
            worker.start()
            number += 1

    workers = []
    if later is not None:
        threading.Thread(target=accept_later, daemon=True).start()
    try:
        run(conn, steps, received)
        # Which of a client's connections the server takes first is up to
        # the client: the run ends once the others have ended too.
        for worker in list(workers):
            worker.join()
    finally:
        with open(transcript_path, "w", encoding="utf-8") as f:
            for r in received + [line for log in list(others) for line in log]:
                f.write(json.dumps(r) + "\n")
    return 0


if __name__ == "__main__":
    code = main()
    sys.stdout.flush()
    os._exit(code)
