// Compiled (never run) by test/types.test.mjs: the declarations must accept what a suite
// writes and refuse what the server would refuse.
import { connect, RpcError, startServer, type Client, type Int } from "../../src/index.js";

async function suite(): Promise<void> {
  const server = await startServer({ args: ["--dev"] });
  const q: Client = connect(server.url);

  const balance: Int = (await q.getBalance("alice")).value;
  const big: bigint = 10n ** 18n;
  await q.requestAirdrop("alice", big);
  await q.requestAirdrop("alice");
  const signature: string = await q.sendTransaction("alice", "bob", 1000);
  const record = await q.getTransaction(signature);
  if (record !== null) {
    const keys: string[] = record.transaction.message.accountKeys;
    void keys;
  }
  const mint = await q.createToken({ name: "A", symbol: "A", decimals: 6, supply: 1, authority: "alice" });
  await q.createToken(["B", "B", 9, 5000, "alice"]);
  const account: string = await q.setTokenBalance("alice", mint.mint_address, 5);
  const fixture = await q.loadFixture(async (client) => ({ funded: await client.setBalance("x", 1) }));
  const funded: true = fixture.funded;
  const slot: Int = await q.mine(3);
  await q.time.set(1_900_000_000);
  const sub = await q.subscribe({ minDelay: 10 });
  const note = await sub.next({ method: "slotNotification" });
  const txCount: Int = note.params.txCount;
  sub.on("transaction", (params) => void params.signature);
  try {
    await q.call<number>("getSlot");
  } catch (error) {
    if (error instanceof RpcError) {
      const code: number = error.code;
      void code;
    }
  }

  // @ts-expect-error an address is text
  await q.getBalance(42);
  // @ts-expect-error getBlock needs its slot
  await q.getBlock();
  // @ts-expect-error decimals is a number from 0 to 255, not text
  await q.createToken({ name: "A", symbol: "A", decimals: "6", supply: 1, authority: "alice" });
  // @ts-expect-error no such method
  await q.getFoo();
  // @ts-expect-error the notification's params have no amount
  void note.params.amount;

  void [balance, account, funded, slot, txCount];
  await server.stop();
}
void suite;
