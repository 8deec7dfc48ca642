#!/usr/bin/env bash
# Prints the version declared by project() in the top CMakeLists.txt, the one the binary reports.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project([A-Za-z0-9_]* VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
if [[ -z "$version" ]]; then
  echo "project-version.sh: no VERSION in the project() line of $root/CMakeLists.txt" >&2
  exit 1
fi
echo "$version"
