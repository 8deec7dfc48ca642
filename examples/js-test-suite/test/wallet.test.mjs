// A wallet's payments, tokens and swaps, each test starting from the same funded ledger.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { connect, RpcError, startServer } from "quiven-test-kit";

const QUIVEN = 1_000_000_000; // lamports
const FEE = 4750;

let server;
let q;
before(async () => {
  server = await startServer({ args: ["--dev"] });
  q = connect(server.url);
});
after(async () => {
  q.close();
  await server.stop();
});

// Runs once; every later loadFixture(funded) reverts the ledger to right after it.
async function funded(client) {
  const [alice, bob, carol] = ["alice-wallet", "bob-wallet", "carol-wallet"];
  await client.setBalance(alice, 100 * QUIVEN);
  await client.setBalance(bob, 5 * QUIVEN);
  const token = await client.createToken({ name: "Game Gold", symbol: "GOLD", decimals: 2, supply: 1_000_000, authority: alice });
  const mint = token.mint_address;
  await client.setTokenBalance(alice, mint, 50_000);
  return { alice, bob, carol, mint };
}

test("alice pays bob; alice also pays the fee", async () => {
  const { alice, bob } = await q.loadFixture(funded);
  const before = (await q.getBalance(alice)).value;
  const signature = await q.sendTransaction(alice, bob, 2 * QUIVEN);
  assert.equal((await q.getBalance(alice)).value, before - 2 * QUIVEN - FEE);
  assert.equal((await q.getBalance(bob)).value, 7 * QUIVEN);
  const [status] = (await q.getSignatureStatuses([signature])).value;
  assert.equal(status.confirmationStatus, "finalized");
});

test("every test starts from the fixture: the last test's payment is gone", async () => {
  const { alice, bob } = await q.loadFixture(funded);
  assert.equal((await q.getBalance(alice)).value, 100 * QUIVEN - 1_940_000); // less the token creation
  assert.equal((await q.getBalance(bob)).value, 5 * QUIVEN);
});

test("a payment beyond the balance is refused and moves nothing", async () => {
  const { bob, carol } = await q.loadFixture(funded);
  await assert.rejects(q.sendTransaction(bob, carol, 5 * QUIVEN), (error) => {
    assert.ok(error instanceof RpcError);
    assert.equal(error.code, -32000);
    assert.equal(error.message, `Insufficient balance: have ${5 * QUIVEN} lamports, need ${5 * QUIVEN + FEE} lamports`);
    return true;
  });
  assert.equal((await q.getBalance(bob)).value, 5 * QUIVEN);
  assert.equal((await q.getBalance(carol)).value, 0);
});

test("GOLD moves from alice to carol, who then holds a token account", async () => {
  const { alice, carol, mint } = await q.loadFixture(funded);
  await q.transferToken(alice, carol, mint, 12_345);
  const held = await q.getWalletTokens(carol);
  assert.deepEqual(held.tokens.map((t) => [t.token.symbol, t.amount]), [["GOLD", 12_345]]);
  assert.equal((await q.getTokenAccountBalance(`${alice}-${mint}`)).value.amount, String(50_000 - 12_345));
  await assert.rejects(q.transferToken(carol, alice, mint, 20_000), { code: -32000, message: "Insufficient token balance" });
});

test("a swap pays out at the quoted rate and debits the wallet", async () => {
  const { bob } = await q.loadFixture(funded);
  const quote = await q.getSwapQuote("QUIVEN", "RIDUZ", QUIVEN);
  const swap = await q.swap("QUIVEN", "RIDUZ", QUIVEN, bob);
  assert.equal(swap.amountOut, quote.amountOut);
  assert.equal((await q.getBalance(bob)).value, 4 * QUIVEN);
});

test("advancing slots seals the block that holds a payment", async () => {
  const { alice, bob } = await q.loadFixture(funded);
  const slot = await q.getSlot();
  const signature = await q.sendTransaction(alice, bob, QUIVEN);
  assert.equal(await q.mine(2), slot + 2);
  const block = await q.getBlock(slot);
  assert.ok(block.transactions.includes(signature));
  assert.equal((await q.getTransaction(signature)).slot, slot);
  assert.equal((await q.getBlockHeight()), slot + 2);
});
