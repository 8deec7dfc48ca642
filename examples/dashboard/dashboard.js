// Live view of one Quiven RPC Server: figures from /status and /metrics every second,
// transfers from the /ws notifications. Plain script, no build step: it runs from disk
// (file://) as well as from any web origin, since the server allows every origin.
"use strict";

(function () {
  const DEFAULT_SERVER = "http://127.0.0.1:8899";
  const POLL_MS = 1000;
  const CHART_SECONDS = 300;
  const TABLE_ROWS = 25;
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
  };

  let generation = 0;  // bumped on every (re)connect so stale callbacks stop
  let pollTimer = null;
  let socket = null;
  let reconnectTimer = null;
  let reconnectDelay = RECONNECT_MIN_MS;
  let plot = null;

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

  async function poll(myGeneration) {
    try {
      const [status, metrics] = await Promise.all([getJson("/status"), getJson("/metrics")]);
      if (myGeneration !== generation) return;
      state.status = status;
      state.metrics = metrics;
      state.reachable = true;
      state.lastError = "";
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

  function renderTable() {
    const body = $("transfers").tBodies[0];
    const rows = state.transfers.map((t) => {
      const row = document.createElement("tr");
      row.dataset.signature = t.signature;
      const cells = [t.time.toLocaleTimeString([], { hour12: false }), shortSignature(t.signature), String(t.slot), statusText(t.status)];
      for (const [i, text] of cells.entries()) {
        const cell = document.createElement("td");
        cell.textContent = text;
        if (i === 1) {
          cell.title = t.signature;
          cell.className = "signature";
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
      onNotification(message);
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
    renderTable();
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
  window.addEventListener("resize", () => plot && plot.setSize(chartSize()));
  setInterval(renderChart, 1000);

  window.quivenDashboard = { state, chartData: () => (plot ? plot.data.map((a) => Array.from(a)) : [[], []]) };

  const server = initialServer();
  $("server").value = server;
  connect(server);
  renderChart();
})();
