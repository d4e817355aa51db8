#!/usr/bin/python3
"""A TCP forwarder whose listen queue is full at first, so that clients' connects stay pending
(their SYNs are dropped) until it starts accepting after --delay seconds. Accepted connections
are forwarded to --target. Prints the listening port on stdout."""
import argparse
import selectors
import socket
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("--target", type=int, required=True)
parser.add_argument("--delay", type=float, default=1.5)
args = parser.parse_args()

server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(0)
port = server.getsockname()[1]
fillers = []
for _ in range(2):  # a backlog of 0 still queues one; fill it
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    fillers.append(s)
time.sleep(0.2)
print(port, flush=True)
time.sleep(args.delay)

sel = selectors.DefaultSelector()
pairs = {}
server.setblocking(False)
sel.register(server, selectors.EVENT_READ)
dummy_left = len(fillers)
while True:
    for key, _ in sel.select(0.5):
        if key.fileobj is server:
            conn, _ = server.accept()
            if dummy_left > 0:
                dummy_left -= 1
                conn.close()
                continue
            upstream = socket.create_connection(("127.0.0.1", args.target))
            for a, b in ((conn, upstream), (upstream, conn)):
                a.setblocking(False)
                pairs[a] = b
                sel.register(a, selectors.EVENT_READ)
        else:
            src = key.fileobj
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            if not data:
                for s in (src, pairs.get(src)):
                    if s is not None and s in pairs:
                        sel.unregister(s)
                        pairs.pop(s)
                        s.close()
                continue
            pairs[src].sendall(data)
