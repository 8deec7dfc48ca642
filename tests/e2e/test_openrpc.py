"""docs/openrpc.json: its OpenRPC shape, its method list against the server's, and its examples
against live answers (schemas always, bytes where the answer is fixed)."""
import json
import re

import jsonschema
import pytest

from conftest import ROOT, call, fresh_address, result_bytes, rpc, rpc_result
from instance import Instance

DOC_PATH = ROOT / "docs" / "openrpc.json"
DOC = json.loads(DOC_PATH.read_text())
SHAPE = json.loads((ROOT / "tests" / "e2e" / "openrpc_shape.json").read_text())
METHODS = {m["name"]: m for m in DOC["methods"]}
# Served only with --dev: checked live against a server of their own.
DEV_METHODS = {m["name"] for m in DOC["methods"] if {"name": "dev"} in [{"name": t["name"]} for t in m.get("tags", [])]}
EXAMPLES = [(m["name"], e) for m in DOC["methods"] for e in m.get("examples", []) if m["name"] not in DEV_METHODS]
EXAMPLE_IDS = [f"{name}:{e['name']}" for name, e in EXAMPLES]

# Answers that carry a fresh signature, a fresh mint address, the time or live counters.
VARYING = {"sendTransaction", "requestAirdrop", "createToken", "addLiquidity", "removeLiquidity", "swap",
           "getNetworkStats", "getTransaction"}
# No token account can exist: only transferToken creates one, and only from an existing one.
NEVER_SUCCEEDS = {"transferToken": "Token account not found", "getTokenAccountBalance": "Token account not found"}


# Examples whose mint or signature must first be issued by the server under test.
NEEDS_PREPARE = {"getTransaction", "getSignatureStatuses", "mintTokens"}


class RawNumber(str):
    """A JSON number kept as written, so 4.75e-6 is compared as those characters."""


def compact(value):
    """The server's compact form of a parsed document value (keys as written, numbers as written)."""
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k) + ":" + compact(v) for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ",".join(compact(v) for v in value) + "]"
    if isinstance(value, RawNumber):
        return str(value)
    return json.dumps(value, ensure_ascii=False)


RAW_DOC = json.loads(DOC_PATH.read_text(), parse_float=RawNumber, parse_int=RawNumber)
RAW_EXAMPLES = {(m["name"], e["name"]): e for m in RAW_DOC["methods"] for e in m.get("examples", [])}


def validator(schema):
    resolver = jsonschema.RefResolver.from_schema(DOC)
    return jsonschema.Draft7Validator(schema, resolver=resolver)


def example_params(example):
    return [p["value"] for p in example["params"]]


def substitute(value, mapping):
    if isinstance(value, str) and not isinstance(value, RawNumber):
        for placeholder, real in mapping.items():
            value = value.replace(placeholder, real)
        return value
    if isinstance(value, list):
        return [substitute(v, mapping) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, mapping) for k, v in value.items()}
    return value


def stored_signature(client):
    """A transfer the server has stored, from a funded address of its own (the genesis account stays as it was)."""
    payer = fresh_address("payer")
    rpc_result(client, "requestAirdrop", [payer, 10_000_000])
    return rpc_result(client, "sendTransaction", [payer, fresh_address("payee"), 1000])


def prepare(client, method, params):
    """Placeholders of the examples mapped to values this server has issued: a mint or signature
    an example names exists on no server, so the live call uses a real one instead."""
    if method not in NEEDS_PREPARE:
        return {}
    if method in ("getTransaction", "getSignatureStatuses"):
        placeholder = params[0] if method == "getTransaction" else params[0][0]
        return {placeholder: stored_signature(client)}
    if method == "mintTokens":
        token = {"name": "Example", "symbol": "EXM", "decimals": 6, "supply": 1000000, "authority": fresh_address()}
        return {params[0]: rpc_result(client, "createToken", [token])["mint_address"]}


def served_method_names():
    source = (ROOT / "src" / "handlers" / "rpc.cpp").read_text()
    table = source[source.index("method_table{{"):source.index("}};", source.index("method_table{{"))]
    # Entries name a method that writes its result, or one whose value is wrapped to be written.
    return re.findall(r'\{"(\w+)", (?:write_value<methods::\w+>|methods::\w+)\}', table)


def served_dev_method_names():
    source = (ROOT / "src" / "handlers" / "dev.cpp").read_text()
    table = source[source.index("dev_table{{"):source.index("}};", source.index("dev_table{{"))]
    return re.findall(r'\{"(\w+)", write_value<[\w:]+>\}', table)


def test_document_has_the_openrpc_shape():
    jsonschema.Draft7Validator.check_schema(SHAPE)
    errors = [f"{list(e.absolute_path)}: {e.message}" for e in jsonschema.Draft7Validator(SHAPE).iter_errors(DOC)]
    assert errors == []


@pytest.mark.parametrize(
    "broken",
    [
        {"info": {"title": "t", "version": "1"}, "methods": []},
        {"openrpc": "1.2.6", "info": {"title": "t"}, "methods": []},
        {"openrpc": "1.2.6", "info": {"title": "t", "version": "1"}, "methods": [{"name": "m"}]},
        {"openrpc": "1.2.6", "info": {"title": "t", "version": "1"}, "methods": [{"name": "m", "params": [{"name": "p"}]}]},
        {"openrpc": "1.2.6", "info": {"title": "t", "version": "1"},
         "methods": [{"name": "m", "params": [], "errors": [{"code": "-32602", "message": "x"}]}]},
        {"openrpc": "1.2.6", "info": {"title": "t", "version": "1"},
         "methods": [{"name": "m", "params": [], "paramStructure": "positional"}]},
        {"openrpc": "1.2.6", "info": {"title": "t", "version": "1"},
         "methods": [{"name": "m", "params": [], "examples": [{"name": "e", "params": [{"name": "p"}]}]}]},
    ],
    ids=["no-version", "no-info-version", "no-params", "param-without-schema", "error-code-text",
         "unknown-param-structure", "example-without-value"],
)
def test_the_shape_check_refuses_broken_documents(broken):
    assert not jsonschema.Draft7Validator(SHAPE).is_valid(broken)


def test_document_names_exactly_the_served_methods():
    names = [m["name"] for m in DOC["methods"]]
    served = served_method_names()
    dev = served_dev_method_names()
    assert len(served) == 37 and len(dev) == 9
    assert len(names) == len(set(names))
    assert sorted(names) == sorted(served + dev)
    assert DEV_METHODS == set(dev)


@pytest.mark.parametrize("name", sorted(METHODS))
def test_method_is_described_fully(name):
    method = METHODS[name]
    assert method.get("summary")
    assert method.get("paramStructure") == "by-position"
    for schema in [p["schema"] for p in method["params"]] + [method["result"]["schema"]]:
        jsonschema.Draft7Validator.check_schema(schema)
    # By position, a required parameter cannot follow an optional one.
    required = [p.get("required", False) for p in method["params"]]
    assert required == sorted(required, reverse=True), required
    assert isinstance(method.get("errors"), list)
    assert all(e["code"] in (-32602, -32000) for e in method["errors"]), method["errors"]
    assert method.get("examples"), "at least one example"
    for example in method["examples"]:
        values = example_params(example)
        assert len(values) <= len(method["params"])
        for value, param in zip(values, method["params"]):
            assert validator(param["schema"]).is_valid(value), (example["name"], param["name"], value)
        assert "result" in example
        problems = [e.message for e in validator(method["result"]["schema"]).iter_errors(example["result"]["value"])]
        assert problems == [], example["name"]


def test_components_are_valid_schemas():
    for name, schema in DOC["components"]["schemas"].items():
        jsonschema.Draft7Validator.check_schema(schema)


@pytest.mark.parametrize("name,example", EXAMPLES, ids=EXAMPLE_IDS)
def test_live_answer_to_example_validates_against_the_result_schema(client, name, example):
    method = METHODS[name]
    params = example_params(example)
    params = substitute(params, prepare(client, name, params))
    answer = json.loads(rpc(client, name, params))

    if name in NEVER_SUCCEEDS:
        assert answer["error"]["message"] == NEVER_SUCCEEDS[name]
        assert answer["error"] in method["errors"]
        return
    assert "result" in answer, answer
    problems = [f"{list(e.absolute_path)}: {e.message}" for e in validator(method["result"]["schema"]).iter_errors(answer["result"])]
    assert problems == [], answer["result"]


def test_fixed_examples_match_the_server_bytes(fresh_client):
    fixed = [(n, e) for n, e in EXAMPLES if n not in VARYING and n not in NEVER_SUCCEEDS]
    # Examples that need a transfer or a mint of their own come last, so they leave the
    # fresh ledger the others describe untouched until then.
    fixed.sort(key=lambda item: item[0] in NEEDS_PREPARE)
    assert len({n for n, _ in fixed}) >= 25
    mismatches = []
    for name, example in fixed:
        raw = RAW_EXAMPLES[(name, example["name"])]
        params = example_params(example)
        mapping = prepare(fresh_client, name, params)
        expected = result_bytes(compact(substitute(raw["result"]["value"], mapping)))
        actual = call(fresh_client, name, json.dumps(substitute(params, mapping), separators=(",", ":")))
        if actual != expected:
            mismatches.append((name, example["name"], expected, actual))
    assert mismatches == []


def test_dev_examples_validate_and_match_a_fresh_dev_server_byte_for_byte(tmp_path):
    inst = Instance(tmp_path, ["--port", "0", "--dev"], name="dev").wait_ready()
    client = inst.client()
    try:
        # The order a suite would call them in: the snapshot the others name comes first,
        # the reset last.
        order = ["dev_snapshot", "dev_setBalance", "dev_setTokenBalance", "dev_revert", "dev_releaseSnapshot",
                 "dev_setTime", "dev_increaseTime", "dev_advanceSlots", "dev_reset"]
        assert sorted(order) == sorted(DEV_METHODS)
        mismatches = []
        for name in order:
            method = METHODS[name]
            for example in method["examples"]:
                params = example_params(example)
                mapping = {}
                if name == "dev_setTokenBalance":
                    token = {"name": "Example", "symbol": "EXM", "decimals": 6, "supply": 1, "authority": "a"}
                    mapping = {params[1]: rpc_result(client, "createToken", [token])["mint_address"]}
                raw = RAW_EXAMPLES[(name, example["name"])]
                expected = result_bytes(compact(substitute(raw["result"]["value"], mapping)))
                actual = call(client, name, json.dumps(substitute(params, mapping), separators=(",", ":")))
                problems = [e.message for e in validator(method["result"]["schema"]).iter_errors(
                    json.loads(actual).get("result"))]
                assert problems == [], (name, actual)
                if actual != expected:
                    mismatches.append((name, expected, actual))
        assert mismatches == []
    finally:
        client.close()
        inst.kill()
