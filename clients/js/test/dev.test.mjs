// The test helpers over the dev_ methods, against a server started with --dev.
// A server built without --dev (or without the slot and clock methods) skips the tests that
// need them, naming what is missing; nothing here passes without reaching the server.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { connect, RpcError, startServer } from "../src/index.js";

async function probe() {
  let server;
  try {
    server = await startServer({ args: ["--dev"] });
  } catch (error) {
    if (/unknown option '--dev'/.test(error.message)) return { dev: "the server has no --dev option", slots: "the server has no --dev option" };
    throw error;
  }
  const q = connect(server.url);
  const missing = async (method, params) => {
    try {
      await q.call(method, params);
      return false;
    } catch (error) {
      return error.code === -32601;
    }
  };
  const result = {
    dev: (await missing("dev_releaseSnapshot", ["probe"])) ? "the server lacks dev_snapshot and its family" : false,
    slots: (await missing("dev_increaseTime", ["probe"])) ? "the server lacks dev_advanceSlots, dev_setTime and dev_increaseTime" : false,
  };
  q.close();
  await server.stop();
  return result;
}
// QUIVEN_KIT_STRICT=1 (make test) runs every test whatever the server lacks, so a missing
// method fails the tests that need it instead of skipping them.
const skip = process.env.QUIVEN_KIT_STRICT === "1" ? { dev: false, slots: false } : await probe();

let server;
let q;
before(async () => {
  if (skip.dev) return;
  server = await startServer({ args: ["--dev"] });
  q = connect(server.url);
});
after(async () => {
  q?.close();
  await server?.stop();
});

const balance = async (address) => (await q.getBalance(address)).value;

test("loadFixture runs its function once; later calls revert to the snapshot and return the same value", { skip: skip.dev }, async () => {
  await q.reset();
  let runs = 0;
  const fixture = async (client) => {
    runs++;
    await client.setBalance("fx-alice", 50_000_000);
    return { alice: "fx-alice", runs };
  };
  const first = await q.loadFixture(fixture);
  await q.sendTransaction("fx-alice", "fx-bob", 1_000_000);
  assert.equal(await balance("fx-bob"), 1_000_000);
  for (let i = 0; i < 3; i++) {
    // The same snapshot, reverted to after every test.
    assert.equal(await q.loadFixture(fixture), first);
    assert.equal(await balance("fx-alice"), 50_000_000);
    assert.equal(await balance("fx-bob"), 0);
    await q.sendTransaction("fx-alice", "fx-bob", 7);
  }
  assert.equal(runs, 1);
});

test("a fixture whose snapshot a revert discarded is set up again instead of reverting to a dead id", { skip: skip.dev }, async () => {
  await q.reset();
  const runs = { outer: 0, inner: 0 };
  const outer = async (client) => { runs.outer++; await client.setBalance("nest-a", 1000); };
  const inner = async (client) => { runs.inner++; await client.setBalance("nest-b", 2000); };
  await q.loadFixture(outer);
  await q.loadFixture(inner);
  await q.loadFixture(outer); // reverts before inner's snapshot, which the server discards
  assert.equal(await balance("nest-b"), 0);
  await q.loadFixture(inner);
  assert.deepEqual(runs, { outer: 1, inner: 2 });
  assert.equal(await balance("nest-b"), 2000);
  await q.reset(); // drops every snapshot: both fixtures run again
  await q.loadFixture(outer);
  assert.deepEqual(runs, { outer: 2, inner: 2 });
  assert.equal(await balance("nest-b"), 0);
});

test("snapshots nest, a discarded or released id is refused, and a refused revert changes nothing", { skip: skip.dev }, async () => {
  await q.reset();
  await q.setBalance("snap", 1);
  const s1 = await q.snapshot();
  await q.setBalance("snap", 2);
  const s2 = await q.snapshot();
  await q.setBalance("snap", 3);
  assert.equal(await q.revert(s2), true);
  assert.equal(await balance("snap"), 2);
  await q.revert(s1);
  assert.equal(await balance("snap"), 1);
  await q.setBalance("snap", 4);
  await assert.rejects(q.revert(s2), (e) => e instanceof RpcError && e.code === -32602 && e.message === `Unknown snapshot: ${s2}`);
  assert.equal(await balance("snap"), 4);
  assert.equal(await q.releaseSnapshot(s1), true);
  await assert.rejects(q.revert(s1), RpcError);
  assert.equal(await balance("snap"), 4);
});

test("setBalance and setTokenBalance arrange accounts that transfers then use", { skip: skip.dev }, async () => {
  await q.reset();
  await q.setBalance("rich", 2n ** 60n);
  assert.equal(await balance("rich"), 2n ** 60n);
  const { mint_address: mint } = await q.createToken({ name: "Arranged", symbol: "ARR", decimals: 2, supply: 0, authority: "rich" });
  const account = await q.setTokenBalance("holder", mint, 777);
  assert.equal(account, `holder-${mint}`);
  assert.equal((await q.getTokenAccountBalance(account)).value.amount, "777");
  await q.transferToken("holder", "receiver", mint, 700);
  assert.equal((await q.getTokenAccountBalance(account)).value.amount, "77");
  await assert.rejects(q.setTokenBalance("holder", "no-such-mint", 1), RpcError);
});

test("mine seals blocks that getBlock reads and /ws announces", { skip: skip.slots }, async (t) => {
  await q.reset();
  const sub = await q.subscribe();
  t.after(() => sub.close());
  const start = await q.getSlot();
  await q.setBalance("miner", 10_000_000);
  const signature = await q.sendTransaction("miner", "m2", 1);
  assert.equal(await q.mine(3), start + 3);
  assert.equal(await q.mine(), start + 4);
  assert.equal(await q.getSlot(), start + 4);
  const block = await q.getBlock(start);
  assert.deepEqual(block.transactions, [signature]);
  assert.equal((await q.getBlock(start + 1)).parentSlot, start);
  assert.equal((await q.getBlock(start + 1)).previousBlockhash, block.blockhash);
  const announced = [];
  for (let i = 0; i < 4; i++) announced.push((await sub.next({ method: "slotNotification" })).params);
  assert.deepEqual(announced.map((p) => p.slot), [start, start + 1, start + 2, start + 3]);
  assert.deepEqual(announced.map((p) => p.txCount), [1, 0, 0, 0]);
});

test("the test clock sets the blockTime of transfers and blocks, and a revert restores it", { skip: skip.slots }, async () => {
  await q.reset();
  const t0 = 1_900_000_000;
  assert.equal(await q.time.set(t0), true);
  const id = await q.snapshot();
  await q.setBalance("clock", 10_000_000);
  const early = await q.sendTransaction("clock", "c2", 1);
  assert.equal(await q.time.increase(3600), t0 + 3600);
  const late = await q.sendTransaction("clock", "c2", 1);
  assert.equal((await q.getTransaction(early)).blockTime, t0);
  assert.equal((await q.getTransaction(late)).blockTime, t0 + 3600);
  const slot = await q.getSlot();
  await q.mine();
  assert.equal(await q.getBlockTime(slot), t0 + 3600);
  await q.revert(id);
  assert.equal(await q.getBlock(slot), null);
  await q.setBalance("clock", 10_000_000);
  assert.equal((await q.getTransaction(await q.sendTransaction("clock", "c2", 1))).blockTime, t0);
});
