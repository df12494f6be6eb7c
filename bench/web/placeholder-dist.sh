#!/usr/bin/env bash
# Builds the pages of an earlier revision (default: the first commit's parent of this branch's web
# screens, i.e. the placeholder pages) into a folder, for pages.mjs to compare against.
#   bench/web/placeholder-dist.sh <revision> <out folder>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
rev="${1:?usage: placeholder-dist.sh <revision> <out folder>}"
out="$(mkdir -p "${2:?usage: placeholder-dist.sh <revision> <out folder>}" && cd "$2" && pwd)"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
git -C "$here" archive "$rev" web | tar -x -C "$tree"
ln -s "$here/web/node_modules" "$tree/web/node_modules"
(cd "$tree/web" && VX_WEB_OUT_DIR="$out" npx vite build --logLevel warn)
echo "$out"
