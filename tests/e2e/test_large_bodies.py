"""Bodies near the 2 MiB limit in the shapes that are costly to echo or answer: each is
answered exactly, with server CPU time and peak memory linear in the body's size; an id's
echo at most 16x the body's size in peak memory, measured on a freshly started server.

The bounds are generous (a linear pass over 2 MiB costs well under a second and a few tens
of MiB, also under sanitizers) but far below what a quadratic path costs on these shapes
(tens of seconds, GiB). CPU time rather than wall time, so a loaded machine does not fail them.
"""
import os

import pytest

from conftest import PROTOS, call, make_client
from instance import MEMORY_BOUNDS_APPLY, ServerUsage

BODY_LIMIT = 2 * 1024 * 1024
CPU_SECONDS_BOUND = 5.0
PEAK_MIB_BOUND = 300
JSON = {"Content-Type": "application/json"}
UNKNOWN = '{"error":{"code":-32601,"message":"Method not found: getFoo"},"id":%s,"jsonrpc":"2.0"}'


def zeros(n):
    return "[" + ",".join(["0"] * n) + "]"


def deep_objects():
    """120 objects, keys out of order, around an array of 900,000 zeros."""
    sent = echoed = zeros(900_000)
    for _ in range(120):
        sent = '{"b":0,"a":%s}' % sent
        echoed = '{"a":%s,"b":0}' % echoed
    return sent, echoed


def descending_keys():
    n = 161_316
    sent = "{" + ",".join('"k%06d":%d' % (i, i % 10) for i in range(n - 1, -1, -1)) + "}"
    echoed = "{" + ",".join('"k%06d":%d' % (i, i % 10) for i in range(n)) + "}"
    return sent, echoed


def duplicate_keys():
    """One key written 300,000 times: the last value wins."""
    n = 300_000
    return "{" + ",".join('"a":%d' % (i % 7) for i in range(n)) + "}", '{"a":%d}' % ((n - 1) % 7)


def many_small_objects():
    n = 140_000
    return "[" + ",".join(['{"b":1,"a":0}'] * n) + "]", "[" + ",".join(['{"a":0,"b":1}'] * n) + "]"


SHAPES = {
    "deep-objects": deep_objects,
    "descending-keys": descending_keys,
    "duplicate-keys": duplicate_keys,
    "many-small-objects": many_small_objects,
}


@pytest.fixture(params=PROTOS)
def patient_client(request, server):
    """A client that waits long enough for a slow answer to be measured, not cut off."""
    c = make_client(request.param)
    if request.param == "h1":
        c.conn.timeout = 120
    else:
        c.sock.settimeout(120)
    yield c
    c.close()


PEAK_PER_BODY_BYTE = 16


@pytest.fixture
def fresh_server(server):
    """A freshly started server: a heap that earlier requests grew would hide the peak."""
    server.restart()
    return server


def post_measured(server, client, body, peak_per_body_byte=None, status=200):
    assert len(body) <= BODY_LIMIT
    with ServerUsage(server.proc.pid) as usage:
        r = client.request("POST", "/", body, JSON)
    assert r.status == status, r.body[:200]
    assert usage.cpu < CPU_SECONDS_BOUND, f"server spent {usage.cpu:.1f} s of CPU"
    assert usage.peak_growth_mib < PEAK_MIB_BOUND, f"server peak grew by {usage.peak_growth_mib:.0f} MiB"
    if peak_per_body_byte is not None and MEMORY_BOUNDS_APPLY:
        peak = usage.peak_growth_mib * 1024 * 1024
        assert peak <= peak_per_body_byte * len(body), f"server peak grew by {peak / len(body):.1f}x the body"
    return r.body


@pytest.mark.parametrize("shape", SHAPES)
def test_large_id_is_echoed_exactly_in_linear_cost(fresh_server, patient_client, shape):
    """Also within 16x the body in peak memory (a fresh server, so the whole peak shows)."""
    sent, echoed = SHAPES[shape]()
    assert len(sent) > BODY_LIMIT * 3 // 4
    body = '{"jsonrpc":"2.0","method":"getFoo","id":%s}' % sent
    assert post_measured(fresh_server, patient_client, body, PEAK_PER_BODY_BYTE) == (UNKNOWN % echoed).encode()


def repeated(item, size):
    """An array of copies of `item` of about `size` bytes."""
    return "[" + ",".join([item] * (size // (len(item) + 1))) + "]"


def deep_arrays(size):
    """Arrays nested as deep as the reader allows an id (the body's object is one level),
    each holding a run of empty arrays before the next."""
    depth = 127
    run = ",".join(["[]"] * (size // depth // 3))
    id_text = "[]"
    for _ in range(depth - 1):
        id_text = "[%s,%s]" % (run, id_text)
    return id_text, id_text


TINY_CONTAINER_IDS = {
    "empty-arrays": lambda size: (repeated("[]", size),) * 2,
    "arrays-of-zero": lambda size: (repeated("[[0]]", size),) * 2,
    "mixed-with-objects": lambda size: (
        repeated('[{},[],{"b":[],"a":[0]}]', size),
        repeated('[{},[],{"a":[0],"b":[]}]', size),
    ),
    "deep-arrays": deep_arrays,
}


@pytest.mark.parametrize("form", ["object", "array"])
@pytest.mark.parametrize("shape", TINY_CONTAINER_IDS)
def test_id_of_tiny_containers_peaks_within_16x_the_body(fresh_server, patient_client, shape, form):
    """An id of many tiny arrays and objects is echoed exactly, its peak memory at most 16x
    the body (as a tree it costs tens of times the text), in either form of request."""
    sent, echoed = TINY_CONTAINER_IDS[shape](1_800_000)
    if form == "object":
        body = '{"jsonrpc":"2.0","method":"getFoo","id":%s}' % sent
    else:
        body = '["2.0",%s,"getFoo"]' % sent
    assert post_measured(fresh_server, patient_client, body, PEAK_PER_BODY_BYTE) == (UNKNOWN % echoed).encode()


def params_body(method, params):
    return '{"jsonrpc":"2.0","id":1,"method":"%s","params":%s}' % (method, params)


INVALID_ADDRESS = '{"error":{"code":-32602,"message":"Invalid address"},"id":1,"jsonrpc":"2.0"}'
NO_ACCOUNTS = '{"id":1,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":[]}}'
BATCH_ITEM = '{"jsonrpc":"2.0","id":1,"method":"getBalance","params":["a"]}'
BATCH = "Failed to deserialize the JSON body into the target type: invalid length %d, expected an array of 3 or 4 elements"

# Bodies of a great many tiny values where no method looks (past the positions of params,
# inside an element that is no text) and a batch, which is refused as a whole: each body,
# of about `size` bytes, with its status and answer.
TINY_VALUE_BODIES = {
    "params-arrays-of-zero": lambda size: (params_body("getMultipleAccounts", repeated("[0]", size)), 200,
                                           NO_ACCOUNTS),
    "first-param-arrays-of-zero": lambda size: (params_body("getMultipleAccounts", "[%s]" % repeated("[0]", size)),
                                                200, NO_ACCOUNTS),
    "params-nested-arrays-of-zero": lambda size: (params_body("getBalance", "[%s]" % repeated("[0]", size)), 200,
                                                  INVALID_ADDRESS),
    "params-empty-objects": lambda size: (params_body("getBalance", repeated("{}", size)), 200, INVALID_ADDRESS),
    "params-empty-arrays": lambda size: (params_body("getBalance", repeated("[]", size)), 200, INVALID_ADDRESS),
    "params-small-objects": lambda size: (params_body("getBalance", repeated('{"a":[0]}', size)), 200,
                                          INVALID_ADDRESS),
    "params-zeros": lambda size: (params_body("getBalance", repeated("0", size)), 200, INVALID_ADDRESS),
    "batch": lambda size: (repeated(BATCH_ITEM, size), 422, BATCH % (size // (len(BATCH_ITEM) + 1))),
}


@pytest.mark.parametrize("shape", TINY_VALUE_BODIES)
def test_body_of_tiny_values_peaks_within_16x_the_body(fresh_server, patient_client, shape):
    """Values no method reads are checked but not kept: the answer is exact, and the peak
    memory at most 16x the body (as a tree they cost 20 to 30 times the text)."""
    body, status, answer = TINY_VALUE_BODIES[shape](1_800_000)
    assert len(body) > 1_700_000
    assert post_measured(fresh_server, patient_client, body, PEAK_PER_BODY_BYTE, status) == answer.encode()


def nulls(n):
    return '{"id":1,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":[%s]}}' % ",".join(["null"] * n)


def string_list(method, item, strings_per_item, size, form="object"):
    """A body of about `size` bytes whose first params position is a list of copies of
    `item`, none found: each string of it answered by a null."""
    items = repeated(item, size)
    n = size // (len(item) + 1)
    if form == "object":
        body = params_body(method, "[%s]" % items)
    else:
        body = '["2.0",1,"%s",[%s]]' % (method, items)
    return body, 200, nulls(n * strings_per_item)


# Lists of strings a method reads every one of: empty, short or mixed with escapes and
# other values, in either form of request, and at a position no method reads.
STRING_LIST_BODIES = {
    "statuses-of-empty-strings": lambda size: string_list("getSignatureStatuses", '""', 1, size),
    "statuses-of-short-strings": lambda size: string_list("getSignatureStatuses", '"a"', 1, size),
    "statuses-of-mixed-values": lambda size: string_list(
        "getSignatureStatuses", '"\\n","","",0', 3, size),
    "accounts-of-empty-strings": lambda size: string_list("getMultipleAccounts", '""', 1, size),
    "accounts-of-short-strings": lambda size: string_list("getMultipleAccounts", '"m"', 1, size),
    "statuses-in-array-form": lambda size: string_list("getSignatureStatuses", '""', 1, size, "array"),
    "strings-at-second-position": lambda size: (params_body("getSignatureStatuses", "[[],%s]" % repeated('""', size)),
                                                200, nulls(0)),
}


@pytest.mark.parametrize("shape", STRING_LIST_BODIES)
def test_string_list_peaks_within_16x_the_body(fresh_server, patient_client, shape):
    """The strings a method reads are kept as one text with their offsets, and its list of
    nulls is written as text: each string as a value costs tens of times its text."""
    body, status, answer = STRING_LIST_BODIES[shape](1_800_000)
    assert len(body) > 1_700_000
    assert post_measured(fresh_server, patient_client, body, PEAK_PER_BODY_BYTE, status) == answer.encode()


def test_many_addresses_are_answered_in_linear_cost(server, patient_client):
    """getMultipleAccounts has no cap on addresses: 170,000 of one funded address."""
    address = "m" + os.urandom(4).hex()
    call(patient_client, "requestAirdrop", '["%s",5]' % address)
    one = call(patient_client, "getAccountInfo", '["%s"]' % address)
    account = one.split(b'"value":', 1)[1][:-2].replace(b'"data":"",', b"")
    n = (BODY_LIMIT - 100) // (len(address) + 3)
    body = '{"jsonrpc":"2.0","id":1,"method":"getMultipleAccounts","params":[[%s]]}' % ",".join(['"%s"' % address] * n)
    answer = post_measured(server, patient_client, body)
    assert answer.startswith(b'{"id":1,"jsonrpc":"2.0","result":{"context":{"slot":')
    assert answer.endswith(b',"value":[' + b",".join([account] * n) + b"]}}")
