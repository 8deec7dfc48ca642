#!/usr/bin/python3
"""User-space instructions the server spends per request, counted by callgrind.

Runs the server under `valgrind --tool=callgrind` with one worker thread twice, once for a
small and once for a large number of requests, and prints (Ir(large) - Ir(small)) /
(large - small): start-up and shut-down cancel out. Instruction counts repeat to within a
few per request, unlike timings.

  bench/callgrind_per_request.py BINARY h1 getBalance      # one keep-alive connection, 1,000 vs 5,000
  bench/callgrind_per_request.py BINARY h1 sendTransaction
  bench/callgrind_per_request.py BINARY h2 sendTransaction # h2load -t1 -c10 -m100, 4,000 vs 20,000
  bench/callgrind_per_request.py BINARY h1 getBalance --server-args "--log-requests /tmp/r.log"

--server-args adds arguments to the server's command line (split as a shell would).
--per-thread also prints each thread's share (callgrind --separate-threads): the worker's
and the request log writer's instructions apart. Threads are numbered in the order they
started.

The bodies are those of bench/run.py. Needs valgrind, and h2load for h2.
"""

import argparse
import json
import os
import random
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time

GENESIS = "qvenx1genesis" + "0" * 32
BODIES = {
    "getBalance": json.dumps(
        {"jsonrpc": "2.0", "id": 1, "method": "getBalance", "params": [GENESIS]}, separators=(",", ":")),
    "sendTransaction": json.dumps(
        {"jsonrpc": "2.0", "id": 1, "method": "sendTransaction", "params": [GENESIS, "bench-recipient", 1]},
        separators=(",", ":")),
}


def start(binary, port, outfile, server_args, per_thread):
    server = subprocess.Popen(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={outfile}",
         f"--separate-threads={'yes' if per_thread else 'no'}", binary, "--threads", "1", "--port", str(port),
         "--bind", "127.0.0.1", *server_args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(600):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return server
        except OSError:
            time.sleep(0.1)
    server.kill()
    sys.exit("the server did not start")


def http1(port, body, count):
    """`count` requests one after another on one kept-alive connection; returns the first answer."""
    request = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
    first = None
    with socket.create_connection(("127.0.0.1", port)) as s:
        pending = b""
        for _ in range(count):
            s.sendall(request)
            while True:
                end = pending.find(b"\r\n\r\n")
                if end >= 0:
                    length = int(re.search(rb"Content-Length: (\d+)", pending[:end], re.I).group(1))
                    total = end + 4 + length
                    if len(pending) >= total:
                        first = first or pending[:total]
                        pending = pending[total:]
                        break
                data = s.recv(65536)
                if not data:
                    sys.exit("the server closed the connection")
                pending += data
    return first


def http2(port, body, count):
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        f.write(body)
        f.flush()
        out = subprocess.run(["h2load", "-t1", "-c10", "-m100", "-n", str(count), "-H",
                              "content-type: application/json", "-d", f.name, f"http://127.0.0.1:{port}/"],
                             capture_output=True, text=True)
    answered = re.search(r"status codes: (\d+) 2xx", out.stdout)
    if not answered or int(answered.group(1)) != count:
        sys.exit(f"h2load did not get {count} answers:\n{out.stdout}")
    return None


def total_of(path):
    with open(path) as f:
        return next(int(line.split()[1]) for line in f if line.startswith(("summary:", "totals:")))


def instructions(binary, protocol, method, count, server_args, per_thread):
    """The total Ir, a list of each thread's Ir (empty unless per_thread), and the first answer."""
    port = random.randint(20000, 60000)
    with tempfile.TemporaryDirectory() as tmp:
        outfile = os.path.join(tmp, "callgrind.out")
        server = start(binary, port, outfile, server_args, per_thread)
        first = (http1 if protocol == "h1" else http2)(port, BODIES[method], count)
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=300)
        if not per_thread:
            return total_of(outfile), [], first
        # One file per thread: callgrind.out-01, -02, ...
        files = sorted((f for f in os.listdir(tmp) if re.fullmatch(r"callgrind\.out-\d+", f)),
                       key=lambda f: int(f.rsplit("-", 1)[1]))
        threads = [total_of(os.path.join(tmp, f)) for f in files]
    return sum(threads), threads, first


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("protocol", choices=["h1", "h2"])
    parser.add_argument("method", choices=sorted(BODIES))
    parser.add_argument("--small", type=int)
    parser.add_argument("--large", type=int)
    parser.add_argument("--server-args", default="", help="more arguments for the server, e.g. '--log-requests F'")
    parser.add_argument("--per-thread", action="store_true", help="also print each thread's instructions per request")
    args = parser.parse_args()
    server_args = shlex.split(args.server_args)
    small = args.small or (1000 if args.protocol == "h1" else 4000)
    large = args.large or (5000 if args.protocol == "h1" else 20000)
    small_ir, small_threads, first = instructions(args.binary, args.protocol, args.method, small, server_args,
                                                  args.per_thread)
    large_ir, large_threads, _ = instructions(args.binary, args.protocol, args.method, large, server_args,
                                              args.per_thread)
    extra = f" ({args.server_args})" if server_args else ""
    print(f"{args.protocol} {args.method}{extra}: {small_ir} Ir for {small}, {large_ir} Ir for {large}: "
          f"{(large_ir - small_ir) / (large - small):.1f} Ir per request")
    if len(small_threads) == len(large_threads):
        for n, (a, b) in enumerate(zip(small_threads, large_threads), start=1):
            print(f"  thread {n}: {(b - a) / (large - small):.1f} Ir per request")
    elif args.per_thread:
        print(f"  threads differ between the runs ({len(small_threads)} and {len(large_threads)}): no split")
    if first:
        print(first.decode(errors="replace"))


if __name__ == "__main__":
    main()
