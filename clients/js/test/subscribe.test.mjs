// subscribe() against the real binary's /ws.
import { test } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import { connect, startServer } from "../src/index.js";

test("every transfer made after subscribe() resolves arrives, in order", async (t) => {
  const server = await startServer();
  const q = connect(server.url);
  const sub = await q.subscribe();
  t.after(async () => {
    sub.close();
    q.close();
    await server.stop();
  });
  await q.requestAirdrop("payer", 100_000_000);
  const sent = [];
  for (let i = 0; i < 5; i++) sent.push(await q.sendTransaction("payer", `payee-${i}`, 1000 + i));
  const received = [];
  for (let i = 0; i < 5; i++) received.push((await sub.next({ method: "transactionNotification" })).params);
  assert.deepEqual(received.map((p) => p.signature), sent);
  assert.deepEqual(new Set(received.map((p) => p.status)), new Set(["Confirmed"]));
  // A filter picks one notification out of order and leaves the rest queued.
  const [first, second] = [await q.sendTransaction("payer", "x", 1), await q.sendTransaction("payer", "y", 1)];
  assert.equal((await sub.next({ filter: (p) => p.signature === second })).params.signature, second);
  assert.deepEqual(sub.pending().map((m) => m.params.signature), [first]);
  await assert.rejects(sub.next({ method: "slotNotification", timeout: 100 }), /no slotNotification within 100 ms/);
});

test("a subscription reconnects when its server restarts, and receives the new server's transfers", async (t) => {
  let server = await startServer();
  const port = server.port;
  const sub = await connect(server.url).subscribe({ minDelay: 20 });
  t.after(async () => {
    sub.close();
    await server.stop();
  });
  const disconnected = once(sub, "disconnect");
  await server.stop();
  await disconnected;
  const reconnected = once(sub, "reconnect");
  server = await startServer({ args: ["--port", String(port)] });
  await reconnected;
  await sub.ready();
  const q = connect(server.url);
  await q.requestAirdrop("after-restart", 10_000_000);
  const signature = await q.sendTransaction("after-restart", "z", 5);
  assert.equal((await sub.next({ method: "transactionNotification" })).params.signature, signature);
  q.close();
});

test("close() rejects a pending next()", async () => {
  const server = await startServer();
  const sub = await connect(server.url).subscribe();
  const waiting = sub.next({ timeout: 10_000 });
  sub.close();
  await assert.rejects(waiting, /subscription closed/);
  await server.stop();
});
