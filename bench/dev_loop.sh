#!/bin/sh
# The whole loop a test suite feels: dev_revert and five calls over one HTTP/1.1
# keep-alive connection (bench/wrk/dev_loop.lua), against a --dev server on PORT.
# Usage: bench/dev_loop.sh SERVER_BINARY [SECONDS] [PORT]
set -eu
server=$1
seconds=${2:-10}
port=${3:-18899}
here=$(dirname "$0")
"$server" --dev --port "$port" --bind 127.0.0.1 --threads 1 >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/health" && break
  sleep 0.05
done
post() {
  curl -s -H 'Content-Type: application/json' -d "$1" "http://127.0.0.1:$port/" >/dev/null
}
post '{"jsonrpc":"2.0","id":1,"method":"dev_setBalance","params":["loop-a",1000000000000]}'
post '{"jsonrpc":"2.0","id":1,"method":"dev_snapshot"}'
out=$(wrk -t1 -c1 -d"${seconds}s" -s "$here/wrk/dev_loop.lua" "http://127.0.0.1:$port/")
echo "$out"
echo "$out" | awk '/Requests\/sec/ { printf "loops/s: %.0f\n", $2 / 6 }'
