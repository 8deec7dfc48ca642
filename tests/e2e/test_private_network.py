"""Private Network Access: a preflight that asks for it is granted; every other answer is as before."""
import pytest

from conftest import rpc_body

ASK = "Access-Control-Request-Private-Network"
GRANT = "access-control-allow-private-network"
PREFLIGHT = {
    "Origin": "https://public.example",
    "Access-Control-Request-Method": "POST",
    "Access-Control-Request-Headers": "content-type",
}


def fields(response):
    # The date is the only field that may differ between two answers a second apart.
    return [(k, v) for k, v in response.headers if k != "date"]


@pytest.mark.parametrize("path", ["/", "/status", "/ws", "/nowhere"])
def test_preflight_that_asks_is_granted_with_nothing_else_changed(client, path):
    plain = client.request("OPTIONS", path, None, PREFLIGHT)
    asked = client.request("OPTIONS", path, None, {**PREFLIGHT, ASK: "true"})

    assert asked.status == plain.status == 200
    assert asked.body == plain.body == b""
    assert asked.header_all(GRANT) == ["true"]
    assert [f for f in fields(asked) if f[0] != GRANT] == fields(plain)


@pytest.mark.parametrize("value", ["false", "", "1"])
def test_preflight_that_does_not_ask_for_true_gets_no_grant(client, value):
    plain = client.request("OPTIONS", "/", None, PREFLIGHT)
    other = client.request("OPTIONS", "/", None, {**PREFLIGHT, ASK: value})

    assert plain.header(GRANT) is None
    assert other.header(GRANT) is None
    assert fields(other) == fields(plain)


@pytest.mark.parametrize(
    "method,path,body,headers",
    [
        ("GET", "/health", b"", {}),
        ("POST", "/", rpc_body("getFeeComparison"), {"Content-Type": "application/json"}),
        ("GET", "/", b"", {}),
        ("GET", "/nowhere", b"", {}),
    ],
)
def test_requests_other_than_preflights_are_answered_as_before(client, method, path, body, headers):
    # Routes with fixed answers, so the two answers can be compared whole.
    plain = client.request(method, path, body, headers)
    asked = client.request(method, path, body, {**headers, ASK: "true"})

    assert asked.status == plain.status
    assert asked.header(GRANT) is None
    assert fields(asked) == fields(plain)
    assert asked.body == plain.body
