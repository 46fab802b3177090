#!/usr/bin/python3
"""The device bench's network peer, in the run's namespace: on each hub N
it takes the guest's 16 KiB on 10.0.N.1:5001 into net-hubN.received and
sends this run's 16 KiB for the hub on 10.0.N.1:5002, as often as the guest
connects. It ends when the process given first does.
    device_bench_net_peer.py <pid> <hub>...
"""
import os
import selectors
import socket
import sys
import time

SIZE = 16384


def pattern(token, name):
    """The first SIZE bytes of the guest's pattern of `name`."""
    line = ("%s %s\n" % (token, name)).encode()
    return (line * (SIZE // len(line) + 1))[:SIZE]


def token():
    if os.path.exists("bench.env"):
        for line in open("bench.env"):
            if line.startswith("token="):
                return line.strip().split("=", 1)[1]
    return ""


def listener(address, port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # The interface's address may take a moment to be usable.
    for _ in range(50):
        try:
            s.bind((address, port))
            break
        except OSError:
            time.sleep(0.1)
    s.listen(4)
    s.setblocking(False)
    return s


def receive(conn, hub):
    conn.settimeout(120)
    data = b""
    while len(data) < SIZE:
        chunk = conn.recv(SIZE - len(data))
        if not chunk:
            break
        data += chunk
    with open("net-hub%s.received" % hub, "wb") as f:
        f.write(data)


def send(conn, data):
    conn.settimeout(120)
    conn.sendall(data)


def main():
    parent, hubs = int(sys.argv[1]), sys.argv[2:]
    run_token = token()
    sel = selectors.DefaultSelector()
    for hub in hubs:
        address = "10.0.%s.1" % hub
        sel.register(listener(address, 5001), selectors.EVENT_READ, (hub, "up"))
        sel.register(listener(address, 5002), selectors.EVENT_READ, (hub, "down"))
    while os.getppid() == parent:
        for key, _ in sel.select(timeout=1):
            hub, way = key.data
            try:
                conn, _ = key.fileobj.accept()
            except OSError:
                continue
            try:
                if way == "up":
                    receive(conn, hub)
                else:
                    send(conn, pattern(run_token, "hub%s-down" % hub))
            except OSError:
                pass
            conn.close()


main()
