#!/usr/bin/env bash
# Load over cleartext HTTP/2 against a server already listening on 127.0.0.1:8899.
# Bounded in requests and in time: REQUESTS (default 100000), CLIENTS (4), STREAMS per
# client (32), DURATION_LIMIT in seconds (60).
set -euo pipefail

requests=${REQUESTS:-100000}
clients=${CLIENTS:-4}
streams=${STREAMS:-32}
limit=${DURATION_LIMIT:-60}

body=$(mktemp)
trap 'rm -f "$body"' EXIT
printf '%s' '{"jsonrpc":"2.0","id":1,"method":"getSlot"}' >"$body"

timeout "$limit" h2load -n "$requests" -c "$clients" -m "$streams" \
  -H 'content-type: application/json' -d "$body" http://127.0.0.1:8899/
