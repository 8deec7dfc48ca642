#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing the server need.
# Idempotent: only missing packages are installed. Uses sudo when not run as root.
# With --bench it also installs what `make bench` needs for its load runs (load generators
# and the nginx reference), which building and testing do not.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format clang-tidy
  libboost1.81-dev libboost-json1.81-dev
  libnghttp2-dev zlib1g-dev libspdlog-dev libfmt-dev libsodium-dev
  libexpected-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-h2 python3-httpx python3-websocket
  curl nghttp2-client
  dpkg-dev man-db
  chromium chromium-driver python3-selenium python3-jsonschema
  nodejs
  python3-pip python3-setuptools python3-wheel
)
# The JavaScript test kit needs npm; a Node.js from another source than Debian brings its own.
command -v npm >/dev/null || packages+=(npm)

if [[ "${1:-}" == "--bench" ]]; then
  packages+=(wrk nginx-light)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then
  sudo="sudo"
fi

echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
