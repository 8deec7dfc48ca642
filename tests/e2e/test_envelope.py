"""The JSON-RPC envelope on POST /: ids, forms, unknown methods and the HTTP-level refusals."""
import json

import pytest

from conftest import rpc

JSON = {"Content-Type": "application/json"}
UNKNOWN_BALANCE = '{"context":{"slot":0},"value":0}'


def post(client, body, headers=JSON):
    return client.request("POST", "/", body, headers)


@pytest.mark.parametrize(
    "id_text, echoed",
    [
        ("1", "1"),
        ("null", "null"),
        ('"abc"', '"abc"'),
        ("7.5", "7.5"),
        ("7.0", "7.0"),
        ("-3", "-3"),
        ("18446744073709551615", "18446744073709551615"),
        ("1e2", "100.0"),
        ('{"b":2,"a":{"y":1,"x":0}}', '{"a":{"x":0,"y":1},"b":2}'),
        ('[3,"x",null]', '[3,"x",null]'),
        ('"\\u00e9\\n"', '"\xc3\xa9\\n"'),
    ],
)
def test_success_envelope_echoes_the_id_as_read(client, id_text, echoed):
    body = '{"jsonrpc":"2.0","id":%s,"method":"getBalance","params":["nobody-has-this"]}' % id_text
    r = post(client, body)
    assert r.status == 200
    assert r.header("content-type") == "application/json"
    assert r.body == ('{"id":%s,"jsonrpc":"2.0","result":%s}' % (echoed, UNKNOWN_BALANCE)).encode("latin-1")


@pytest.mark.parametrize(
    "body",
    [
        '["2.0",1,"getBalance",["nobody-has-this"]]',
        '{"jsonrpc":"1.0","id":1,"method":"getBalance","params":["nobody-has-this"]}',
        '{"jsonrpc":"x","foo":1,"id":1,"method":"getBalance","params":["nobody-has-this"],"bar":{}}',
        '{"params":["nobody-has-this"],"method":"getBalance","id":1,"jsonrpc":"2.0"}',
    ],
)
def test_equivalent_request_forms(client, body):
    assert post(client, body).body == ('{"id":1,"jsonrpc":"2.0","result":%s}' % UNKNOWN_BALANCE).encode()


def test_unknown_method_is_an_error_envelope_with_status_200(client):
    assert rpc(client, "getFoo") == b'{"error":{"code":-32601,"message":"Method not found: getFoo"},"id":1,"jsonrpc":"2.0"}'
    for name in ["getbalance", "getBalance ", "transfer", "mintToken", "subscribe"]:
        expected = {"error": {"code": -32601, "message": "Method not found: " + name}, "id": "a", "jsonrpc": "2.0"}
        assert rpc(client, name, id="a") == json.dumps(expected, separators=(",", ":")).encode()


def test_params_absent_null_and_object_read_alike(client):
    answers = {
        rpc(client, "getBalance"),
        rpc(client, "getBalance", None),
        post(client, '{"jsonrpc":"2.0","id":1,"method":"getBalance","params":null}').body,
        post(client, '{"jsonrpc":"2.0","id":1,"method":"getBalance","params":{}}').body,
    }
    assert answers == {b'{"error":{"code":-32602,"message":"Invalid address"},"id":1,"jsonrpc":"2.0"}'}


DESER = "Failed to deserialize the JSON body into the target type: "
PARSE = "Failed to parse the request body as JSON: "


@pytest.mark.parametrize(
    "body, status, text",
    [
        ('{"jsonrpc":"2.0","method":"getSlot"}', 422, DESER + "missing field `id`"),
        ('{"jsonrpc":2,"id":1,"method":"getSlot"}', 422, DESER + "invalid type: integer `2`, expected a string"),
        ('{"jsonrpc":"2.0","id":1,"method":7}', 422, DESER + "invalid type: integer `7`, expected a string"),
        ('{"jsonrpc":"2.0","id":1,"method":"getSlot","method":"getSlot"}', 422, DESER + "duplicate field `method`"),
        ('[{"jsonrpc":"2.0","id":1,"method":"getSlot"}]', 422,
         DESER + "invalid length 1, expected an array of 3 or 4 elements"),
        ("42", 422, DESER + "invalid type: integer `42`, expected struct RpcRequest"),
        ("", 400, PARSE + "EOF while parsing a value at line 1 column 0"),
        ('{"jsonrpc":', 400, PARSE + "EOF while parsing a value at line 1 column 11"),
        ("{'a':1}", 400, PARSE + "syntax error at line 1 column 2"),
    ],
)
def test_unreadable_bodies_are_refused_with_plain_text(client, body, status, text):
    r = post(client, body)
    assert (r.status, r.body.decode()) == (status, text)
    assert r.header("content-type") == "text/plain; charset=utf-8"


@pytest.mark.parametrize("content_type", [None, "text/plain", "application/x-www-form-urlencoded"])
def test_non_json_content_type_is_refused_even_for_valid_json(client, content_type):
    headers = {"Content-Type": content_type} if content_type else {}
    r = post(client, '{"jsonrpc":"2.0","id":1,"method":"getSlot"}', headers)
    assert r.status == 415
    assert r.body == b"Expected request with `Content-Type: application/json`"


@pytest.mark.parametrize("content_type", ["application/json; charset=utf-8", "application/vnd.quiven+json"])
def test_json_media_types_with_parameters_or_suffix_are_accepted(client, content_type):
    r = post(client, '{"jsonrpc":"2.0","id":1,"method":"getFoo"}', {"Content-Type": content_type})
    assert r.status == 200


def test_body_one_byte_over_two_mebibytes_is_refused(client):
    body = b" " * (2 * 1024 * 1024 + 1)
    r = post(client, body)
    assert r.status == 413
    assert r.body == b"Failed to buffer the request body: length limit exceeded"


def test_body_of_exactly_two_mebibytes_is_read(client):
    core = b'{"jsonrpc":"2.0","id":1,"method":"getFoo"}'
    body = core + b" " * (2 * 1024 * 1024 - len(core))
    r = post(client, body)
    assert r.status == 200
    assert r.json()["error"]["code"] == -32601
