#!/usr/bin/env python3
"""A loopback server that reads every request whole and throws its body away, for upload benchmarks.

    upload_sink.py [LOG]

Prints its port on a line of its own. GET /releases/latest_manifest is answered 404 (no release yet, so no
backup); every other request 200 with a body that serves as an upload reply and as a signature reply. Each
connection is served on a thread of its own, one request per connection. With LOG, each request appends a line
"METHOD PATH SECONDS" to it: the time from the request's first byte to the last byte of its body, the transfer
as the server sees it.
"""
import socket
import sys
import threading
import time

log_lock = threading.Lock()


def serve(conn):
    buf = bytearray(1 << 20)
    data = b""
    start = None
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            conn.close()
            return
        if start is None:
            start = time.monotonic()
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    lower = head.lower()
    if b"transfer-encoding: chunked" in lower:
        tail = rest[-16:]
        while not tail.endswith(b"0\r\n\r\n"):
            n = conn.recv_into(buf)
            if n == 0:
                break
            tail = (tail + bytes(buf[max(0, n - 16):n]))[-16:]
    elif b"content-length:" in lower:
        length = int(lower.split(b"content-length:")[1].split(b"\r\n")[0])
        got = len(rest)
        while got < length:
            n = conn.recv_into(buf)
            if n == 0:
                break
            got += n
    if len(sys.argv) > 1:
        method, path = head.split(b" ")[0:2]
        with log_lock, open(sys.argv[1], "a") as log:
            log.write("%s %s %.3f\n" % (method.decode(), path.decode().split("?")[0], time.monotonic() - start))
    if head.startswith(b"GET /releases/latest_manifest"):
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    else:
        body = b'{"url":"https://cdn.example/payload","signature":"bench"}'
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
    conn.close()


def main():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
