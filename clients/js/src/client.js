import http from "node:http";
import { bindMethods } from "./methods.js";
import { parse, stringify } from "./json.js";
import { subscribe } from "./subscribe.js";

/** A JSON-RPC error answer: `code` and `message` exactly as the server sent them. */
export class RpcError extends Error {
  constructor(code, message, method) {
    super(message);
    this.name = "RpcError";
    this.code = code;
    this.method = method;
  }
}

// Positions left undefined at the end are not sent, so the server applies its defaults
// (an explicit null would count as an unusable value, which some methods refuse).
function positional(params) {
  let end = params.length;
  while (end > 0 && params[end - 1] === undefined) end--;
  return params.slice(0, end).map((p) => (p === undefined ? null : p));
}

function post(agent, target, body) {
  return new Promise((resolve, reject) => {
    const request = http.request(target, {
      method: "POST",
      agent,
      headers: { "content-type": "application/json", "content-length": Buffer.byteLength(body) },
    }, (response) => {
      const chunks = [];
      response.on("data", (c) => chunks.push(c));
      response.on("end", () => resolve({ status: response.statusCode, text: Buffer.concat(chunks).toString("utf8") }));
      response.on("error", reject);
    });
    request.on("error", reject);
    request.end(body);
  });
}

/**
 * A client of one server: every method of the API as a function, the raw `call`, and the
 * test helpers over the dev_ methods (the server needs --dev for those).
 */
export function connect(url) {
  const base = new URL(url);
  const wsUrl = new URL("/ws", base);
  wsUrl.protocol = base.protocol === "https:" ? "wss:" : "ws:";
  // One kept-alive connection at a time is what a test suite does: calls in order.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 4 });
  let nextId = 1;

  async function call(method, params = []) {
    const id = nextId++;
    const body = stringify({ jsonrpc: "2.0", id, method, params: positional(params) });
    const { status, text } = await post(agent, base, body);
    if (status !== 200) throw new Error(`${method}: HTTP ${status}: ${text}`);
    const envelope = parse(text);
    if (envelope.error) throw new RpcError(envelope.error.code, envelope.error.message, method);
    return envelope.result;
  }

  // Snapshots in the order they were taken: a revert discards the later ones on the server,
  // so fixtures that stood on them must be set up again.
  const taken = [];
  const fixtures = new Map();
  const forgetAfter = (index) => {
    taken.length = index;
    for (const [fn, entry] of fixtures) if (!taken.includes(entry.id)) fixtures.delete(fn);
  };

  const client = {
    ...bindMethods(call),
    url: base.href,
    wsUrl: wsUrl.href,
    call,

    /** dev_snapshot: the id of a snapshot of the whole ledger. */
    async snapshot() {
      const id = await call("dev_snapshot", []);
      taken.push(id);
      return id;
    },
    /** dev_revert: the ledger as it was at `id`; the snapshot stays usable, later ones are gone. */
    async revert(id) {
      const result = await call("dev_revert", [id]);
      const index = taken.indexOf(id);
      if (index >= 0) forgetAfter(index + 1);
      return result;
    },
    /** dev_releaseSnapshot: frees `id` and every snapshot taken after it. */
    async releaseSnapshot(id) {
      const result = await call("dev_releaseSnapshot", [id]);
      const index = taken.indexOf(id);
      if (index >= 0) forgetAfter(index);
      return result;
    },
    /** dev_reset: the ledger the process started with; every snapshot dropped. */
    async reset() {
      const result = await call("dev_reset", []);
      forgetAfter(0);
      return result;
    },
    /**
     * Runs `fn(client)` once and snapshots the ledger after it; every later call with the
     * same function reverts to that snapshot and returns the first call's value.
     */
    async loadFixture(fn) {
      const entry = fixtures.get(fn);
      if (entry) {
        await client.revert(entry.id);
        return entry.value;
      }
      const value = await fn(client);
      const id = await client.snapshot();
      fixtures.set(fn, { id, value });
      return value;
    },
    /** dev_advanceSlots: seals `n` blocks (default 1); the new slot. */
    mine(n) {
      return call("dev_advanceSlots", [n]);
    },
    time: {
      /** dev_increaseTime: moves the ledger's clock by `seconds`; the new time. */
      increase(seconds) {
        return call("dev_increaseTime", [seconds]);
      },
      /** dev_setTime: sets the ledger's clock to `unixSeconds` and holds it there. */
      set(unixSeconds) {
        return call("dev_setTime", [unixSeconds]);
      },
    },
    /** dev_setBalance: the account holds exactly `lamports` (created when absent). */
    setBalance(address, lamports) {
      return call("dev_setBalance", [address, lamports]);
    },
    /** dev_setTokenBalance: the owner's account of `mint` holds `amount`; its address. */
    setTokenBalance(owner, mint, amount) {
      return call("dev_setTokenBalance", [owner, mint, amount]);
    },
    /** Notifications from /ws, reconnecting when the connection drops. */
    subscribe(options) {
      return subscribe(wsUrl.href, options);
    },
    /** Closes the kept-alive connections. */
    close() {
      agent.destroy();
    },
  };
  return client;
}
