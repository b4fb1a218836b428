#!/usr/bin/env python3
"""A one-shot HTTPS peer for the HTTP client's tests, on 127.0.0.1 only.

Usage: tls_redirect_server.py CERT KEY PORT_FILE REDIRECT_URL
Listens on an ephemeral port, which it writes to PORT_FILE (whole, at once)
once it accepts connections. Serves at most two connections (15 s each at
most): "/ok" answers 200 with the body "secure"; any other path answers 302 to
REDIRECT_URL.
"""
import os
import socket
import ssl
import sys

cert, key, port_file, target = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(4)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
server.settimeout(15)
for _ in range(2):
    try:
        conn, _ = server.accept()
        conn.settimeout(10)
        tls = ctx.wrap_socket(conn, server_side=True)
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 65536:
            chunk = tls.recv(4096)
            if not chunk:
                break
            data += chunk
        path = data.split(b" ")[1] if b" " in data else b""
        if path == b"/ok":
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure")
        else:
            tls.sendall(("HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n" % target).encode())
        tls.close()
    except (OSError, ssl.SSLError) as e:
        print("tls peer: %s" % e, flush=True)
