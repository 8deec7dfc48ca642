-- The loop a test suite runs against a --dev server, over one keep-alive connection:
-- revert to snapshot 1, then a transfer and four reads. Each "loop" is six requests, so
-- loops per second are wrk's requests per second divided by six. bench/dev_loop.sh
-- arranges the accounts and takes the snapshot first (so does bench/run.py's dev part).
-- done() prints the line run.py checks; its status count is every answer that was not 200
-- or carried an "error" (wrk's own count of 4xx and 5xx answers is among them).
local bodies = {
  '{"jsonrpc":"2.0","id":1,"method":"dev_revert","params":[1]}',
  '{"jsonrpc":"2.0","id":2,"method":"sendTransaction","params":["loop-a","loop-b",1000]}',
  '{"jsonrpc":"2.0","id":3,"method":"getBalance","params":["loop-a"]}',
  '{"jsonrpc":"2.0","id":4,"method":"getBalance","params":["loop-b"]}',
  '{"jsonrpc":"2.0","id":5,"method":"getAccountInfo","params":["loop-b"]}',
  '{"jsonrpc":"2.0","id":6,"method":"getEpochInfo"}',
}
local requests = {}
local next_request = 1
local threads = {}
bad = 0  -- global, so done() can read each thread's count

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  for i, body in ipairs(bodies) do
    requests[i] = wrk.format("POST", "/", {["Content-Type"] = "application/json"}, body)
  end
end

function request()
  local r = requests[next_request]
  next_request = next_request % #requests + 1
  return r
end

function response(status, headers, body)
  if status ~= 200 or string.find(body, '"error"', 1, true) then
    bad = bad + 1
    io.stderr:write("unexpected answer: " .. status .. " " .. body .. "\n")
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  local unexpected = 0
  for _, thread in ipairs(threads) do
    unexpected = unexpected + thread:get("bad")
  end
  io.write(string.format(
    "WRK_RESULT requests=%d duration_us=%d connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests, summary.duration, e.connect, e.read, e.write, math.max(e.status, unexpected), e.timeout))
end
