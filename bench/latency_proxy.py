#!/usr/bin/env python3
"""A TCP proxy on loopback that delays each direction by a fixed time, as a wide-area link would.

    latency_proxy.py TARGET_PORT [DELAY_MS]

Listens on an ephemeral port of 127.0.0.1, prints it on a line of its own, and forwards every connection to
127.0.0.1:TARGET_PORT. Every piece of data reaches the other side DELAY_MS (default 25) after it arrived, in
order, so a round trip costs twice the delay while the bandwidth stays that of loopback.
"""
import asyncio
import sys


async def pump(reader, writer, delay):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                try:
                    writer.write_eof()
                except OSError:
                    pass
                return
            writer.write(data)
            try:
                await writer.drain()
            except OSError:
                return

    sender = asyncio.create_task(deliver())
    try:
        while True:
            try:
                data = await reader.read(1 << 16)
            except OSError:
                data = b""
            queue.put_nowait((loop.time() + delay, data))
            if not data:
                break
    finally:
        await sender


async def handle(client_reader, client_writer, target_port, delay):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pump(client_reader, server_writer, delay), pump(server_reader, client_writer, delay))
    for writer in (client_writer, server_writer):
        writer.close()


async def main():
    target_port = int(sys.argv[1])
    delay = (float(sys.argv[2]) if len(sys.argv) > 2 else 25.0) / 1000.0
    server = await asyncio.start_server(lambda r, w: handle(r, w, target_port, delay), "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
