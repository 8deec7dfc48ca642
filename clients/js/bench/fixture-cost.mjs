// What loadFixture costs a test: N rounds of (loadFixture, one transfer, one balance read)
// against the same rounds without loadFixture, over one kept-alive connection; prints the
// difference per round. Needs a server with --dev: QUIVEN_SERVER=... node bench/fixture-cost.mjs [N]
import { connect, startServer } from "../src/index.js";

const rounds = Number(process.argv[2] ?? 2000);
const server = await startServer({ args: ["--dev", "--threads", "1"] });
const q = connect(server.url);

async function funded(client) {
  for (let i = 0; i < 20; i++) await client.setBalance(`bench-${i}`, 1_000_000_000);
  return "bench-0";
}

async function time(withFixture) {
  const payer = await q.loadFixture(funded);
  const start = process.hrtime.bigint();
  for (let i = 0; i < rounds; i++) {
    if (withFixture) await q.loadFixture(funded);
    await q.sendTransaction(payer, "bench-payee", 1);
    await q.getBalance("bench-payee");
  }
  return Number(process.hrtime.bigint() - start) / 1000 / rounds;
}

// Alternated so that a change in the machine's load touches both alike.
const plain = [];
const fixture = [];
for (let pass = 0; pass < 3; pass++) {
  plain.push(await time(false));
  fixture.push(await time(true));
}
const median = (values) => values.sort((a, b) => a - b)[1];
console.log(`rounds of a transfer and a read: ${median(plain).toFixed(0)} µs without loadFixture, ` +
  `${median(fixture).toFixed(0)} µs with it: ${(median(fixture) - median(plain)).toFixed(0)} µs per test in the fixture ` +
  `(median of 3 passes of ${rounds})`);
q.close();
await server.stop();
