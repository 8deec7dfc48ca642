// Live view of one Quiven RPC Server: figures from /status and /metrics every second,
// transfers and sealed blocks from the /ws notifications, and an explorer that looks up
// an address, a transfer or a block over JSON-RPC. Plain script, no build step: it runs
// from disk (file://) as well as from any web origin, since the server allows every origin.
"use strict";

(function () {
  const DEFAULT_SERVER = "http://127.0.0.1:8899";
  const POLL_MS = 1000;
  const CHART_SECONDS = 300;
  const TABLE_ROWS = 25;
  const BLOCK_ROWS = 15;
  const LAMPORTS_PER_QUIVEN = 1000000000n;
  const RECONNECT_MIN_MS = 500;
  const RECONNECT_MAX_MS = 5000;

  // Everything the page shows comes from here; the browser test reads it too.
  const state = {
    server: DEFAULT_SERVER,
    reachable: null,
    lastError: "",
    status: null,
    metrics: null,
    wsState: "connecting",
    wsConnects: 0,
    notifications: 0,
    // Unix second -> transfers notified in that second.
    perSecond: new Map(),
    // The chart starts here: when the page started watching, at most five minutes back.
    since: Math.floor(Date.now() / 1000),
    transfers: [],
    // Newest first, as {slot (decimal text), blockhash, txCount}; empty until blocks are sealed.
    blocks: [],
    blocksNotified: 0,
    explorer: emptyExplorer(),
  };

  let generation = 0;  // bumped on every (re)connect so stale callbacks stop
  let pollTimer = null;
  let socket = null;
  let reconnectTimer = null;
  let reconnectDelay = RECONNECT_MIN_MS;
  let plot = null;
  let rpcId = 0;
  let exploreGeneration = 0;
  let blocksBackfilled = false;
  let blocksRenderTimer = null;

  function emptyExplorer() {
    return { query: "", kind: "", busy: false, error: "", result: null, searches: 0 };
  }

  const $ = (id) => document.getElementById(id);
  const number = new Intl.NumberFormat("en-US");

  function formatUptime(seconds) {
    const d = Math.floor(seconds / 86400);
    const h = Math.floor((seconds % 86400) / 3600);
    const m = Math.floor((seconds % 3600) / 60);
    const s = seconds % 60;
    const hms = [h, m, s].map((v) => String(v).padStart(2, "0")).join(":");
    return d > 0 ? `${d}d ${hms}` : hms;
  }

  function shortSignature(signature) {
    return signature.length <= 16 ? signature : `${signature.slice(0, 8)}…${signature.slice(-8)}`;
  }

  // A status is a name ("Confirmed") or {"Failed": reason}.
  function statusText(status) {
    if (typeof status === "string") return status;
    if (status && typeof status === "object" && "Failed" in status) return `Failed: ${status.Failed}`;
    return JSON.stringify(status);
  }

  function setBadge(element, kind, text) {
    element.className = `badge ${kind}`;
    element.textContent = text;
  }

  function nowSecond() {
    return Math.floor(Date.now() / 1000);
  }

  function normaliseServer(text) {
    return text.trim().replace(/\/+$/, "");
  }

  function wsUrl(server) {
    return server.replace(/^http(s?):/i, "ws$1:") + "/ws";
  }

  async function getJson(path) {
    const response = await fetch(state.server + path, { cache: "no-store", signal: AbortSignal.timeout(POLL_MS * 3) });
    if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
    return response.json();
  }

  // Integers beyond 2^53 (lamport balances, supplies) would lose digits in JSON.parse, so
  // long integer literals outside strings are turned into decimal text first.
  function parseExact(text) {
    let out = "";
    let copied = 0;
    let i = 0;
    while (i < text.length) {
      const c = text[i];
      if (c === '"') {
        i += 1;
        while (i < text.length && text[i] !== '"') i += text[i] === "\\" ? 2 : 1;
        i += 1;
      } else if (c === "-" || (c >= "0" && c <= "9")) {
        let j = i + 1;
        while (j < text.length && "0123456789.eE+-".includes(text[j])) j += 1;
        if (/^-?[0-9]{16,}$/.test(text.slice(i, j))) {
          out += `${text.slice(copied, i)}"${text.slice(i, j)}"`;
          copied = j;
        }
        i = j;
      } else {
        i += 1;
      }
    }
    return JSON.parse(out + text.slice(copied));
  }

  // `paramsJson` goes into the body as written, so a slot keeps every digit it was typed with.
  async function rpc(method, paramsJson) {
    const body = `{"jsonrpc":"2.0","id":${++rpcId},"method":${JSON.stringify(method)},"params":${paramsJson}}`;
    const response = await fetch(state.server + "/", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body,
      cache: "no-store",
      signal: AbortSignal.timeout(POLL_MS * 5),
    });
    if (!response.ok) throw new Error(`${method}: HTTP ${response.status}`);
    const envelope = parseExact(await response.text());
    if (envelope.error) throw new Error(`${method}: ${envelope.error.message} (code ${envelope.error.code})`);
    return envelope.result;
  }

  async function poll(myGeneration) {
    try {
      const [status, metrics] = await Promise.all([getJson("/status"), getJson("/metrics")]);
      if (myGeneration !== generation) return;
      state.status = status;
      state.metrics = metrics;
      state.reachable = true;
      state.lastError = "";
      if (!blocksBackfilled && status.slot > 0) {
        blocksBackfilled = true;
        backfillBlocks(myGeneration);
      }
    } catch (error) {
      if (myGeneration !== generation) return;
      state.reachable = false;
      state.lastError = String(error.message || error);
    }
    renderFigures();
    if (myGeneration === generation) pollTimer = setTimeout(() => poll(myGeneration), POLL_MS);
  }

  function renderFigures() {
    const reach = $("reachability");
    if (state.reachable === true) setBadge(reach, "ok", "reachable");
    else if (state.reachable === false) setBadge(reach, "bad", "unreachable");
    reach.title = state.lastError || `GET ${state.server}/status and /metrics every second`;

    const s = state.status;
    const m = state.metrics;
    $("slot").textContent = s ? number.format(s.slot) : "–";
    $("total-transactions").textContent = s ? number.format(s.total_transactions) : "–";
    $("accounts").textContent = s ? number.format(s.total_accounts) : "–";
    $("uptime").textContent = m ? formatUptime(m.uptime_seconds) : "–";
    $("tps").textContent = m ? m.tps_current.toFixed(2) : "–";
  }

  function renderWsState() {
    const element = $("ws-state");
    if (state.wsState === "live") setBadge(element, "ok", "WebSocket: live");
    else if (state.wsState === "connecting") setBadge(element, "unknown", "WebSocket: connecting…");
    else setBadge(element, "bad", `WebSocket: reconnecting in ${(reconnectDelay / 1000).toFixed(1)} s`);
  }

  function onNotification(message) {
    if (message.method !== "transactionNotification" || !message.params) return;
    const { signature, slot, status } = message.params;
    const second = nowSecond();
    state.notifications += 1;
    state.perSecond.set(second, (state.perSecond.get(second) || 0) + 1);
    state.transfers.unshift({ signature, slot, status, time: new Date() });
    if (state.transfers.length > TABLE_ROWS) state.transfers.length = TABLE_ROWS;
    renderTable();
  }

  function el(tag, props, ...children) {
    const element = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (key === "dataset") Object.assign(element.dataset, value);
      else element[key] = value;
    }
    element.append(...children);
    return element;
  }

  // A link that looks `query` up in the explorer.
  function queryLink(query, shown) {
    return el("a", { href: "#", className: "query", title: query, dataset: { query } }, shown === undefined ? query : shown);
  }

  function formatInteger(value) {
    try {
      return BigInt(String(value)).toLocaleString("en-US");
    } catch {
      return String(value);
    }
  }

  function formatQuiven(lamports) {
    const value = BigInt(String(lamports));
    const fraction = String(value % LAMPORTS_PER_QUIVEN).padStart(9, "0").replace(/0+$/, "");
    return `${(value / LAMPORTS_PER_QUIVEN).toLocaleString("en-US")}${fraction ? "." + fraction : ""} QUIVEN`;
  }

  function formatBlockTime(seconds) {
    const date = new Date(Number(seconds) * 1000);
    return Number.isNaN(date.getTime()) ? String(seconds) : date.toISOString().replace("T", " ").replace(/\.000Z$/, " UTC");
  }

  // A run of digits is a slot. Anything else is first tried as a transfer's signature,
  // then taken as an address: addresses are opaque text, so any text can be one.
  async function lookUp(query) {
    if (/^[0-9]+$/.test(query)) {
      const slot = BigInt(query).toString();
      const block = await rpc("getBlock", `[${slot}]`);
      return block ? { kind: "block", result: { slot, ...block } } : { kind: "no-block", result: { slot } };
    }
    const asParam = JSON.stringify([query]);
    const transfer = await rpc("getTransaction", asParam);
    if (transfer) return { kind: "transfer", result: transfer };
    const [info, wallet] = await Promise.all([rpc("getAccountInfo", asParam), rpc("getWalletTokens", asParam)]);
    return { kind: "address", result: { address: query, account: info.value, tokens: wallet.tokens } };
  }

  async function explore(text) {
    const query = text.trim();
    if (!query) return;
    const mine = ++exploreGeneration;
    const searches = state.explorer.searches;
    state.explorer = { ...emptyExplorer(), query, busy: true, searches };
    renderExplorer();
    let outcome;
    try {
      outcome = await lookUp(query);
    } catch (error) {
      outcome = { kind: "error", error: String(error.message || error) };
    }
    // A later search, or another server, made this answer stale.
    if (mine !== exploreGeneration) return;
    state.explorer = { ...state.explorer, ...outcome, busy: false, searches: searches + 1 };
    renderExplorer();
  }

  function fieldList(rows) {
    const list = el("dl");
    for (const [name, label, ...value] of rows) list.append(el("dt", {}, label), el("dd", { dataset: { field: name } }, ...value));
    return list;
  }

  function renderExplorer() {
    const box = $("explorer-result");
    const x = state.explorer;
    box.hidden = !x.query;
    box.dataset.kind = x.busy ? "busy" : x.kind;
    const parts = [];
    if (x.busy) {
      parts.push(el("p", { className: "muted" }, `Looking up ${x.query}…`));
    } else if (x.kind === "error") {
      parts.push(el("p", { className: "bad" }, x.error));
    } else if (x.kind === "no-block") {
      const current = state.status ? ` The current slot is ${formatInteger(state.status.slot)}.` : "";
      parts.push(el("h3", {}, `No block at slot ${formatInteger(x.result.slot)}`),
        el("p", { className: "muted" }, `A slot's block is sealed when the slot moves on.${current}`));
    } else if (x.kind === "block") {
      const b = x.result;
      parts.push(el("h3", {}, `Block at slot ${formatInteger(b.slot)}`), fieldList([
        ["blockhash", "Blockhash", b.blockhash],
        ["previous-blockhash", "Previous blockhash", b.previousBlockhash],
        ["parent-slot", "Parent slot", queryLink(String(b.parentSlot), formatInteger(b.parentSlot))],
        ["block-time", "Block time", formatBlockTime(b.blockTime)],
        ["transactions", `Transfers (${b.transactions.length})`,
          b.transactions.length ? el("ul", {}, ...b.transactions.map((sig) => el("li", {}, queryLink(sig)))) : "none"],
      ]));
    } else if (x.kind === "transfer") {
      const t = x.result;
      const [from, to] = t.transaction.message.accountKeys;
      parts.push(el("h3", {}, "Transfer"), fieldList([
        ["signature", "Signature", t.transaction.signatures[0]],
        ["from", "From", queryLink(from)],
        ["to", "To", queryLink(to)],
        ["fee", "Fee", `${formatInteger(t.meta.fee)} lamports`],
        ["slot", "Slot", queryLink(String(t.slot), formatInteger(t.slot))],
        ["block-time", "Block time", formatBlockTime(t.blockTime)],
        ["status", "Status", t.meta.status && "Ok" in t.meta.status ? "Ok" : JSON.stringify(t.meta.status)],
      ]));
    } else if (x.kind === "address") {
      const { address, account, tokens } = x.result;
      const rows = [["address", "Address", address]];
      if (account) {
        rows.push(["balance", "Balance", `${formatQuiven(account.lamports)} (${formatInteger(account.lamports)} lamports)`]);
        rows.push(["owner", "Owner", account.owner]);
      } else {
        rows.push(["balance", "Balance", "no account (0 lamports)"]);
      }
      parts.push(el("h3", {}, "Address"), fieldList(rows));
      const table = el("table", { id: "token-accounts" },
        el("thead", {}, el("tr", {}, ...["Token", "Amount", "Mint", "Token account"].map((h) => el("th", {}, h)))),
        el("tbody", {}, ...tokens.map((t) => el("tr", { dataset: { account: t.address } },
          el("td", {}, t.token.symbol ? `${t.token.symbol} (${t.token.name})` : "unknown mint"),
          el("td", { className: "number" }, String(t.ui_amount)),
          el("td", { className: "mono", title: t.mint }, shortSignature(t.mint)),
          el("td", { className: "mono", title: t.address }, shortSignature(t.address))))));
      parts.push(el("h4", {}, `Token accounts (${tokens.length})`), tokens.length ? table : el("p", { className: "muted" }, "none"));
    }
    box.replaceChildren(...parts);
  }

  function onBlock(params) {
    const slot = BigInt(String(params.slot));
    // A slot at or below one already listed means the ledger went back (a revert or a
    // reset): the blocks listed from there on are no longer its history.
    state.blocks = state.blocks.filter((b) => BigInt(b.slot) < slot);
    state.blocks.unshift({ slot: slot.toString(), blockhash: params.blockhash, txCount: Number(params.txCount) });
    if (state.blocks.length > BLOCK_ROWS) state.blocks.length = BLOCK_ROWS;
    state.blocksNotified += 1;
    // Advancing many slots at once sends a burst of notifications: draw once per burst.
    if (blocksRenderTimer === null) blocksRenderTimer = setTimeout(renderBlocks, 50);
  }

  // The blocks sealed before the page connected, read once the first /status shows a slot past 0.
  async function backfillBlocks(myGeneration) {
    const slots = [];
    for (let s = BigInt(String(state.status.slot)) - 1n; s >= 0n && slots.length < BLOCK_ROWS; s--) slots.push(s);
    const blocks = await Promise.all(slots.map((s) => rpc("getBlock", `[${s}]`).catch(() => null)));
    if (myGeneration !== generation) return;
    for (const [i, block] of blocks.entries()) {
      const slot = slots[i].toString();
      if (block && !state.blocks.some((b) => b.slot === slot)) {
        state.blocks.push({ slot, blockhash: block.blockhash, txCount: block.transactions.length });
      }
    }
    state.blocks.sort((a, b) => (BigInt(b.slot) > BigInt(a.slot) ? 1 : -1));
    if (state.blocks.length > BLOCK_ROWS) state.blocks.length = BLOCK_ROWS;
    renderBlocks();
  }

  function renderBlocks() {
    clearTimeout(blocksRenderTimer);
    blocksRenderTimer = null;
    $("blocks-panel").hidden = state.blocks.length === 0;
    $("blocks").tBodies[0].replaceChildren(...state.blocks.map((b) => el("tr", { dataset: { slot: b.slot } },
      el("td", {}, queryLink(b.slot, formatInteger(b.slot))),
      el("td", { className: "mono", title: b.blockhash }, b.blockhash),
      el("td", { className: "number" }, String(b.txCount)))));
    $("block-count").textContent = state.blocksNotified ? `(${number.format(state.blocksNotified)} sealed since the page connected)` : "";
  }

  function renderTable() {
    const body = $("transfers").tBodies[0];
    const rows = state.transfers.map((t) => {
      const row = document.createElement("tr");
      row.dataset.signature = t.signature;
      const cells = [t.time.toLocaleTimeString([], { hour12: false }), shortSignature(t.signature), String(t.slot), statusText(t.status)];
      for (const [i, text] of cells.entries()) {
        const cell = document.createElement("td");
        if (i === 1) {
          cell.append(queryLink(t.signature, text));
          cell.className = "signature";
        } else {
          cell.textContent = text;
        }
        row.appendChild(cell);
      }
      return row;
    });
    body.replaceChildren(...rows);
    $("transfer-count").textContent = `(${number.format(state.notifications)} notified since the page connected)`;
  }

  function connectSocket(myGeneration) {
    state.wsState = "connecting";
    renderWsState();
    let ws;
    try {
      ws = new WebSocket(wsUrl(state.server));
    } catch (error) {
      state.lastError = String(error.message || error);
      scheduleReconnect(myGeneration);
      return;
    }
    socket = ws;
    ws.onopen = () => {
      if (myGeneration !== generation) return;
      state.wsState = "live";
      state.wsConnects += 1;
      reconnectDelay = RECONNECT_MIN_MS;
      renderWsState();
    };
    ws.onmessage = (event) => {
      if (myGeneration !== generation) return;
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      if (message.method === "slotNotification" && message.params) onBlock(message.params);
      else onNotification(message);
    };
    ws.onclose = () => {
      if (myGeneration !== generation) return;
      socket = null;
      scheduleReconnect(myGeneration);
    };
  }

  function scheduleReconnect(myGeneration) {
    state.wsState = "reconnecting";
    renderWsState();
    reconnectTimer = setTimeout(() => {
      if (myGeneration === generation) connectSocket(myGeneration);
    }, reconnectDelay);
    reconnectDelay = Math.min(reconnectDelay * 2, RECONNECT_MAX_MS);
  }

  // One point per second from when the page started watching (at most five minutes
  // back) up to now, so a quiet second shows as zero rather than as a gap.
  function chartData() {
    const end = nowSecond();
    const start = Math.max(end - CHART_SECONDS + 1, state.since);
    const xs = [];
    const ys = [];
    for (let t = start; t <= end; t++) {
      xs.push(t);
      ys.push(state.perSecond.get(t) || 0);
    }
    for (const t of state.perSecond.keys()) {
      if (t < end - CHART_SECONDS) state.perSecond.delete(t);
    }
    return [xs, ys];
  }

  function chartSize() {
    const width = Math.max(320, $("chart").clientWidth);
    return { width, height: 260 };
  }

  function renderChart() {
    const data = chartData();
    if (plot === null) {
      plot = new uPlot(
        {
          ...chartSize(),
          scales: { x: { time: true }, y: { range: (u, min, max) => [0, Math.max(5, max * 1.15)] } },
          axes: [
            {
              // Whole seconds at least: a transfer count per second has no finer grain.
              incrs: [1, 2, 5, 10, 15, 30, 60, 120, 300],
              values: (u, splits) => splits.map((t) => new Date(t * 1000).toLocaleTimeString([], { hour12: false })),
            },
            { label: "transfers / s", size: 60 },
          ],
          series: [
            {},
            { label: "transfers", stroke: "#2f6fde", fill: "rgba(47,111,222,0.15)", width: 2, points: { show: false } },
          ],
          legend: { show: false },
        },
        data,
        $("chart"),
      );
    } else {
      plot.setData(data);
    }
  }

  function connect(server) {
    generation += 1;
    clearTimeout(pollTimer);
    clearTimeout(reconnectTimer);
    if (socket) socket.close();
    socket = null;
    state.server = normaliseServer(server);
    state.reachable = null;
    state.status = null;
    state.metrics = null;
    // Another server's transfers are not this one's.
    state.notifications = 0;
    state.perSecond.clear();
    state.since = nowSecond();
    state.transfers = [];
    state.blocks = [];
    state.blocksNotified = 0;
    blocksBackfilled = false;
    exploreGeneration += 1;
    state.explorer = emptyExplorer();
    renderTable();
    renderBlocks();
    renderExplorer();
    renderFigures();
    reconnectDelay = RECONNECT_MIN_MS;
    setBadge($("reachability"), "unknown", "checking…");
    try {
      localStorage.setItem("quiven-dashboard-server", state.server);
    } catch {
      // Storage can be switched off for file:// pages; the address is then asked again next time.
    }
    connectSocket(generation);
    poll(generation);
  }

  function initialServer() {
    const fromQuery = new URLSearchParams(location.search).get("server");
    if (fromQuery) return fromQuery;
    try {
      return localStorage.getItem("quiven-dashboard-server") || DEFAULT_SERVER;
    } catch {
      return DEFAULT_SERVER;
    }
  }

  $("server-form").addEventListener("submit", (event) => {
    event.preventDefault();
    connect($("server").value);
  });
  $("search-form").addEventListener("submit", (event) => {
    event.preventDefault();
    explore($("search").value);
  });
  // Addresses, signatures and slots shown anywhere on the page look themselves up.
  document.addEventListener("click", (event) => {
    const link = event.target.closest("a[data-query]");
    if (!link) return;
    event.preventDefault();
    $("search").value = link.dataset.query;
    explore(link.dataset.query);
  });
  window.addEventListener("resize", () => plot && plot.setSize(chartSize()));
  setInterval(renderChart, 1000);

  window.quivenDashboard = {
    state,
    explore,
    chartData: () => (plot ? plot.data.map((a) => Array.from(a)) : [[], []]),
  };

  const server = initialServer();
  $("server").value = server;
  connect(server);
  renderChart();
})();
