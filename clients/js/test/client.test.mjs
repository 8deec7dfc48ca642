// The generated client against the real binary: parameters by position, defaults left to the
// server, exact 64-bit integers, and JSON-RPC errors as RpcError.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { connect, RpcError, startServer } from "../src/index.js";

const GENESIS = "qvenx1genesis" + "0".repeat(32);
let server;
let q;

before(async () => {
  server = await startServer();
  q = connect(server.url);
});
after(async () => {
  q.close();
  await server.stop();
});

test("integers past 2^53 come back exact, and bigints can be sent", async () => {
  assert.deepEqual(await q.getBalance(GENESIS), { context: { slot: 0 }, value: 10n ** 18n });
  const supply = await q.getSupply();
  assert.equal(supply.value.total, 10n ** 18n);
  // An airdrop of 2^53 + 1 would be 2^53 as a number; sent as a bigint it arrives whole.
  await q.requestAirdrop("big-account", 2n ** 53n + 1n);
  assert.equal((await q.getBalance("big-account")).value, 2n ** 53n + 1n);
});

test("trailing parameters left out take the server's defaults", async () => {
  // requestAirdrop's default amount is 10^12 lamports; a null in its place would be refused or read as 0.
  await q.requestAirdrop("default-airdrop");
  assert.equal((await q.getBalance("default-airdrop")).value, 1_000_000_000_000);
  const quote = await q.getSwapQuote();
  assert.equal(quote.fromToken, "QUIVEN");
  assert.equal(quote.amountIn, 1_000_000_000);
});

test("a transfer is stored and read back through the typed methods", async () => {
  await q.requestAirdrop("alice", 10_000_000);
  const signature = await q.sendTransaction("alice", "bob", 1234);
  const record = await q.getTransaction(signature);
  assert.deepEqual(record.transaction, { message: { accountKeys: ["alice", "bob"], instructions: [] }, signatures: [signature] });
  assert.equal(record.meta.fee, 4750);
  assert.equal((await q.getBalance("alice")).value, 10_000_000 - 1234 - 4750);
  assert.equal((await q.getBalance("bob")).value, 1234);
  const statuses = await q.getSignatureStatuses([signature, "unknown"]);
  assert.equal(statuses.value.length, 2);
  assert.equal(statuses.value[1], null);
});

test("JSON-RPC errors reject with RpcError carrying the server's code and message", async () => {
  const cases = [
    [() => q.sendTransaction("empty-sender", "x", 1000), -32000, "Insufficient balance: have 0 lamports, need 5750 lamports"],
    [() => q.getBlock(-1), -32602, "Invalid slot"],
    [() => q.getBalance(), -32602, "Invalid address"],
    [() => q.mintTokens("no-such-mint", 5), -32000, "Mint not found"],
    [() => q.call("getFoo"), -32601, "Method not found: getFoo"],
  ];
  for (const [run, code, message] of cases) {
    await assert.rejects(run(), (error) => {
      assert.ok(error instanceof RpcError && error instanceof Error);
      assert.equal(error.code, code);
      assert.equal(error.message, message);
      return true;
    }, message);
  }
});

test("a token is created and minted, its creation charged to the authority", async () => {
  await q.requestAirdrop("issuer", 10_000_000_000);
  const mint = await q.createToken({ name: "Test", symbol: "TST", decimals: 6, supply: 1000, authority: "issuer" });
  assert.equal(mint.symbol, "TST");
  const minted = await q.mintTokens(mint.mint_address, 500);
  assert.equal(minted.new_supply, 1500);
  assert.equal((await q.getBalance("issuer")).value, 10_000_000_000 - 1_940_000);
});
