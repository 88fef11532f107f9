#!/usr/bin/env python3
"""How oska-time-sim carries a fleet's WebSockets.

    bench/time_sim/websocket_load.py build/tools/time_sim/oska-time-sim 1000

Starts the simulator on a free loopback port under a soft open-file limit of 1024 (systemd's
default; the simulator raises it itself), opens N WebSockets that each subscribe to the
current time as the vehicle's client does, waits for the first push on every one and reports
the time taken, the simulator's threads, open files and resident memory.
"""
import base64
import json
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def soft_limit_1024():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))


def open_websocket(port, number):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("connection %d closed during the handshake" % number)
        answer += chunk
    if b" 101 " not in answer.split(b"\r\n")[0]:
        raise RuntimeError("connection %d: %r" % (number, answer.split(b"\r\n")[0]))
    text = json.dumps({"action": "subscribe", "subscriptionId": "s%d" % number, "resource": "times",
                       "id": "current"}).encode()
    mask = os.urandom(4)
    s.sendall(bytes([0x81, 0x80 | len(text)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(text)))
    return s


def main():
    program, count = sys.argv[1], int(sys.argv[2])
    port = free_port()
    log = tempfile.NamedTemporaryFile(mode="w+", prefix="time-sim-", suffix=".log")
    sim = subprocess.Popen([program, "--port", str(port)], stdout=log, preexec_fn=soft_limit_1024)
    try:
        deadline = time.monotonic() + 10
        while "listening" not in open(log.name).read():
            if time.monotonic() > deadline or sim.poll() is not None:
                raise RuntimeError("the simulator did not start: " + open(log.name).read())
            time.sleep(0.05)
        print(open(log.name).read().strip())
        started = time.monotonic()
        sockets = [open_websocket(port, i) for i in range(count)]
        opened = time.monotonic()
        for s in sockets:
            header = s.recv(2)
            if not header or header[0] != 0x81:
                raise RuntimeError("no push of the current time")
        pushed = time.monotonic()
        status = dict(line.split(":", 1) for line in open("/proc/%d/status" % sim.pid) if ":" in line)
        print("%d WebSockets: opened and subscribed in %.2f s, all pushed %.2f s later; "
              "threads %s, open files %d, resident %s" %
              (count, opened - started, pushed - opened, status["Threads"].strip(),
               len(os.listdir("/proc/%d/fd" % sim.pid)), status["VmRSS"].strip()))
        for s in sockets:
            s.close()
    finally:
        sim.terminate()
        sim.wait(10)


if __name__ == "__main__":
    main()
