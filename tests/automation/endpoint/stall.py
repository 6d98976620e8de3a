#!/usr/bin/env python3
"""A client that sends an admitted POST's headers and part of its body, then goes quiet.

Usage: stall.py PORT TOKEN
Prints the status line of whatever the endpoint answers (or "closed" when the connection ends
without one) and whether the connection was closed after it.
"""
import socket
import sys

port, token = int(sys.argv[1]), sys.argv[2]
body_start = b'{"jsonrpc":"2.0","id":1,'
head = (
    f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {token}\r\n"
    f"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n"
).encode()

with socket.create_connection(("127.0.0.1", port)) as s:
    s.settimeout(30)
    s.sendall(head + body_start)
    received = b""
    while b"\r\n\r\n" not in received:
        chunk = s.recv(4096)
        if not chunk:
            break
        received += chunk
    if b"\r\n" not in received:
        print("closed")
        sys.exit(0)
    print(received.split(b"\r\n", 1)[0].decode())
    # After a refusal with the announced body unread the server drops the connection.
    try:
        rest = s.recv(4096)
        print("closed" if not rest else "open")
    except socket.timeout:
        print("open")
