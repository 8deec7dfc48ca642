#!/usr/bin/env bash
# Load on a server already listening on 127.0.0.1:8899, over cleartext HTTP/2 (or
# HTTP/1.1 with --h1; further arguments go to h2load). Bounded in requests and in time:
# REQUESTS (default 100000), CLIENTS (4), STREAMS per client (32), DURATION_LIMIT in
# seconds (60). BODY is the JSON-RPC request posted to / (default: getSlot).
# Over HTTP/1.1 h2load keeps only one request in flight per connection when it posts a
# body (STREAMS is ignored), so compare with HTTP/2 at CLIENTS x STREAMS connections.
set -euo pipefail

requests=${REQUESTS:-100000}
clients=${CLIENTS:-4}
streams=${STREAMS:-32}
limit=${DURATION_LIMIT:-60}
request=${BODY:-'{"jsonrpc":"2.0","id":1,"method":"getSlot"}'}

body=$(mktemp)
trap 'rm -f "$body"' EXIT
printf '%s' "$request" >"$body"

timeout "$limit" h2load -n "$requests" -c "$clients" -m "$streams" \
  -H 'content-type: application/json' -d "$body" "$@" http://127.0.0.1:8899/
