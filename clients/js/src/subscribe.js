import { EventEmitter } from "node:events";
import WebSocket from "ws";
import { parse } from "./json.js";

// Unread notifications kept for next(); past this the oldest go, as on the server's side.
const QUEUE_LIMIT = 10000;

class Subscription extends EventEmitter {
  constructor(url, options) {
    super();
    this.url = url;
    this.reconnect = options.reconnect ?? true;
    this.minDelay = options.minDelay ?? 50;
    this.maxDelay = options.maxDelay ?? 2000;
    this.closed = false;
    this.connections = 0;
    this.queue = [];
    this.waiters = [];
    this.socket = null;
    this.acknowledged = null;
  }

  // One connection: resolves when the server has acknowledged "subscribe", which it can only
  // do after its receivers exist, so no notification sent afterwards is missed.
  open() {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(this.url, { perMessageDeflate: false });
      const id = `subscribe-${++this.connections}`;
      let acknowledged = false;
      this.socket = socket;
      socket.on("open", () => socket.send(JSON.stringify({ jsonrpc: "2.0", id, method: "subscribe" })));
      socket.on("message", (data, isBinary) => {
        if (isBinary) return;
        let message;
        try {
          message = parse(data.toString("utf8"));
        } catch {
          return;
        }
        if (message.id === id && message.result === "subscribed") {
          acknowledged = true;
          resolve();
          return;
        }
        if (typeof message.method === "string") this.deliver(message);
      });
      socket.on("error", (error) => {
        if (!acknowledged) reject(error);
      });
      socket.on("close", () => {
        if (!acknowledged) {
          reject(new Error(`${this.url} closed before acknowledging the subscription`));
          return;
        }
        if (this.socket === socket) this.dropped();
      });
    });
  }

  deliver(message) {
    this.emit("notification", message);
    if (message.method === "transactionNotification") this.emit("transaction", message.params);
    if (message.method === "slotNotification") this.emit("slot", message.params);
    const waiter = this.waiters.findIndex((w) => w.matches(message));
    if (waiter >= 0) {
      const [w] = this.waiters.splice(waiter, 1);
      w.resolve(message);
      return;
    }
    this.queue.push(message);
    if (this.queue.length > QUEUE_LIMIT) this.queue.shift();
  }

  async dropped() {
    if (this.closed) return;
    this.emit("disconnect");
    if (!this.reconnect) {
      this.fail(new Error(`${this.url}: connection lost`));
      return;
    }
    let delay = this.minDelay;
    this.acknowledged = new Promise((resolve) => { this.reconnected = resolve; });
    while (!this.closed) {
      await new Promise((r) => setTimeout(r, delay));
      if (this.closed) return;
      try {
        await this.open();
        this.emit("reconnect");
        this.reconnected();
        return;
      } catch {
        delay = Math.min(delay * 2, this.maxDelay);
      }
    }
  }

  fail(error) {
    for (const w of this.waiters.splice(0)) w.reject(error);
  }

  /** Resolves when the subscription is connected and acknowledged (at once unless reconnecting). */
  ready() {
    return this.acknowledged ?? Promise.resolve();
  }

  /**
   * The next notification (oldest unread first) whose method is `method` (any when omitted)
   * and that `filter` accepts; rejects after `timeout` ms.
   */
  next({ method, filter, timeout = 5000 } = {}) {
    const matches = (m) => (method === undefined || m.method === method) && (!filter || filter(m.params, m));
    const queued = this.queue.findIndex(matches);
    if (queued >= 0) return Promise.resolve(this.queue.splice(queued, 1)[0]);
    if (this.closed) return Promise.reject(new Error("subscription closed"));
    return new Promise((resolve, reject) => {
      const waiter = {
        matches,
        resolve: (m) => { clearTimeout(timer); resolve(m); },
        reject: (e) => { clearTimeout(timer); reject(e); },
      };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        reject(new Error(`no ${method ?? "notification"} within ${timeout} ms`));
      }, timeout);
      this.waiters.push(waiter);
    });
  }

  /** Notifications not yet taken by next(). */
  pending() {
    return [...this.queue];
  }

  close() {
    this.closed = true;
    this.fail(new Error("subscription closed"));
    if (this.socket) this.socket.terminate();
  }

  async *[Symbol.asyncIterator]() {
    while (!this.closed) yield await this.next({ timeout: 2 ** 31 - 1 });
  }
}

/** Connects to `url` (the server's /ws) and resolves once the server acknowledged the subscription. */
export async function subscribe(url, options = {}) {
  const subscription = new Subscription(url, options);
  await subscription.open();
  return subscription;
}
