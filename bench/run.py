#!/usr/bin/python3
"""The whole measuring run behind `make bench`.

In order: the in-process Google Benchmarks; getBalance load on 127.0.0.1 against our
server and against Debian's nginx-light (one worker and two) answering a fixed body of the
same shape, alternating, three rounds, medians; the same HTTP/1.1 load on a server with
--log-requests FILE and on one without, alternating; sendTransaction load, three runs on one
server; resident memory per stored transfer; WebSocket fan-out; start-up time;
dev_advanceSlots, --slot-time and --history; the test-suite figures (below). Prints one
summary table and writes it with the machine description to bench/RESULTS.md.

The dev part gives the test-suite figures: snapshot, revert and the write path with a
snapshot held, from the in-process BM_Dev benchmarks; and the keep-alive loop a suite runs
(bench/wrk/dev_loop.lua against a --dev server, one connection), beside the same
one-connection getBalance load on our server and on nginx, alternating.

Load runs go through loopback only. When run as root outside a private network namespace
the script starts itself again inside one (`unshare --net`), so port 8899 and the nginx
ports are its own; --no-netns runs where it is.

Load generators: wrk (HTTP/1.1, bench/wrk/rpc.lua) and h2load (h2c). A run whose generator
reports any error or any non-2xx answer makes the whole bench fail: a figure that counts
error answers measures the wrong thing.
"""

import argparse
import datetime
import http.client
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETNS_MARK = "QUIVEN_BENCH_IN_NETNS"
GENESIS = "qvenx1genesis" + "0" * 32
OUR_PORT = 8899
NGINX_H1_PORT = 18080  # + 10 for each further nginx
NGINX_H2_PORT = 18081

GET_BALANCE = json.dumps(
    {"jsonrpc": "2.0", "id": 1, "method": "getBalance", "params": [GENESIS]}, separators=(",", ":"))
SEND_TRANSACTION = json.dumps(
    {"jsonrpc": "2.0", "id": 1, "method": "sendTransaction", "params": [GENESIS, "bench-recipient", 1]},
    separators=(",", ":"))

# The CORS headers our server sends on every answer, so nginx writes a comparable header block.
NGINX_CONF = """\
worker_processes {workers};
{user}
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    server_tokens off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    keepalive_requests 100000000;
    keepalive_timeout 120s;
    server {{
        listen 127.0.0.1:{h1_port};
        listen 127.0.0.1:{h2_port} http2;
        location = / {{
            default_type application/json;
            add_header access-control-allow-origin "*" always;
            add_header vary "origin, access-control-request-method, access-control-request-headers" always;
            return 200 '{body}';
        }}
    }}
}}
"""


def log(*args):
    print(*args, file=sys.stderr, flush=True)


class BenchError(Exception):
    pass


# ---------------------------------------------------------------- processes


def port_answers(port, request, timeout=0.2):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(request)
            return s.recv(4096).startswith(b"HTTP/1.1 ")
    except OSError:
        return False


def process_cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / os.sysconf("SC_CLK_TCK")


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except OSError:
                pass
    return found


def wait_until(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.01)
    raise BenchError(f"{what} did not come up within {seconds} s")


class OurServer:
    def __init__(self, binary, port=OUR_PORT, extra_args=()):
        args = [binary] + ([] if port == OUR_PORT else ["--port", str(port)]) + list(extra_args)
        self.process = subprocess.Popen(
            args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env={**os.environ, "NO_COLOR": "1"})
        self.h1_port = self.h2_port = port
        health = b"GET /health HTTP/1.1\r\nHost: b\r\n\r\n"
        wait_until(lambda: self.process.poll() is None and port_answers(port, health), 10, "the server")

    @property
    def pid(self):
        return self.process.pid

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise BenchError("no VmRSS")

    def cpu_seconds(self):
        return process_cpu_seconds([self.pid])

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.returncode not in (0, -signal.SIGTERM, -signal.SIGKILL):
            raise BenchError(f"the server ended with status {self.process.returncode} during the bench")


class Nginx:
    def __init__(self, workers, index, body, directory):
        self.dir = os.path.join(directory, f"nginx-{workers}")
        os.makedirs(self.dir, exist_ok=True)
        self.h1_port = NGINX_H1_PORT + 10 * index
        self.h2_port = NGINX_H2_PORT + 10 * index
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(workers=workers, dir=self.dir, h1_port=self.h1_port, h2_port=self.h2_port,
                                      body=body, user=nginx_user_line()))
        self.process = subprocess.Popen(
            ["nginx", "-p", self.dir, "-c", os.path.join(self.dir, "nginx.conf"), "-g", "daemon off;"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        request = f"POST / HTTP/1.1\r\nHost: b\r\nContent-Length: {len(body)}\r\n\r\n{body}".encode()
        wait_until(lambda: self.process.poll() is None and port_answers(self.h1_port, request), 10,
                   f"nginx ({workers} workers, see {self.dir}/error.log)")
        self.pids = [self.process.pid] + children_of(self.process.pid)

    def cpu_seconds(self):
        return process_cpu_seconds(self.pids)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)  # graceful: workers finish, master removes its pid
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def nginx_user_line():
    # As the real root, workers drop to nobody; as root of a user namespace (unshare -r)
    # only our own identity is mapped, so workers keep it.
    if os.geteuid() != 0:
        return ""
    try:
        with open("/proc/self/uid_map") as f:
            first = f.read().split()
        if first[:3] == ["0", "0", "4294967295"]:
            return "user nobody nogroup;"
    except OSError:
        pass
    return "user root root;"


# ---------------------------------------------------------------- load generators


def run_wrk(port, body, threads, connections, depth, seconds, script="rpc.lua"):
    env = {**os.environ, "WRK_BODY": body, "WRK_DEPTH": str(depth)}
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", "10s",
           "-s", os.path.join(ROOT, "bench", "wrk", script), f"http://127.0.0.1:{port}/"]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=seconds + 60)
    m = re.search(r"WRK_RESULT requests=(\d+) duration_us=(\d+) connect=(\d+) read=(\d+) write=(\d+) "
                  r"status=(\d+) timeout=(\d+)", out.stdout)
    if out.returncode != 0 or not m:
        raise BenchError(f"wrk failed: {' '.join(cmd)}\n{out.stdout}\n{out.stderr}")
    requests, duration_us, *errors = (int(x) for x in m.groups())
    if any(errors):
        raise BenchError("wrk reported errors (connect, read, write, non-2xx, timeout = "
                         f"{errors}) on port {port}: {' '.join(cmd)}")
    return {"rate": requests / (duration_us / 1e6), "requests": requests}


def run_h2load(port, body_file, clients, streams, seconds=None, requests=None):
    cmd = ["h2load", "-t1", f"-c{clients}", f"-m{streams}", "-H", "content-type: application/json",
           "-d", body_file]
    cmd += ["-D", str(seconds)] if seconds else ["-n", str(requests)]
    cmd.append(f"http://127.0.0.1:{port}/")
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=(seconds or 0) + 600)
    text = out.stdout
    done = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                     r"(\d+) errored, (\d+) timeout", text)
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text)
    rate = re.search(r"finished in [\d.]+m?s, ([\d.]+) req/s", text)
    if out.returncode != 0 or not (done and codes and rate):
        raise BenchError(f"h2load failed: {' '.join(cmd)}\n{text}\n{out.stderr}")
    succeeded, failed, errored, timed_out = (int(done.group(i)) for i in (4, 5, 6, 7))
    non_2xx = sum(int(codes.group(i)) for i in (2, 3, 4))
    # The 2xx count may include an answer whose headers came before the end of the run and
    # whose body did not: it is then neither done nor failed.
    if failed or errored or timed_out or non_2xx or int(codes.group(1)) < succeeded:
        raise BenchError(f"h2load reported {failed} failed, {errored} errored, {timed_out} timed out, "
                         f"{non_2xx} non-2xx on port {port}: {' '.join(cmd)}")
    return {"rate": float(rate.group(1)), "requests": succeeded}


def rpc_call(port, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("POST", "/", body, {"Content-Type": "application/json"})
    answer = conn.getresponse()
    data = answer.read()
    conn.close()
    return answer.status, data


def status_figure(port, name):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/status")
    data = json.loads(conn.getresponse().read())
    conn.close()
    return data[name]


# ---------------------------------------------------------------- the parts


def in_process(build, min_time, out_dir, name_filter=None):
    """Google Benchmarks (those matching name_filter, or all); returns the parsed JSON report."""
    report = os.path.join(out_dir, "benchmarks.json" if name_filter is None else f"benchmarks-{name_filter}.json")
    cmd = [os.path.join(build, "benchmarks"), f"--benchmark_min_time={min_time}",
           f"--benchmark_out={report}", "--benchmark_out_format=json"]
    if name_filter is not None:
        cmd.append(f"--benchmark_filter={name_filter}")
    log("== in-process benchmarks:", " ".join(cmd))
    subprocess.run(cmd, check=True, stdout=sys.stderr)
    with open(report) as f:
        return json.load(f)


def benchmark_entry(report, prefix, threads):
    for b in report["benchmarks"]:
        if b["name"].startswith(prefix) and b.get("threads", 1) == threads and b.get("run_type") != "aggregate":
            return b
    raise BenchError(f"no benchmark {prefix} on {threads} threads")


def named_entry(report, name):
    """The one run of the benchmark called name, or name/... (the suffix Google Benchmark adds
    for manual time or a fixed iteration count)."""
    for b in report["benchmarks"]:
        if (b["name"] == name or b["name"].startswith(name + "/")) and b.get("run_type") != "aggregate":
            if b.get("error_occurred"):
                raise BenchError(f"{b['name']}: {b.get('error_message')}")
            return b
    raise BenchError(f"no benchmark {name}")


def to_ns(entry, key):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[entry["time_unit"]]
    return entry[key] * scale


GET_BALANCE_LOADS = [
    # name, generator, arguments
    ("getBalance, HTTP/1.1 keep-alive, `wrk -t1 -c50`", "wrk", dict(threads=1, connections=50, depth=1)),
    ("getBalance, HTTP/1.1 keep-alive, `wrk -t2 -c100`", "wrk", dict(threads=2, connections=100, depth=1)),
    ("getBalance, pipelined 16 deep, `wrk -t1 -c50`", "wrk", dict(threads=1, connections=50, depth=16)),
    ("getBalance, h2c, `h2load -t1 -c10 -m100`", "h2load", dict(clients=10, streams=100)),
    ("getBalance, h2c, `h2load -t1 -c50 -m10`", "h2load", dict(clients=50, streams=10)),
]


def one_load(target, generator, args, body, body_file, seconds):
    """Answers per second, and the server's CPU time per answer in microseconds (a figure
    that other work on the machine disturbs less than the rate)."""
    cpu_before = target.cpu_seconds()
    if generator == "wrk":
        result = run_wrk(target.h1_port, body, seconds=seconds, **args)
    else:
        result = run_h2load(target.h2_port, body_file, seconds=seconds, **args)
    return result["rate"], (target.cpu_seconds() - cpu_before) * 1e6 / max(result["requests"], 1)


def get_balance_loads(build, seconds, rounds, tmp):
    log(f"== getBalance loads: ours vs nginx (1 and 2 workers), {rounds} rounds of {seconds} s, alternating")
    ours = OurServer(os.path.join(build, "quiven-rpc-server"))
    nginxes = []
    try:
        status, answer = rpc_call(OUR_PORT, GET_BALANCE)
        if status != 200 or b'"result"' not in answer:
            raise BenchError(f"getBalance answered {status} {answer!r}")
        body = answer.decode()
        nginxes = [Nginx(1, 0, body, tmp), Nginx(2, 1, body, tmp)]
        body_file = os.path.join(tmp, "getBalance.json")
        targets = [("ours", ours), ("nginx, 1 worker", nginxes[0]), ("nginx, 2 workers", nginxes[1])]
        rates = {(load[0], name): [] for load in GET_BALANCE_LOADS for name, _ in targets}
        cpu = {key: [] for key in rates}
        for r in range(rounds):
            for name, generator, args in GET_BALANCE_LOADS:
                # Rotate who goes first so no one always runs on a machine warmed by another.
                for who, target in targets[r % 3:] + targets[:r % 3]:
                    rate, us = one_load(target, generator, args, GET_BALANCE, body_file, seconds)
                    rates[(name, who)].append(rate)
                    cpu[(name, who)].append(us)
                    log(f"  round {r + 1}: {name} | {who}: {rate:,.0f}/s, {us:.1f} µs CPU per answer")
        return rates, cpu, len(body)
    finally:
        for n in nginxes:
            n.stop()
        ours.stop()


REQUEST_LOG_LOAD = ("getBalance, HTTP/1.1 keep-alive, `wrk -t1 -c50`", dict(threads=1, connections=50, depth=1))


def request_log_loads(build, seconds, rounds, tmp):
    """The same load on a server with --log-requests FILE and on one without, both running
    side by side (the idle one costs nothing), alternating who goes first."""
    name, args = REQUEST_LOG_LOAD
    log(f"== {name}: --log-requests FILE vs none, {rounds} rounds of {seconds} s, alternating")
    log_path = os.path.join(tmp, "requests.log")
    binary = os.path.join(build, "quiven-rpc-server")
    plain = OurServer(binary, OUR_PORT)
    logged = None
    try:
        logged = OurServer(binary, OUR_PORT + 1, ["--log-requests", log_path])
        targets = [("without", plain), ("with", logged)]
        rates = {who: [] for who, _ in targets}
        cpu = {who: [] for who, _ in targets}
        answered = 0
        for r in range(rounds):
            for who, target in targets[r % 2:] + targets[:r % 2]:
                cpu_before = target.cpu_seconds()
                result = run_wrk(target.h1_port, GET_BALANCE, seconds=seconds, **args)
                rates[who].append(result["rate"])
                cpu[who].append((target.cpu_seconds() - cpu_before) * 1e6 / max(result["requests"], 1))
                if who == "with":
                    answered += result["requests"]
                log(f"  round {r + 1}: {who} --log-requests: {result['rate']:,.0f}/s, {cpu[who][-1]:.1f} µs CPU")
    finally:
        if logged:
            logged.stop()
        plain.stop()
    # Read once the server is gone: every line it queued is written by then.
    lines = dropped = 0
    with open(log_path, "rb") as f:
        for line in f:
            lines += 1
            m = re.search(rb',"dropped":(\d+)\}$', line.rstrip(b"\n"))
            if m:
                dropped += int(m.group(1))
    if lines + dropped < answered:
        raise BenchError(f"{answered} answers counted but {lines} lines and {dropped} dropped in the request log")
    return {"name": name, "rates": rates, "cpu": cpu, "lines": lines, "dropped": dropped, "answered": answered}


def send_transaction_loads(build, seconds, runs, tmp):
    body_file = os.path.join(tmp, "sendTransaction.json")
    results = {}
    for name, generator, args in [
        ("sendTransaction, pipelined 16 deep, `wrk -t1 -c50`", "wrk", dict(threads=1, connections=50, depth=16)),
        ("sendTransaction, h2c, `h2load -t1 -c10 -m100`", "h2load", dict(clients=10, streams=100)),
    ]:
        log(f"== {name}: {runs} runs of {seconds} s on one server")
        server = OurServer(os.path.join(build, "quiven-rpc-server"))
        try:
            status, answer = rpc_call(OUR_PORT, SEND_TRANSACTION)
            signature = rb'\{"id":1,"jsonrpc":"2.0","result":"[1-9A-HJ-NP-Za-km-z]+"\}'
            if status != 200 or not re.fullmatch(signature, answer):
                raise BenchError(f"sendTransaction answered {status} {answer!r}")
            counted = 1
            rates = []
            for r in range(runs):
                if generator == "wrk":
                    result = run_wrk(OUR_PORT, SEND_TRANSACTION, seconds=seconds, **args)
                else:
                    result = run_h2load(OUR_PORT, body_file, seconds=seconds, **args)
                rates.append(result["rate"])
                counted += result["requests"]
                log(f"  run {r + 1}: {result['rate']:,.0f}/s")
            # Every answer the generator counted must have been a stored transfer, not a refusal.
            stored = status_figure(OUR_PORT, "total_transactions")
            if stored < counted:
                raise BenchError(f"{counted} answers counted but only {stored} transfers stored")
            results[name] = {"rates": rates, "stored": stored, "rss_mib": server.rss_kib() / 1024}
        finally:
            server.stop()
    return results


def memory_per_transfer(build, count, tmp):
    log(f"== memory: resident growth over {count:,} sendTransaction calls")
    body_file = os.path.join(tmp, "sendTransaction.json")
    server = OurServer(os.path.join(build, "quiven-rpc-server"))
    try:
        before = server.rss_kib()
        run_h2load(OUR_PORT, body_file, clients=10, streams=100, requests=count)
        stored = status_figure(OUR_PORT, "total_transactions")
        if stored != count:
            raise BenchError(f"{count} sendTransaction calls stored {stored} transfers")
        after = server.rss_kib()
    finally:
        server.stop()
    per = (after - before) * 1024 / count
    log(f"  VmRSS {before:,} KiB -> {after:,} KiB: {per:.0f} bytes per transfer")
    return {"before_kib": before, "after_kib": after, "bytes": per}


def slots_and_history(build, write_seconds, runs, history, history_seconds, tmp):
    """dev_advanceSlots [10000] on an idle ledger; the sendTransaction rate with --slot-time 400
    against the same load without it, runs alternating; resident memory under --history."""
    binary = os.path.join(build, "quiven-rpc-server")
    body_file = os.path.join(tmp, "sendTransaction.json")
    results = {}

    log("== dev_advanceSlots [10000] on an idle ledger, round trip over HTTP/1.1")
    server = OurServer(binary, extra_args=["--dev"])
    try:
        times = []
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "dev_advanceSlots", "params": [10000]})
        for _ in range(7):
            started = time.perf_counter()
            status, answer = rpc_call(OUR_PORT, body)
            times.append((time.perf_counter() - started) * 1000)
            if status != 200 or b'"result"' not in answer:
                raise BenchError(f"dev_advanceSlots answered {status} {answer!r}")
        results["advance_ms"] = sorted(times)[len(times) // 2]
        log(f"  median {results['advance_ms']:.2f} ms of {', '.join(f'{t:.2f}' for t in times)}")
    finally:
        server.stop()

    log(f"== sendTransaction h2c without and with --slot-time 400, {runs} alternating pairs of {write_seconds} s")
    plain, ticking = [], []
    for r in range(runs):
        for args, rates in (([], plain), (["--slot-time", "400"], ticking)):
            server = OurServer(binary, extra_args=args)
            try:
                rates.append(run_h2load(OUR_PORT, body_file, clients=10, streams=100, seconds=write_seconds)["rate"])
            finally:
                server.stop()
        log(f"  pair {r + 1}: {plain[-1]:,.0f}/s without, {ticking[-1]:,.0f}/s with")
    results["slot_time_ratio"] = statistics.median(ticking) / statistics.median(plain)
    results["slot_time_rates"] = {"without": plain, "with": ticking}

    log(f"== --history {history:,}: resident memory after {history:,} transfers and after {history_seconds} s more")
    server = OurServer(binary, extra_args=["--history", str(history)])
    try:
        run_h2load(OUR_PORT, body_file, clients=10, streams=100, requests=history)
        first = server.rss_kib()
        run_h2load(OUR_PORT, body_file, clients=10, streams=100, seconds=history_seconds)
        later = server.rss_kib()
        stored = status_figure(OUR_PORT, "total_transactions")
    finally:
        server.stop()
    results["history"] = {"first_kib": first, "later_kib": later, "transfers": stored, "ratio": later / first}
    log(f"  VmRSS {first:,} KiB -> {later:,} KiB after {stored:,} transfers in all ({later / first:.3f}x)")
    return results


DEV_LOOP_CALLS = 6  # bench/wrk/dev_loop.lua: dev_revert, sendTransaction and four reads
ONE_CONNECTION = dict(threads=1, connections=1, depth=1)


def dev_figures(report):
    """The test-suite figures of the BM_Dev benchmarks in an in-process report."""
    snap = [named_entry(report, f"BM_DevSnapshotAndRelease/{n}") for n in (0, 1000000)]
    revert = [named_entry(report, f"BM_DevRevertAfter1000Transfers/{n}") for n in (0, 1000000)]
    write = [named_entry(report, f"BM_DevProcessTransaction/snapshot_held:{n}") for n in (0, 1)]
    cycles = named_entry(report, "BM_DevCycleMemory")
    if "rss_growth_kib" not in cycles:
        raise BenchError("BM_DevCycleMemory reported no rss_growth_kib")
    return {
        "snapshot_cpu_ns": [to_ns(b, "cpu_time") for b in snap],
        "snapshot_wall_ns": [to_ns(b, "real_time") for b in snap],
        "revert_wall_ns": [to_ns(b, "real_time") for b in revert],  # manual time: the revert alone
        "write_cpu_ns": [to_ns(b, "cpu_time") for b in write],  # none, held
        "cycle_rss_growth_kib": cycles["rss_growth_kib"],
        "cycles": cycles["iterations"],
    }


def dev_loop_loads(build, seconds, rounds, tmp):
    """The keep-alive loop a test suite runs: bench/wrk/dev_loop.lua over one connection
    against a --dev server with one worker, as bench/dev_loop.sh does. Beside it, the same
    one-connection load of getBalance (bench/wrk/rpc.lua) on that server and on nginx with
    one worker: on one connection the round trip through the machine is the ceiling, and
    nginx's rate is that ceiling's measure. Rounds alternate who goes first."""
    log(f"== dev loop over one keep-alive connection, beside getBalance on one connection (ours, nginx), "
        f"{rounds} rounds of {seconds} s, alternating")
    server = OurServer(os.path.join(build, "quiven-rpc-server"),
                       extra_args=["--dev", "--threads", "1", "--bind", "127.0.0.1"])
    nginx = None
    try:
        # What bench/dev_loop.sh arranges: a funded sender and snapshot 1, which every loop
        # reverts to.
        status, answer = rpc_call(OUR_PORT, json.dumps(
            {"jsonrpc": "2.0", "id": 1, "method": "dev_setBalance", "params": ["loop-a", 10**12]}))
        if status != 200 or json.loads(answer).get("result") is not True:
            raise BenchError(f"dev_setBalance answered {status} {answer!r}")
        status, answer = rpc_call(OUR_PORT, json.dumps({"jsonrpc": "2.0", "id": 1, "method": "dev_snapshot"}))
        if status != 200 or json.loads(answer).get("result") != 1:
            raise BenchError(f"dev_snapshot answered {status} {answer!r}, not snapshot 1 (bench/wrk/dev_loop.lua "
                             "reverts to 1)")
        status, answer = rpc_call(OUR_PORT, GET_BALANCE)
        if status != 200 or b'"result"' not in answer:
            raise BenchError(f"getBalance answered {status} {answer!r}")
        nginx = Nginx(1, 0, answer.decode(), tmp)
        loads = [
            ("dev loop", lambda: run_wrk(OUR_PORT, "", seconds=seconds, script="dev_loop.lua", **ONE_CONNECTION)),
            ("getBalance, ours", lambda: run_wrk(OUR_PORT, GET_BALANCE, seconds=seconds, **ONE_CONNECTION)),
            ("getBalance, nginx", lambda: run_wrk(nginx.h1_port, GET_BALANCE, seconds=seconds, **ONE_CONNECTION)),
        ]
        rates = {name: [] for name, _ in loads}
        for r in range(rounds):
            for name, load in loads[r % 3:] + loads[:r % 3]:
                rates[name].append(load()["rate"])
                log(f"  round {r + 1}: {name}: {rates[name][-1]:,.0f} requests/s")
    finally:
        if nginx:
            nginx.stop()
        server.stop()
    return rates


def websocket_fanout(build, subscribers, rates, seconds):
    results = {}
    for rate in rates:
        log(f"== WebSocket fan-out: {subscribers} subscribers, {rate:,} transfers/s for {seconds} s")
        server = OurServer(os.path.join(build, "quiven-rpc-server"))
        try:
            cpu_before = server.cpu_seconds()
            cmd = [os.path.join(build, "ws_fanout"), "--port", str(OUR_PORT), "--subscribers", str(subscribers),
                   "--rate", str(rate), "--seconds", str(seconds)]
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 90)
            if out.returncode != 0:
                raise BenchError(f"ws_fanout failed: {out.stderr}")
            result = json.loads(out.stdout.strip().splitlines()[-1])
            if result["refused"]:
                raise BenchError(f"{result['refused']} transfers refused during the fan-out run")
            # A message that is no notification of ours, or one told twice, is a fault, not a delivery.
            faults = {k: result[k] for k in ("malformed", "duplicates", "unknown") if result.get(k)}
            if faults:
                raise BenchError(f"fan-out run received faulty notifications: {faults}")
            result["server_cpu_seconds"] = server.cpu_seconds() - cpu_before
        finally:
            server.stop()
        log(f"  delivered {result['delivered_per_second']:,.0f}/s, lost {result['lost']:,} of "
            f"{result['expected']:,}; server CPU {result['server_cpu_seconds']:.2f} s, "
            f"client CPU {result['client_cpu_seconds']:.2f} s")
        results[rate] = result
    return results


def startup(build, starts):
    log(f"== start-up: exec to the first answered GET /health, {starts} starts")
    binary = os.path.join(build, "quiven-rpc-server")
    request = b"GET /health HTTP/1.1\r\nHost: b\r\n\r\n"
    times = []
    for _ in range(starts):
        t0 = time.perf_counter()
        process = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env={**os.environ, "NO_COLOR": "1"})
        try:
            deadline = t0 + 10
            while True:
                if time.perf_counter() > deadline or process.poll() is not None:
                    raise BenchError("the server did not answer GET /health")
                s = socket.socket()
                try:
                    s.connect(("127.0.0.1", OUR_PORT))
                    s.sendall(request)
                    if s.recv(64).startswith(b"HTTP/1.1 200"):
                        break
                except OSError:
                    time.sleep(0.0001)
                finally:
                    s.close()
            times.append((time.perf_counter() - t0) * 1000)
        finally:
            process.send_signal(signal.SIGTERM)
            process.wait()
    log("  " + ", ".join(f"{t:.1f}" for t in times) + " ms")
    return times


# ---------------------------------------------------------------- report


def machine():
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])

    def git(*args):
        r = subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True)
        return r.stdout.strip()

    commit = git("rev-parse", "--short", "HEAD") or "unknown"
    if git("status", "--porcelain", "--untracked-files=no"):
        commit += " (with uncommitted changes)"

    def version(cmd):
        r = subprocess.run(cmd, capture_output=True, text=True)
        return (r.stdout + r.stderr).strip().splitlines()[0] if (r.stdout or r.stderr) else "?"

    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return {
        "CPU": cpu,
        "logical processors": str(os.cpu_count()),
        "memory": f"{mem_kib / 1024 / 1024:.1f} GiB",
        "kernel": platform.release(),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": commit,
        "load average at the start": load,
        "tools": f"{version(['nginx', '-v'])}; {version(['wrk', '-v'])}; {version(['h2load', '--version'])}",
    }


def fmt_rate(x):
    return f"{x:,.0f}/s"


def summary_rows(results, args):
    rows = []
    gb = results.get("get_balance")
    if gb:
        rates, cpu, _ = gb
        for name, _, _ in GET_BALANCE_LOADS:
            ours = statistics.median(rates[(name, "ours")])
            one = statistics.median(rates[(name, "nginx, 1 worker")])
            two = statistics.median(rates[(name, "nginx, 2 workers")])
            ref, which = (one, "1 worker") if one >= two else (two, "2 workers")
            target = "≥ 2.5x" if ("pipelined" in name or "-c10 -m100" in name) else "≥ 1.0x"
            if "-c50 -m10" in name:
                target = "—"
            rows.append((name, fmt_rate(ours), f"{fmt_rate(ref)} (nginx, {which})", f"{ours / ref:.2f}x", target))
            # Where the load generator's one thread is the ceiling, the rate ratio understates the
            # difference; the server's own CPU per answer shows it.
            if name == GET_BALANCE_LOADS[0][0] or "-c10 -m100" in name:
                ours_cpu = statistics.median(cpu[(name, "ours")])
                ref_cpu = statistics.median(cpu[(name, f"nginx, {which}")])
                rows.append((f"{name}: server CPU per answer", f"{ours_cpu:.1f} µs",
                             f"{ref_cpu:.1f} µs (nginx, {which})", f"{ours_cpu / ref_cpu:.2f}x", "—"))
    rl = results.get("request_log")
    if rl:
        ratios = [w / wo for w, wo in zip(rl["rates"]["with"], rl["rates"]["without"])]
        rows.append((f"{rl['name']}, with `--log-requests FILE` / without, median of {len(ratios)} rounds",
                     fmt_rate(statistics.median(rl["rates"]["with"])),
                     f"{fmt_rate(statistics.median(rl['rates']['without']))} (without)",
                     f"{statistics.median(ratios):.2f}x", "≥ 0.95x"))
    for name, r in results.get("send_transaction", {}).items():
        rates = r["rates"]
        ours = statistics.median(rates)
        runs = " / ".join(f"{x / 1000:,.0f}k" for x in rates)
        rows.append((f"{name}, median of {len(rates)} × {args.write_seconds} s", f"{fmt_rate(ours)} ({runs})",
                     "207,000/s", f"{ours / 207000:.2f}x", "≥ 207,000/s"))
        rows.append((f"{name}, last run / first", f"{rates[-1] / rates[0]:.2f}", "—", "—", "≥ 0.90"))
    ip = results.get("in_process")
    if ip:
        one = benchmark_entry(ip, "BM_ProcessTransactionOwnPair", 1)
        two = benchmark_entry(ip, "BM_ProcessTransactionOwnPair", 2)
        rows.append(("`process_transaction` in process, one thread (CPU time per call)",
                     f"{to_ns(one, 'cpu_time') / 1000:.2f} µs", "—", "—", "≤ 1 µs"))
        rows.append(("`process_transaction`, two threads / one (calls per second, own accounts)",
                     f"{two['items_per_second'] / one['items_per_second']:.2f}x", "—", "—", "≥ 1.8x"))
        # The most heap one large-body request held at once, per byte of its body, at the
        # largest size of every shape of BM_Echo* and BM_Subscribe*.
        peaks = [(b["peak_per_body_byte"], b["name"]) for b in ip["benchmarks"]
                 if "peak_per_body_byte" in b and b["name"].endswith("/2097152")]
        if peaks:
            worst, name = max(peaks)
            rows.append((f"large bodies (2 MiB ids of every costly shape): the highest peak heap per body byte ({name})",
                         f"{worst:.1f}x", "—", "—", "≤ 16x"))
        for what, prefix in (("save", "BM_SaveMillionTransactions"), ("load", "BM_LoadMillionTransactions")):
            entry = benchmark_entry(ip, prefix, 1)
            rows.append((f"state file {what}, 1,000,000 stored transactions (wall time; CPU time)",
                         f"{to_ns(entry, 'real_time') / 1e6:,.0f} ms; {to_ns(entry, 'cpu_time') / 1e6:,.0f} ms CPU",
                         "—", "—", "≤ 1 s"))
    mem = results.get("memory")
    if mem:
        rows.append((f"resident memory per stored transfer ({args.memory_transfers:,} sendTransaction)",
                     f"{mem['bytes']:.0f} B", "—", "—", "≤ 200 B"))
    for rate, r in sorted(results.get("websocket", {}).items()):
        target = "1,000,000/s, none lost" if rate == 10000 else "—"
        rows.append((f"WebSocket fan-out, {r['subscribers']} subscribers, {rate:,} transfers/s: delivered, lost",
                     f"{fmt_rate(r['delivered_per_second'])}, {r['lost']:,} lost", "—", "—", target))
    st = results.get("startup")
    if st:
        rows.append((f"start-up to the first answered GET /health, median of {len(st)}",
                     f"{statistics.median(st):.1f} ms", "—", "—", "≤ 20 ms"))
    sl = results.get("slots")
    if sl:
        rows.append(("dev_advanceSlots [10000], idle ledger, HTTP/1.1 round trip, median of 7",
                     f"{sl['advance_ms']:.2f} ms", "—", "—", "≤ 10 ms"))
        rows.append(("sendTransaction h2c with --slot-time 400, against the same run without it (alternating)",
                     f"{statistics.median(sl['slot_time_rates']['with']):,.0f}/s",
                     f"{statistics.median(sl['slot_time_rates']['without']):,.0f}/s",
                     f"{sl['slot_time_ratio']:.3f}x", "≥ 0.95x"))
        h = sl["history"]
        rows.append((f"--history {args.history:,}: VmRSS after {args.history_seconds} s more sendTransaction load, "
                     "against after the first N",
                     f"{h['later_kib'] / 1024:,.0f} MiB", f"{h['first_kib'] / 1024:,.0f} MiB", f"{h['ratio']:.3f}x",
                     "≤ 1.05x"))
    dv = results.get("dev")
    if dv:
        f = dv["figures"]
        empty, large = f["snapshot_cpu_ns"]
        rows.append(("`dev_snapshot` + `dev_releaseSnapshot` in process, 1,000,000-transfer ledger / empty (CPU time)",
                     f"{large / 1000:.2f} µs", f"{empty / 1000:.2f} µs (empty)", f"{large / empty:.2f}x",
                     "≤ 10 µs, the same on both"))
        small, large = f["revert_wall_ns"]
        rows.append(("`dev_revert` after 1,000 transfers in process, 1,000,000-transfer ledger / small "
                     "(wall time of the revert)",
                     f"{large / 1000:,.0f} µs", f"{small / 1000:,.0f} µs (small)", f"{large / small:.2f}x", "≤ 1 ms"))
        none, held = f["write_cpu_ns"]
        rows.append(("`process_transaction` in process with a snapshot held / none (CPU time per call)",
                     f"{held / 1000:.2f} µs", f"{none / 1000:.2f} µs (none)", f"{held / none:.2f}x", "≤ 1.25x"))
        rows.append((f"resident memory growth over {f['cycles']:,} snapshot → 10 transfers → revert cycles, in process",
                     f"{f['cycle_rss_growth_kib']:+,.0f} KiB", "—", "—", "within ±1,024 KiB"))
        loop = dv["loop"]
        ratios = [d / n for d, n in zip(loop["dev loop"], loop["getBalance, nginx"])]
        requests = statistics.median(loop["dev loop"])
        rows.append((f"`dev_revert` + 5 calls over one keep-alive connection (bench/wrk/dev_loop.lua, `--dev --threads 1`, "
                     f"`wrk -t1 -c1`), requests/s against nginx's getBalance on one connection, median of {len(ratios)}",
                     f"{requests / DEV_LOOP_CALLS:,.0f} loops/s ({fmt_rate(requests)})",
                     f"{fmt_rate(statistics.median(loop['getBalance, nginx']))} (nginx, 1 worker)",
                     f"{statistics.median(ratios):.2f}x", "≥ 5,000 loops/s"))
        ratios = [o / n for o, n in zip(loop["getBalance, ours"], loop["getBalance, nginx"])]
        rows.append((f"getBalance over one keep-alive connection, `wrk -t1 -c1` (the round-trip ceiling), "
                     f"median of {len(ratios)}",
                     fmt_rate(statistics.median(loop["getBalance, ours"])),
                     f"{fmt_rate(statistics.median(loop['getBalance, nginx']))} (nginx, 1 worker)",
                     f"{statistics.median(ratios):.2f}x", "—"))
    return rows


def table(rows):
    lines = ["| figure | ours | reference | ratio | target |", "|---|---|---|---|---|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def details(results, args):
    out = []
    gb = results.get("get_balance")
    if gb:
        rates, cpu, body_len = gb
        out.append(f"### getBalance loads, each run {args.seconds} s, {args.rounds} rounds\n")
        out.append(f"nginx answers every `POST /` with our server's own {body_len}-byte getBalance answer and "
                   "the same CORS headers. CPU per answer: the server's user and system time (nginx: master "
                   "and workers) over the run divided by the answers counted; other work on the machine "
                   "disturbs it less than the rates.\n")
        out.append("| load | server | answers/s, each round | median | CPU µs per answer, median |")
        out.append("|---|---|---|---|---|")
        for (name, who), values in rates.items():
            runs = ", ".join(f"{v:,.0f}" for v in values)
            out.append(f"| {name} | {who} | {runs} | {statistics.median(values):,.0f} | "
                       f"{statistics.median(cpu[(name, who)]):.1f} |")
        out.append("")
    rl = results.get("request_log")
    if rl:
        out.append(f"### Request log, each run {args.seconds} s, {args.rounds} rounds\n")
        out.append("Two servers side by side, one with `--log-requests FILE` (a file in a temporary directory), "
                   "the same load on each in turn, the first alternating.\n")
        out.append("| server | answers/s, each round | CPU µs per answer, each round |")
        out.append("|---|---|---|")
        for who in ("without", "with"):
            out.append(f"| {who} | {', '.join(f'{v:,.0f}' for v in rl['rates'][who])} | "
                       f"{', '.join(f'{v:.1f}' for v in rl['cpu'][who])} |")
        out.append(f"\n{rl['lines']:,} lines written, {rl['dropped']:,} dropped (counted in the lines), "
                   f"{rl['answered']:,} answers counted by wrk.\n")
    st = results.get("send_transaction")
    if st:
        out.append("### sendTransaction\n")
        for name, r in st.items():
            out.append(f"- {name}: runs {', '.join(f'{x:,.0f}/s' for x in r['rates'])}; "
                       f"{r['stored']:,} transfers stored, resident memory at the end {r['rss_mib']:,.0f} MiB")
        out.append("")
    mem = results.get("memory")
    if mem:
        out.append("### Memory\n")
        out.append(f"VmRSS {mem['before_kib']:,} KiB before, {mem['after_kib']:,} KiB after "
                   f"{args.memory_transfers:,} stored transfers.\n")
    ws = results.get("websocket")
    if ws:
        out.append("### WebSocket fan-out (bench/ws_fanout: one thread, all subscribers and the pacer)\n")
        out.append("| transfers/s asked | answered in | sent | expected | received | lost | "
                   "fewest / most per subscriber | delivered/s | server CPU | client CPU |")
        out.append("|---|---|---|---|---|---|---|---|---|---|")
        for rate, r in sorted(ws.items()):
            out.append(f"| {rate:,} | {r['answer_seconds']:.2f} s | {r['acked']:,} | {r['expected']:,} | "
                       f"{r['received']:,} | {r['lost']:,} | "
                       f"{r['fewest_per_subscriber']:,} / {r['most_per_subscriber']:,} | "
                       f"{r['delivered_per_second']:,.0f} | {r['server_cpu_seconds']:.2f} s | "
                       f"{r['client_cpu_seconds']:.2f} s |")
        out.append(f"\nEach run paces for {args.ws_seconds} s; delivered/s is the notifications received "
                   "divided by the time from the first transfer sent to the last notification received.\n")
    st = results.get("startup")
    if st:
        out.append("### Start-up\n")
        out.append("Milliseconds from just before exec to the first `GET /health` answer (polled every ~0.1 ms): "
                   + ", ".join(f"{t:.1f}" for t in st) + ".\n")
    dv = results.get("dev")
    if dv:
        f = dv["figures"]
        out.append(f"### Test-suite controls (`--dev`), each load run {args.seconds} s, {args.rounds} rounds\n")
        out.append("In process (the BM_Dev benchmarks of bench/dev_bench.cpp, from "
                   f"{'the run above' if dv['shared_run'] else 'a run of those alone'}):\n")
        out.append(f"- `dev_snapshot` + `dev_releaseSnapshot`, empty / 1,000,000-transfer ledger: "
                   f"{f['snapshot_cpu_ns'][0]:,.0f} / {f['snapshot_cpu_ns'][1]:,.0f} ns CPU, "
                   f"{f['snapshot_wall_ns'][0]:,.0f} / {f['snapshot_wall_ns'][1]:,.0f} ns wall")
        out.append(f"- `dev_revert` after 1,000 transfers, small / 1,000,000-transfer ledger, the revert alone: "
                   f"{f['revert_wall_ns'][0] / 1000:,.0f} / {f['revert_wall_ns'][1] / 1000:,.0f} µs wall")
        out.append(f"- `process_transaction`, no snapshot / one held: {f['write_cpu_ns'][0]:,.0f} / "
                   f"{f['write_cpu_ns'][1]:,.0f} ns CPU")
        out.append(f"- resident memory over {f['cycles']:,} cycles of snapshot, 10 transfers, revert: "
                   f"{f['cycle_rss_growth_kib']:+,.0f} KiB\n")
        out.append(f"Over one HTTP/1.1 keep-alive connection (`wrk -t1 -c1`), a `--dev --threads 1` server: "
                   f"the loop of bench/wrk/dev_loop.lua ({DEV_LOOP_CALLS} requests: `dev_revert` to a snapshot, "
                   "sendTransaction, two getBalance, getAccountInfo, getEpochInfo; the script reads every answer "
                   "for errors), then getBalance alone on the same server and on nginx with one worker "
                   "answering its fixed body. One connection waits for each answer, so the round trip "
                   "through the machine is the ceiling; nginx's rate measures it.\n")
        out.append("| load | requests/s, each round | median |")
        out.append("|---|---|---|")
        for name, values in dv["loop"].items():
            out.append(f"| {name} | {', '.join(f'{v:,.0f}' for v in values)} | {statistics.median(values):,.0f} |")
        out.append("")
    ip = results.get("in_process")
    if ip:
        out.append("### In-process benchmarks\n")
        out.append("| benchmark | wall time | CPU time | items/s | peak heap per body byte |")
        out.append("|---|---|---|---|---|")
        for b in ip["benchmarks"]:
            ips = f"{b['items_per_second']:,.0f}" if "items_per_second" in b else ""
            peak = f"{b['peak_per_body_byte']:.1f}x" if "peak_per_body_byte" in b else ""
            out.append(f"| {b['name']} | {to_ns(b, 'real_time'):,.0f} ns | {to_ns(b, 'cpu_time'):,.0f} ns | {ips} "
                       f"| {peak} |")
        out.append("")
    return "\n".join(out)


def write_results(path, rows, results, args, desc, elapsed):
    with open(path, "w") as f:
        f.write("# Benchmark results\n\n")
        f.write("Written by `make bench` (bench/run.py). Loads run on 127.0.0.1 in a private network namespace; "
                "the load generators share the machine's processors with the server, so every figure "
                "includes their cost. Compare ratios taken in the same run rather than single figures "
                "across runs.\n\n")
        if args.note:
            f.write(f"Note: {args.note}\n\n")
        f.write("## Machine\n\n")
        for k, v in desc.items():
            f.write(f"- {k}: {v}\n")
        with open("/proc/loadavg") as la:
            f.write(f"- load average at the end: {' '.join(la.read().split()[:3])}\n")
        f.write(f"- duration of the whole run: {elapsed / 60:.1f} min\n\n")
        f.write("## Summary\n\n")
        f.write(table(rows) + "\n\n")
        f.write("Ratio: ours / the faster nginx median for each getBalance load, ours / the target for "
                "sendTransaction, and otherwise the figure / the reference beside it.\n\n")
        f.write("## Details\n\n")
        f.write(details(results, args))


# ---------------------------------------------------------------- main


def enter_private_netns(argv):
    """Starts this script again in a network namespace of its own; returns False when it can't."""
    if os.environ.get(NETNS_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return False
    if not shutil.which("unshare") or not shutil.which("ip"):
        log("warning: unshare or ip missing; running in the current network namespace")
        return False
    env = {**os.environ, NETNS_MARK: "1"}
    flags = ["--net"] if os.geteuid() == 0 else ["--net", "--map-root-user"]
    probe = subprocess.run(["unshare", *flags, "true"], capture_output=True)
    if probe.returncode != 0:
        log("warning: cannot create a network namespace; running in the current one")
        return False
    r = subprocess.run(["unshare", *flags, sys.executable, os.path.abspath(__file__), *argv], env=env)
    sys.exit(r.returncode)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"), help="release build directory")
    p.add_argument("--seconds", type=int, default=4, help="length of each getBalance run")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--write-seconds", type=int, default=10, help="length of each sendTransaction run")
    p.add_argument("--write-runs", type=int, default=3)
    p.add_argument("--memory-transfers", type=int, default=1_000_000)
    p.add_argument("--ws-subscribers", type=int, default=100)
    p.add_argument("--ws-rates", default="1000,10000")
    p.add_argument("--ws-seconds", type=int, default=5)
    p.add_argument("--starts", type=int, default=9)
    p.add_argument("--benchmark-min-time", default="0.3")
    p.add_argument("--history", type=int, default=1_000_000, help="--history N of the slots part")
    p.add_argument("--history-seconds", type=int, default=60, help="load after the first N transfers")
    p.add_argument("--only",
                   default="inprocess,getbalance,requestlog,sendtransaction,memory,websocket,startup,slots,dev",
                   help="comma-separated parts to run")
    p.add_argument("--quick", action="store_true", help="a short smoke run of every part (figures not meaningful)")
    p.add_argument("--output", help="where to write the results (default bench/RESULTS.md, or nothing with "
                   "--quick); '-' to write nothing")
    p.add_argument("--note", default="", help="a sentence for RESULTS.md about the conditions of this run")
    p.add_argument("--no-netns", action="store_true", help="run where we are (port 8899 must be free)")
    args = p.parse_args()
    if args.quick:
        args.seconds, args.rounds, args.write_seconds, args.write_runs = 1, 1, 1, 2
        args.memory_transfers, args.ws_seconds, args.starts, args.benchmark_min_time = 20000, 1, 3, "0.01"
        args.history, args.history_seconds = 20000, 2
    if args.output is None:
        args.output = "-" if args.quick else os.path.join(ROOT, "bench", "RESULTS.md")
    if not args.no_netns:
        enter_private_netns(sys.argv[1:])

    for tool in ("wrk", "h2load", "nginx"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: bash scripts/install-deps.sh --bench")
    parts = set(args.only.split(","))
    started = time.monotonic()
    desc = machine()
    results = {}
    try:
        with tempfile.TemporaryDirectory(prefix="quiven-bench-") as tmp:
            os.chmod(tmp, 0o755)  # nginx workers (nobody) may need to traverse it
            for name, body in (("getBalance.json", GET_BALANCE), ("sendTransaction.json", SEND_TRANSACTION)):
                with open(os.path.join(tmp, name), "w") as f:
                    f.write(body)
            if "inprocess" in parts:
                results["in_process"] = in_process(args.build, args.benchmark_min_time, tmp)
            if "getbalance" in parts:
                results["get_balance"] = get_balance_loads(args.build, args.seconds, args.rounds, tmp)
            if "requestlog" in parts:
                results["request_log"] = request_log_loads(args.build, args.seconds, args.rounds, tmp)
            if "sendtransaction" in parts:
                results["send_transaction"] = send_transaction_loads(args.build, args.write_seconds,
                                                                     args.write_runs, tmp)
            if "memory" in parts:
                results["memory"] = memory_per_transfer(args.build, args.memory_transfers, tmp)
            if "websocket" in parts:
                rates = [int(x) for x in args.ws_rates.split(",")]
                results["websocket"] = websocket_fanout(args.build, args.ws_subscribers, rates, args.ws_seconds)
            if "startup" in parts:
                results["startup"] = startup(args.build, args.starts)
            if "slots" in parts:
                results["slots"] = slots_and_history(args.build, args.write_seconds, args.write_runs, args.history,
                                                     args.history_seconds, tmp)
            if "dev" in parts:
                shared = "in_process" in results
                report = results["in_process"] if shared else in_process(
                    args.build, args.benchmark_min_time, tmp, name_filter="BM_Dev")
                results["dev"] = {"figures": dev_figures(report), "shared_run": shared,
                                  "loop": dev_loop_loads(args.build, args.seconds, args.rounds, tmp)}
    except BenchError as e:
        sys.exit(f"bench failed: {e}")
    elapsed = time.monotonic() - started
    rows = summary_rows(results, args)
    print()
    print(table(rows))
    print(f"\n({elapsed / 60:.1f} min; machine: {desc['CPU']}, {desc['logical processors']} logical processors, "
          f"load average {desc['load average at the start']} at the start)")
    if args.output != "-":
        write_results(args.output, rows, results, args, desc, elapsed)
        print(f"written to {os.path.relpath(args.output, ROOT)}")


if __name__ == "__main__":
    main()
