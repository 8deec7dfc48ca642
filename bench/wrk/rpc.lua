-- wrk script for bench/run.py: POSTs the JSON-RPC body in WRK_BODY to the URL's path,
-- WRK_DEPTH requests written back to back per round trip (1: plain keep-alive).
-- done() prints one machine-readable line with the counts run.py checks.
local depth = tonumber(os.getenv("WRK_DEPTH") or "1")

wrk.method = "POST"
wrk.body = assert(os.getenv("WRK_BODY"), "WRK_BODY is not set")
wrk.headers["Content-Type"] = "application/json"

local batch

function init(args)
  batch = string.rep(wrk.format(), depth)
end

function request()
  return batch
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "WRK_RESULT requests=%d duration_us=%d connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests, summary.duration, e.connect, e.read, e.write, e.status, e.timeout))
end
