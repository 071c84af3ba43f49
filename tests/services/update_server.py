#!/usr/bin/python3
"""A loopback HTTPS server for the updater's tests: manifests and packages
served from files, with scripted misbehaviour.

    update_server.py --root DIR --cert PEM --key PEM --port N --stall-port M

GET /<path> serves DIR/<path> (the query is ignored). A path of the form

    /x/<options>/<path>

serves DIR/<path> with the options, a comma-separated list of:

    status=N        answer N (with an empty body) instead of the file
    loc=URL         a Location header (percent-encoded, "/" included; use with status)
    stall=PHASE     stop sending, and wait for the client to give up, at
                    PHASE: status (nothing after the request), headers (after
                    the status line), body (after `at` body bytes), chunksize
                    (after `at` body bytes, before a chunk-size line),
                    chunkcrlf (after a chunk's data, before its line end),
                    trailer (after the last chunk's size line)
    at=N            where a body or chunk stall happens (default: half)
    cut=head        close the connection after the status line
    drop=N          close the connection after N body bytes
    dropfirst=K     drop only on the first K requests of this path
    chunked=N       send the body chunked, N bytes a chunk
    len=N           announce Content-Length N whatever the body's size
    nolen           announce no length; the end of the body is the close
    pad=N           put N bytes "a" in place of the text @PAD@ in the file

Every request is appended as one JSON line (request line, headers, options)
to requests.jsonl in the folder of the served file. A connection to the
stall port is accepted and never answered, not even with a TLS handshake.
"""

import argparse
import json
import os
import socket
import socketserver
import ssl
import threading
import time
import urllib.parse

STALL_LIMIT_S = 300.0
BLOCK = 65536


class Counter:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def next(self, key):
        with self.lock:
            n = self.counts.get(key, 0) + 1
            self.counts[key] = n
            return n


def wait_for_close(sock):
    """Holds the connection open, sending nothing, until the peer closes it."""
    deadline = time.monotonic() + STALL_LIMIT_S
    sock.settimeout(1.0)
    while time.monotonic() < deadline:
        try:
            if not sock.recv(4096):
                return
        except socket.timeout:
            continue
        except (OSError, ssl.SSLError):
            return


class Body:
    """A file's bytes with the text @PAD@ standing for `pad` bytes "a", made
    only as they are sent: a padded body of 100 MB costs the server no more
    memory than a block."""

    def __init__(self, data, pad):
        marker = data.find(b"@PAD@") if pad else -1
        if marker < 0:
            self.head, self.pad, self.tail = data, 0, b""
        else:
            self.head, self.pad, self.tail = data[:marker], pad, data[marker + 5:]

    def __len__(self):
        return len(self.head) + self.pad + len(self.tail)

    def __getitem__(self, part):
        """The bytes of the slice [start:stop]."""
        start, stop, _ = part.indices(len(self))
        out = []
        for base, size, make in ((0, len(self.head), lambda a, b: self.head[a:b]),
                                 (len(self.head), self.pad, lambda a, b: b"a" * (b - a)),
                                 (len(self.head) + self.pad, len(self.tail),
                                  lambda a, b: self.tail[a:b])):
            a, b = max(start, base), min(stop, base + size)
            if a < b:
                out.append(make(a - base, b - base))
        return b"".join(out)


def parse_options(text):
    options = {}
    if text in ("", "-"):
        return options
    for item in text.split(","):
        key, _, value = item.partition("=")
        options[key] = urllib.parse.unquote(value)
    return options


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > 65536:
            return None
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    return lines[0], lines[1:]


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        try:
            conn = server.tls.wrap_socket(self.request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        try:
            self.serve(conn)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def serve(self, conn):
        request = read_request(conn)
        if request is None:
            return
        request_line, headers = request
        parts = request_line.split(" ")
        target = parts[1] if len(parts) > 1 else "/"
        # Options first, from the raw path: their values are percent-encoded.
        path = target.split("?", 1)[0]
        options = {}
        if path.startswith("/x/"):
            opt_text, _, rest = path[3:].partition("/")
            options = parse_options(opt_text)
            path = "/" + rest
        path = urllib.parse.unquote(path)
        root = self.server.root
        file_path = os.path.normpath(os.path.join(root, path.lstrip("/")))
        if not file_path.startswith(root + os.sep):
            self.send_status(conn, 404)
            return
        self.log(file_path, request_line, headers, options)
        count = self.server.counter.next(target)

        if options.get("stall") == "status":
            wait_for_close(conn)
            return
        if "status" in options:
            extra = ""
            if "loc" in options:
                extra = "Location: %s\r\n" % options["loc"]
            self.send_status(conn, int(options["status"]), extra)
            return
        try:
            with open(file_path, "rb") as f:
                body = Body(f.read(), int(options.get("pad", "0")))
        except OSError:
            self.send_status(conn, 404)
            return

        conn.sendall(b"HTTP/1.1 200 OK\r\n")
        if options.get("cut") == "head":
            return
        if options.get("stall") == "headers":
            wait_for_close(conn)
            return
        chunked = "chunked" in options
        head = "Content-Type: application/octet-stream\r\nConnection: close\r\n"
        if chunked:
            head += "Transfer-Encoding: chunked\r\n"
        if "len" in options:
            head += "Content-Length: %s\r\n" % options["len"]
        elif not chunked and "nolen" not in options:
            head += "Content-Length: %d\r\n" % len(body)
        conn.sendall(head.encode() + b"\r\n")

        drop = None
        if "drop" in options and count <= int(options.get("dropfirst", "1000000")):
            drop = int(options["drop"])
        stall = options.get("stall")
        at = int(options.get("at", len(body) // 2))
        if chunked:
            self.send_chunked(conn, body, int(options["chunked"]), stall, at, drop)
        else:
            self.send_plain(conn, body, stall, at, drop)

    def send_plain(self, conn, body, stall, at, drop):
        limit = len(body)
        if stall == "body":
            limit = min(limit, at)
        if drop is not None:
            limit = min(limit, drop)
        pos = 0
        while pos < limit:
            n = min(BLOCK, limit - pos)
            conn.sendall(body[pos:pos + n])
            pos += n
        if stall == "body" and (drop is None or drop > at):
            wait_for_close(conn)
        elif drop is not None and drop < len(body):
            self.abort(conn)

    def send_chunked(self, conn, body, size, stall, at, drop):
        sent = 0
        pos = 0
        while pos < len(body):
            piece = body[pos:pos + size]
            if stall == "chunksize" and pos >= at:
                wait_for_close(conn)
                return
            conn.sendall(b"%x\r\n" % len(piece))
            if drop is not None and sent + len(piece) > drop:
                conn.sendall(piece[:drop - sent])
                self.abort(conn)
                return
            conn.sendall(piece)
            sent += len(piece)
            pos += len(piece)
            if stall == "chunkcrlf" and pos >= at:
                wait_for_close(conn)
                return
            conn.sendall(b"\r\n")
        conn.sendall(b"0\r\n")
        if stall == "trailer":
            wait_for_close(conn)
            return
        conn.sendall(b"\r\n")

    def abort(self, conn):
        # A close without the TLS close_notify, as a broken connection ends.
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def send_status(self, conn, code, extra=""):
        conn.sendall(("HTTP/1.1 %d Status\r\n%sContent-Length: 0\r\nConnection: close\r\n\r\n"
                      % (code, extra)).encode())

    def log(self, file_path, request_line, headers, options):
        entry = json.dumps({"request": request_line, "headers": headers, "options": options})
        folder = os.path.dirname(file_path)
        if os.path.isdir(folder):
            with self.server.log_lock, open(os.path.join(folder, "requests.jsonl"), "a") as f:
                f.write(entry + "\n")


class StallHandler(socketserver.BaseRequestHandler):
    def handle(self):
        wait_for_close(self.request)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--stall-port", type=int, required=True)
    args = parser.parse_args()

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(args.cert, args.key)

    server = Server(("127.0.0.1", args.port), Handler)
    server.tls = tls
    server.root = os.path.realpath(args.root)
    server.counter = Counter()
    server.log_lock = threading.Lock()
    stall = Server(("127.0.0.1", args.stall_port), StallHandler)
    threading.Thread(target=stall.serve_forever, daemon=True).start()
    print("update server on 127.0.0.1:%d (stall port %d), root %s"
          % (args.port, args.stall_port, server.root), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
