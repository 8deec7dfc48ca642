#!/usr/bin/env bash
# Installs the server, its man page, the dashboard, the API description and the copyright
# notice under DESTDIR/PREFIX. `make install` and `make deb` both go through here, so the
# package holds exactly the tree a plain install gives.
#
#   scripts/install-tree.sh BINARY PREFIX [DESTDIR]
set -euo pipefail

if [[ $# -lt 2 || $# -gt 3 ]]; then
  echo "usage: $0 BINARY PREFIX [DESTDIR]" >&2
  exit 2
fi
binary=$1
prefix=$2
destdir=${3:-}
root=$(cd "$(dirname "$0")/.." && pwd)

[[ -x "$binary" ]] || { echo "$0: not an executable: $binary" >&2; exit 1; }
[[ "$prefix" == /* ]] || { echo "$0: PREFIX must be an absolute path: $prefix" >&2; exit 1; }

base=$destdir$prefix
share=$base/share/quiven-rpc-server
mandir=$base/share/man/man1
docdir=$base/share/doc/quiven-rpc-server

install -d -m 0755 "$base/bin" "$share" "$mandir" "$docdir"
install -m 0755 "$binary" "$base/bin/quiven-rpc-server"

# Compressed without a name or time stamp, so the same page gives the same bytes.
gzip -9n -c "$root/packaging/quiven-rpc-server.1" > "$mandir/quiven-rpc-server.1.gz"
chmod 0644 "$mandir/quiven-rpc-server.1.gz"

install -m 0644 "$root/docs/openrpc.json" "$share/openrpc.json"
install -m 0644 "$root/packaging/copyright" "$docdir/copyright"

# The dashboard keeps its folder layout: index.html finds vendor/ relative to itself.
(cd "$root/examples/dashboard" && find . -type f -print0) | while IFS= read -r -d '' file; do
  install -D -m 0644 "$root/examples/dashboard/$file" "$share/dashboard/${file#./}"
done
