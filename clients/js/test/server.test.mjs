// startServer against the real binary ($QUIVEN_SERVER, else quiven-rpc-server on PATH).
import { test } from "node:test";
import assert from "node:assert/strict";
import { connect, startServer } from "../src/index.js";

test("two servers start side by side on free ports, answer, and stop", async () => {
  const [a, b] = await Promise.all([startServer(), startServer()]);
  try {
    assert.notEqual(a.port, b.port);
    for (const server of [a, b]) {
      assert.equal(server.url, `http://127.0.0.1:${server.port}/`);
      assert.equal(server.wsUrl, `ws://127.0.0.1:${server.port}/ws`);
    }
    // Each has its own ledger: a transfer on one is not seen by the other.
    const qa = connect(a.url);
    const qb = connect(b.url);
    await qa.requestAirdrop("only-on-a", 5000);
    assert.equal((await qa.getBalance("only-on-a")).value, 5000);
    assert.equal((await qb.getBalance("only-on-a")).value, 0);
    qa.close();
    qb.close();
  } finally {
    const exits = await Promise.all([a.stop(), b.stop()]);
    assert.deepEqual(exits.map((e) => e.signal), ["SIGTERM", "SIGTERM"]);
  }
  await assert.rejects(connect(a.url).getSlot(), /ECONNREFUSED/);
});

test("a server that cannot start rejects with its standard error", async () => {
  await assert.rejects(startServer({ args: ["--threads", "0"] }), (error) => {
    assert.match(error.message, /exited with status 2 before serving/);
    assert.match(error.message, /--threads/, "the server's own complaint is in the message");
    return true;
  });
  await assert.rejects(startServer({ binary: "/nonexistent/quiven-rpc-server" }), /ENOENT/);
});

test("an explicit --port or --bind replaces the default instead of being given twice", async () => {
  const first = await startServer();
  const port = first.port;
  await first.stop();
  const again = await startServer({ args: [`--port=${port}`] });
  try {
    assert.equal(again.port, port);
    assert.equal(await connect(again.url).getHealth(), "ok");
  } finally {
    await again.stop();
  }
});
