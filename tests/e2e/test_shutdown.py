"""A stop signal while connections of every kind are still open.

The connections left open at exit are destroyed with their worker's context, after the
process has stopped serving: whatever they still touch then must be alive. An HTTP/2
stream with half its body holds bytes of the process's HTTP/2 budget and gives them back
as it goes. Run against the sanitizer build too: that is where a use-after-free shows."""
import json
import signal

import h2.events
import pytest
import websocket

from conftest import H2Client, rpc_body
from instance import Instance

JSON = {"Content-Type": "application/json"}


def result(client, method, params):
    r = client.request("POST", "/", rpc_body(method, params), JSON)
    assert r.status == 200, r.body
    return json.loads(r.body)["result"]


def open_h2c_stream_with_half_a_body(client):
    """An h2c stream whose body is partly sent, its end never; returns once the server has
    read the part sent (the PING sent after it is acknowledged)."""
    body = rpc_body("getSlot", None).encode()
    stream_id = client.conn.get_next_available_stream_id()
    client.conn.send_headers(stream_id, [(":method", "POST"), (":path", "/"), (":scheme", "http"),
                                         (":authority", client.authority), ("content-type", "application/json"),
                                         ("content-length", str(len(body)))])
    client.conn.send_data(stream_id, body[: len(body) // 2])
    client.conn.ping(b"halfbody")
    client.sock.sendall(client.conn.data_to_send())
    while not any(isinstance(ev, h2.events.PingAckReceived) for ev in client._pump()):
        pass


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=lambda s: s.name)
@pytest.mark.parametrize("option", ["--state", "--log-requests"])
def test_stop_signal_with_connections_of_every_kind_open_exits_cleanly(tmp_path, option, sig):
    path = tmp_path / ("ledger.qvs" if option == "--state" else "requests.log")
    inst = Instance(tmp_path, ["--port", "0", "--bind", "127.0.0.1", option, path]).wait_ready()
    opened = []
    try:
        h1 = inst.client("h1")
        opened.append(h1)
        result(h1, "requestAirdrop", ["shutdown-kept", 4242])  # and the connection stays open
        h2c = H2Client(inst.host, inst.port)
        opened.append(h2c)
        assert result(h2c, "getBalance", ["shutdown-kept"])["value"] == 4242
        open_h2c_stream_with_half_a_body(h2c)
        ws = websocket.create_connection(f"ws://{inst.host}:{inst.port}/ws", timeout=10)
        opened.append(ws)
        ws.send('{"jsonrpc":"2.0","id":1,"method":"subscribe"}')
        assert json.loads(ws.recv())["result"] == "subscribed"
        assert inst.proc.poll() is None
        assert inst.stop(sig) == 0, inst.stderr()
    finally:
        for connection in opened:
            try:
                connection.close()
            except (OSError, websocket.WebSocketException):
                pass  # the server is gone
        inst.kill()
    inst.assert_clean()
    assert inst.stderr() == b""

    if option == "--state":
        again = Instance(tmp_path, ["--port", "0", "--bind", "127.0.0.1", "--state", path], name="again").wait_ready()
        try:
            assert f"📂 Ledger loaded from {path} (".encode() in again.stdout()
            c = again.client("h1")
            assert result(c, "getBalance", ["shutdown-kept"])["value"] == 4242
            c.close()
        finally:
            assert again.stop(signal.SIGTERM) == 0
        again.assert_clean()
    else:
        # Every answered request has its line; the stream never finished has none.
        lines = [json.loads(line) for line in path.read_text().splitlines()]
        assert [(l["protocol"], l["route"], l["status"]) for l in lines] == [
            ("http/1.1", "/health", 200), ("http/1.1", "/", 200), ("h2c", "/", 200), ("ws", "/ws", 101)]
