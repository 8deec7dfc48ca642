import type { ChildProcess } from "node:child_process";
import type { EventEmitter } from "node:events";
import type { Int, QuivenMethods, Address, MintAddress, Signature, Blockhash } from "./methods.js";

export * from "./methods.js";

export interface StartOptions {
  /** Extra command-line arguments, e.g. ["--dev"]; --port 0 and --bind 127.0.0.1 are added unless given. */
  args?: string[];
  /** The server binary; default $QUIVEN_SERVER, else quiven-rpc-server on PATH. */
  binary?: string;
  /** Environment added to this process's own. */
  env?: Record<string, string>;
  /** Milliseconds to wait for /health (default 10000). */
  timeout?: number;
}

export interface Server {
  /** http://127.0.0.1:PORT/ */
  url: string;
  /** ws://127.0.0.1:PORT/ws */
  wsUrl: string;
  port: number;
  process: ChildProcess;
  /** The server's standard error so far. */
  stderr(): string;
  /** SIGTERM, then the exit status once the process has ended. */
  stop(): Promise<{ code: number | null; signal: NodeJS.Signals | null }>;
}

/** Starts the server; rejects with its standard error when it does not come up. */
export declare function startServer(options?: StartOptions): Promise<Server>;

/** A JSON-RPC error answer. */
export declare class RpcError extends Error {
  readonly code: number;
  /** The method that was called. */
  readonly method: string;
}

export interface TransactionNotification {
  jsonrpc: "2.0";
  method: "transactionNotification";
  params: { signature: Signature; slot: Int; status: unknown };
}
export interface SlotNotification {
  jsonrpc: "2.0";
  method: "slotNotification";
  params: { blockhash: Blockhash; slot: Int; txCount: Int };
}
export type Notification = TransactionNotification | SlotNotification;

export interface SubscribeOptions {
  /** Reconnect when the connection drops (default true); notifications sent meanwhile are lost. */
  reconnect?: boolean;
  /** First and largest wait between reconnection attempts, in ms (default 50 and 2000). */
  minDelay?: number;
  maxDelay?: number;
}

export interface Subscription extends EventEmitter, AsyncIterable<Notification> {
  /** The oldest unread notification with this method that `filter` accepts; rejects after `timeout` ms (default 5000). */
  next<M extends Notification["method"]>(options?: {
    method?: M;
    filter?: (params: Extract<Notification, { method: M }>["params"], message: Notification) => boolean;
    timeout?: number;
  }): Promise<Extract<Notification, { method: M }>>;
  /** Notifications received and not yet taken by next(). */
  pending(): Notification[];
  /** Resolves once connected and acknowledged (after a reconnection: when it has succeeded). */
  ready(): Promise<void>;
  close(): void;
  on(event: "notification", listener: (message: Notification) => void): this;
  on(event: "transaction", listener: (params: TransactionNotification["params"]) => void): this;
  on(event: "slot", listener: (params: SlotNotification["params"]) => void): this;
  on(event: "disconnect" | "reconnect", listener: () => void): this;
}

/** Subscribes to a server's /ws; resolves once the server has acknowledged. */
export declare function subscribe(wsUrl: string, options?: SubscribeOptions): Promise<Subscription>;

export interface Client extends QuivenMethods {
  readonly url: string;
  readonly wsUrl: string;
  /** Any method by name with positional parameters; trailing undefined positions are not sent. */
  call<T = unknown>(method: string, params?: unknown[]): Promise<T>;
  /** dev_snapshot: an id for the ledger as it is now. */
  snapshot(): Promise<Int>;
  /** dev_revert: the ledger as it was at `id`; the snapshot stays usable, later ones are discarded. */
  revert(id: Int): Promise<true>;
  /** dev_releaseSnapshot: frees `id` and every snapshot taken after it. */
  releaseSnapshot(id: Int): Promise<true>;
  /** dev_reset: the ledger the process started with, every snapshot dropped. */
  reset(): Promise<true>;
  /** First call: runs `fn` and snapshots; later calls revert to that snapshot and return the first value. */
  loadFixture<T>(fn: (client: Client) => T | Promise<T>): Promise<T>;
  /** dev_advanceSlots: seals `n` blocks (default 1); the new slot. */
  mine(n?: Int): Promise<Int>;
  time: {
    /** dev_increaseTime: the new time in Unix seconds. */
    increase(seconds: Int): Promise<Int>;
    /** dev_setTime: sets and holds the ledger's clock. */
    set(unixSeconds: Int): Promise<true>;
  };
  /** dev_setBalance: creates the account when absent. */
  setBalance(address: Address, lamports: Int): Promise<true>;
  /** dev_setTokenBalance: the token-account address. */
  setTokenBalance(owner: Address, mint: MintAddress, amount: Int): Promise<Address>;
  /** Notifications from this server's /ws. */
  subscribe(options?: SubscribeOptions): Promise<Subscription>;
  /** Closes kept-alive connections. */
  close(): void;
}

/** A client of the server at `url` (e.g. the `url` of startServer). */
export declare function connect(url: string): Client;

/** JSON with exact integers: safe integers as numbers, larger ones as bigints. */
export declare function parseJson(text: string): unknown;
export declare function stringifyJson(value: unknown): string;
