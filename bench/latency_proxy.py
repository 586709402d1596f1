#!/usr/bin/env python3
"""A TCP proxy on loopback that delays each direction by a fixed time, as a wide-area link would.

    latency_proxy.py TARGET_PORT [DELAY_MS [RATE_MB_S]]

Listens on an ephemeral port of 127.0.0.1, prints it on a line of its own, and forwards every connection to
127.0.0.1:TARGET_PORT. Every piece of data reaches the other side DELAY_MS (default 25) after it arrived, in
order, so a round trip costs twice the delay. With RATE_MB_S (megabytes of 10^6 bytes a second), each direction
of the link carries at most that much, shared by all connections, as one line of that speed would: a piece
leaves once the pieces before it in that direction have gone, and the proxy stops reading a connection while
more than a second's worth of its data waits to go. Without it, the bandwidth is that of loopback.
"""
import asyncio
import sys


class Link:
    """One direction of the link: when it is free again to carry the next byte."""

    def __init__(self, rate):
        self.rate = rate
        self.free_at = 0.0

    def depart(self, now, size):
        """The time at which a piece of `size` bytes that arrives `now` has gone onto the line."""
        if not self.rate:
            return now
        self.free_at = max(now, self.free_at) + size / self.rate
        return self.free_at


async def pump(reader, writer, delay, link):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()
    waiting = [0]  # bytes read and not yet delivered
    drained = asyncio.Event()
    limit = max(1 << 20, int(link.rate or 0))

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
            waiting[0] -= len(data)
            drained.set()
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
            now = loop.time()
            queue.put_nowait((link.depart(now, len(data)) + delay, data))
            if not data:
                break
            waiting[0] += len(data)
            while waiting[0] > limit and not sender.done():
                drained.clear()
                await drained.wait()
    finally:
        await sender


async def handle(client_reader, client_writer, target_port, delay, up, down):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pump(client_reader, server_writer, delay, up), pump(server_reader, client_writer, delay, down))
    for writer in (client_writer, server_writer):
        writer.close()


async def main():
    target_port = int(sys.argv[1])
    delay = (float(sys.argv[2]) if len(sys.argv) > 2 else 25.0) / 1000.0
    rate = float(sys.argv[3]) * 1e6 if len(sys.argv) > 3 else None
    up, down = Link(rate), Link(rate)
    server = await asyncio.start_server(lambda r, w: handle(r, w, target_port, delay, up, down), "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
