#!/usr/bin/env bash
# Builds the Debian package of a server binary already built, without the network:
# the tree from install-tree.sh with PREFIX=/usr, a control file whose Depends comes from
# the libraries the binary links (dpkg-shlibdeps), the architecture of this machine and
# the version the project declares. Prints the path of the .deb.
#
#   scripts/build-deb.sh BINARY OUTDIR
#
# DEB_COMPRESSION (default xz) goes to dpkg-deb -Z; the tests pick none, as xz takes minutes
# on a sanitizer binary with its debug information.
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 BINARY OUTDIR" >&2
  exit 2
fi
binary=$(realpath "$1")
outdir=$(realpath "$2")
root=$(cd "$(dirname "$0")/.." && pwd)
package=quiven-rpc-server

version=$(bash "$root/scripts/project-version.sh")
arch=$(dpkg --print-architecture)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# dpkg-shlibdeps wants a source tree: debian/control and the package staged in debian/<name>.
stage=$work/debian/$package
mkdir -p "$stage"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" > "$work/debian/control"

bash "$root/scripts/install-tree.sh" "$binary" /usr "$stage"

# Its warning that the binary is not "installed in its package's directory" is about
# debhelper's layout and says nothing about the result.
depends=$(cd "$work" && dpkg-shlibdeps -O -e "debian/$package/usr/bin/$package" \
  2> >(grep -v "should already be installed in their package's directory" >&2) |
  sed -n 's/^shlibs:Depends=//p')
[[ -n "$depends" ]] || { echo "$0: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
size=$(du -sk --apparent-size "$stage" | cut -f1)

mkdir -p "$stage/DEBIAN"
cat > "$stage/DEBIAN/control" <<CONTROL
Package: $package
Version: $version
Architecture: $arch
Maintainer: Quiven RPC Server team <team@quiven.invalid>
Installed-Size: $size
Depends: $depends
Section: net
Priority: optional
Description: in-memory ledger served over JSON-RPC 2.0 and WebSocket
 A console server that keeps a whole blockchain ledger in memory and answers
 JSON-RPC 2.0 on POST / over HTTP/1.1 and cleartext HTTP/2, with /health,
 /status and /metrics, and transaction notifications on the WebSocket /ws.
 .
 The package also holds a static live dashboard and an OpenRPC description of
 the methods under /usr/share/quiven-rpc-server.
CONTROL

mkdir -p "$outdir"
deb=$outdir/${package}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Z"${DEB_COMPRESSION:-xz}" --build "$stage" "$deb" >/dev/null
echo "$deb"
