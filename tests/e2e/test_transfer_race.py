"""Simultaneous transfers from one account must never spend the same lamports twice.

Several client threads, each on its own HTTP/1.1 keep-alive connection, write all their
requests at once (pipelined) after a common start signal, so the server runs transfers
from the same account on several workers at the same moment. Bounded: a few hundred
requests in all.
"""
import json
import socket
import threading

import pytest

from conftest import HOST, PORT, H1Client, fresh_address, rpc_result

FEE = 4750
AMOUNT = 1000
COST = AMOUNT + FEE
CONNECTIONS = 4
TIMEOUT = 30

pytestmark = pytest.mark.concurrency


def request_bytes(method, params, id):
    body = json.dumps({"jsonrpc": "2.0", "id": id, "method": method, "params": params}, separators=(",", ":")).encode()
    head = (
        "POST / HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
        % (HOST, PORT, len(body))
    ).encode()
    return head + body


class RawConnection:
    """A plain keep-alive HTTP/1.1 connection that can write many requests before reading."""

    def __init__(self):
        self.sock = socket.create_connection((HOST, PORT), timeout=TIMEOUT)
        self.buffer = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("server closed the connection")
        self.buffer += data

    def _read_until(self, marker):
        while marker not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(marker, 1)
        return head

    def _read_exactly(self, n):
        while len(self.buffer) < n:
            self._fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_response(self):
        head = self._read_until(b"\r\n\r\n").decode("latin-1").split("\r\n")
        status = int(head[0].split(" ")[1])
        headers = {}
        for line in head[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self._read_until(b"\r\n").split(b";")[0], 16)
                if size == 0:
                    self._read_until(b"\r\n")
                    break
                body += self._read_exactly(size)
                self._read_exactly(2)
        else:
            body = self._read_exactly(int(headers.get("content-length", "0")))
        assert status == 200, (status, body)
        return json.loads(body)

    def close(self):
        self.sock.close()


def fire(batches):
    """Sends each batch of (from, to, amount) on its own connection, all released together.
    Returns the answers per batch, in request order."""
    connections = [RawConnection() for _ in batches]
    start = threading.Barrier(len(batches), timeout=TIMEOUT)
    answers = [None] * len(batches)
    failures = []

    def run(i):
        try:
            payload = b"".join(
                request_bytes("sendTransaction", list(transfer), n) for n, transfer in enumerate(batches[i])
            )
            start.wait()
            connections[i].sock.sendall(payload)
            answers[i] = [connections[i].read_response() for _ in batches[i]]
        except Exception as e:  # reported below, in the test's thread
            failures.append(repr(e))
            start.abort()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(batches))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT * 2)
    for c in connections:
        c.close()
    assert not failures, failures
    assert all(a is not None for a in answers)
    return answers


def transaction_count(client):
    """The ledger's transaction counter, from getEpochInfo or /status; None when neither tells."""
    body = '{"jsonrpc":"2.0","id":1,"method":"getEpochInfo"}'
    answer = json.loads(client.request("POST", "/", body, {"Content-Type": "application/json"}).body)
    result = answer.get("result")
    if isinstance(result, dict) and isinstance(result.get("transactionCount"), int):
        return result["transactionCount"]
    status = client.request("GET", "/status")
    if status.status == 200:
        try:
            return json.loads(status.body)["total_transactions"]
        except (ValueError, KeyError):
            return None
    return None


def split_outcomes(answers):
    """Signatures of the successes and messages of the failures, over all batches."""
    signatures, refusals = [], []
    for batch in answers:
        for answer in batch:
            if "result" in answer:
                signatures.append(answer["result"])
            else:
                assert answer["error"]["code"] == -32000, answer
                refusals.append(answer["error"]["message"])
    return signatures, refusals


@pytest.fixture
def h1(server):
    c = H1Client()
    yield c
    c.close()


def balance(client, address):
    return rpc_result(client, "getBalance", [address])["value"]


def assert_all_stored(client, signatures):
    statuses = rpc_result(client, "getSignatureStatuses", [signatures])["value"]
    assert len(statuses) == len(signatures)
    assert all(s is not None and s["confirmationStatus"] == "finalized" for s in statuses)


def test_one_account_funded_for_twenty_of_a_hundred_transfers(h1):
    affordable, per_connection = 20, 25
    funded = affordable * COST
    sender = fresh_address("race-sender")
    recipients = [fresh_address("race-to") for _ in range(CONNECTIONS)]
    rpc_result(h1, "requestAirdrop", [sender, funded])
    count_before = transaction_count(h1)

    answers = fire([[(sender, to, AMOUNT)] * per_connection for to in recipients])
    signatures, refusals = split_outcomes(answers)

    assert len(signatures) + len(refusals) == CONNECTIONS * per_connection
    assert balance(h1, sender) + len(signatures) * COST == funded
    assert len(signatures) == affordable
    assert set(refusals) <= {"Insufficient balance: have 0 lamports, need %d lamports" % COST}
    for to, batch in zip(recipients, answers):
        assert balance(h1, to) == AMOUNT * sum("result" in a for a in batch)
    assert len(set(signatures)) == len(signatures)
    assert_all_stored(h1, signatures)
    if count_before is not None:
        assert transaction_count(h1) == count_before + len(signatures)


def test_every_connection_walks_the_same_payers_each_funded_for_one_transfer(h1):
    # A refused transfer is cheaper than one that succeeds, so a connection that falls
    # behind catches up and the workers keep meeting on the same payer.
    payers = [fresh_address("race-payer") for _ in range(200)]
    for payer in payers:
        rpc_result(h1, "requestAirdrop", [payer, COST])
    recipients = [fresh_address("race-to") for _ in range(CONNECTIONS)]
    count_before = transaction_count(h1)

    answers = fire([[(payer, to, AMOUNT) for payer in payers] for to in recipients])
    signatures, refusals = split_outcomes(answers)

    per_payer = [sum("result" in batch[i] for batch in answers) for i in range(len(payers))]
    paid_twice = [p for p, n in zip(payers, per_payer) if n > 1]
    assert not paid_twice, "%d payers paid for more than one transfer" % len(paid_twice)
    assert per_payer == [1] * len(payers)
    assert all(balance(h1, p) == 0 for p in payers)
    assert sum(balance(h1, to) for to in recipients) == len(payers) * AMOUNT
    assert set(refusals) <= {"Insufficient balance: have 0 lamports, need %d lamports" % COST}
    assert_all_stored(h1, signatures)
    if count_before is not None:
        assert transaction_count(h1) == count_before + len(signatures)
