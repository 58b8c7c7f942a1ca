#!/usr/bin/python3
"""Latency of the owner's text webhook while slow clients hold connections.

Usage: slow_clients_probe.py PORT OWNER [SLOW] [PROBES]

Opens SLOW (1,000) connections to 127.0.0.1:PORT: a third send a request
head a byte at a time, a third a body a byte at a time, a third nothing.
Then PROBES (200) owner webhooks, each on a fresh connection, one after the
other, all within the service's 10 s head deadline. Prints one line for
bench/webhook_load.sh:
  PROBE slow_opened=N slow_open=N probes=N answered=N p50_us=N p99_us=N max_us=N
(slow_open: how many were still open after the probes.)
Loopback only; every loop is bounded; it closes what it opened.
"""
import socket
import sys
import time

port, owner = int(sys.argv[1]), sys.argv[2]
slow_count = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
probe_count = int(sys.argv[4]) if len(sys.argv) > 4 else 200

body = ('{"sender":"%s","message":"hi"}' % owner).encode()
probe = (b"POST /whatsapp/incoming/text HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
starts = [b"POST /whatsapp/incoming/text HTTP/1.1\r\nX-Drip: ",
          b"POST /whatsapp/incoming/text HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n{",
          b""]

slow = []
for i in range(slow_count):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        if starts[i % 3]:
            s.sendall(starts[i % 3])
    except OSError:  # a server that cannot take them all
        continue
    slow.append((s, i % 3 != 2))


def drip():
    for s, dripping in slow:
        if dripping:
            try:
                s.send(b"a")
            except OSError:
                pass


latencies, answered = [], 0
deadline = time.monotonic() + 8  # within the service's 10 s head deadline
for n in range(probe_count):
    if time.monotonic() > deadline:
        break
    if n % 20 == 0:
        drip()
    began = time.perf_counter()
    answer = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as p:
            p.sendall(probe)
            while b"\r\n\r\n" not in answer:
                chunk = p.recv(4096)
                if not chunk:
                    break
                answer += chunk
    except OSError:  # refused, reset or no answer within 5 s: counted as not answered
        pass
    latencies.append((time.perf_counter() - began) * 1e6)
    if answer.startswith(b"HTTP/1.1 200"):
        answered += 1

still_open = 0
for s, _ in slow:
    s.setblocking(False)
    try:
        still_open += 1 if s.recv(1) else 0
    except BlockingIOError:
        still_open += 1
    except OSError:
        pass
    s.close()

latencies.sort()
pick = lambda q: int(latencies[min(len(latencies) - 1, int(q * len(latencies)))]) if latencies else 0
print("PROBE slow_opened=%d slow_open=%d probes=%d answered=%d p50_us=%d p99_us=%d max_us=%d"
      % (len(slow), still_open, len(latencies), answered, pick(0.5), pick(0.99), int(latencies[-1]) if latencies else 0))
