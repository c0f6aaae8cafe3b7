#!/usr/bin/env python3
"""Loopback HTTP(S) server that answers every request after a fixed delay.

asyncio, so that hundreds of waiting connections cost no thread each. Prints
{"port": P, "ca_file": ...} on stdout when ready; exits when stdin closes.
"""
import argparse
import asyncio
import json
import os
import ssl
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "cloud_server"))
from testca import make_test_ca  # noqa: E402

ANSWER = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"


async def serve(reader, writer, delay):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            if length:
                await reader.readexactly(length)
            await asyncio.sleep(delay)
            writer.write(ANSWER)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
        pass
    finally:
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--delay", type=float, default=1.0)
    parser.add_argument("--tls", action="store_true")
    args = parser.parse_args()
    context = None
    paths = {"ca_file": ""}
    if args.tls:
        paths = make_test_ca(args.state_dir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(paths["cert_file"], paths["key_file"])
    server = await asyncio.start_server(lambda r, w: serve(r, w, args.delay), "127.0.0.1", 0,
                                        ssl=context, backlog=2048)
    port = server.sockets[0].getsockname()[1]
    print(json.dumps({"port": port, "ca_file": paths["ca_file"]}), flush=True)
    loop = asyncio.get_running_loop()
    stdin_closed = loop.create_future()
    loop.add_reader(sys.stdin.fileno(), lambda: os.read(sys.stdin.fileno(), 4096) or
                    (stdin_closed.done() or stdin_closed.set_result(None)))
    async with server:
        await stdin_closed


asyncio.run(main())
