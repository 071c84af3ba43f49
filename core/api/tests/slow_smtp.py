#!/usr/bin/python3
"""A slow SMTP server on loopback for the outbox tests.

    slow_smtp.py FOLDER DELAY_MS

No TLS; any AUTH PLAIN or LOGIN is accepted. Every message is held DELAY_MS
before the 250 that accepts it, and written to FOLDER as NNNNNN.eml first;
FOLDER/data-started gets one line each time a client has sent DATA, so a
test can act while a send is in flight. Many connections at once. The port
is printed on stdout once the server listens; it runs until killed or until
the test that started it is gone (a fixed lifetime ended it under a test
that was only slow, on a busy machine).
"""
import asyncio
import itertools
import os
import sys

FOLDER = sys.argv[1]
DELAY = int(sys.argv[2]) / 1000.0
COUNTER = itertools.count(1)


async def handle(reader, writer):
    async def reply(text):
        writer.write(text.encode() + b"\r\n")
        await writer.drain()

    try:
        await reply("220 slow ready")
        while True:
            line = await reader.readline()
            if not line:
                return
            cmd = line.decode("utf-8", "replace").strip()
            verb = cmd.split(" ")[0].upper()
            if verb in ("EHLO", "HELO"):
                await reply("250-slow\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 100000000")
            elif verb == "AUTH":
                parts = cmd.split(" ")
                if parts[1].upper() == "LOGIN":
                    await reply("334 VXNlcm5hbWU6")
                    await reader.readline()
                    await reply("334 UGFzc3dvcmQ6")
                    await reader.readline()
                elif len(parts) < 3:
                    await reply("334 ")
                    await reader.readline()
                await reply("235 ok")
            elif verb in ("MAIL", "RCPT", "RSET", "NOOP"):
                await reply("250 ok")
            elif verb == "DATA":
                with open(os.path.join(FOLDER, "data-started"), "a") as f:
                    f.write("1\n")
                await reply("354 go on")
                data = b""
                while True:
                    chunk = await reader.readline()
                    if not chunk or chunk == b".\r\n":
                        break
                    data += chunk
                n = next(COUNTER)
                path = os.path.join(FOLDER, "%06d.eml" % n)
                with open(path + ".tmp", "wb") as f:
                    f.write(data)
                os.rename(path + ".tmp", path)
                await asyncio.sleep(DELAY)
                await reply("250 ok %06d" % n)
            elif verb == "QUIT":
                await reply("221 bye")
                return
            else:
                await reply("502 no")
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    parent = os.getppid()
    while os.getppid() == parent:
        await asyncio.sleep(1)


asyncio.run(main())
