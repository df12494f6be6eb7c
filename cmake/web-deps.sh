#!/usr/bin/env bash
# Installs the web front end's npm packages from web/package-lock.json.
# A second run is a no-op: the install is redone only when node_modules is missing or the lock
# file changed since the last install (a stamp inside node_modules holds the lock's hash).
# Safe to run from several builds at once: one install at a time under a lock file.
set -euo pipefail
web="$(cd "$(dirname "${BASH_SOURCE[0]}")/../web" && pwd)"
cd "$web"

lock_hash() { sha256sum package.json package-lock.json | sha256sum | cut -d' ' -f1; }
stamp="node_modules/.vx-deps-stamp"
current() { [ -d node_modules ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$(lock_hash)" ]; }

if current; then
  exit 0
fi

exec 9>"$web/.vx-deps.lock"
flock 9
if current; then
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "web-deps: npm is missing (./vx deps installs it)" >&2
  exit 1
fi
echo "web-deps: npm ci in $web"
# No lifecycle scripts: the build tool's native binaries come as ordinary packages, and nothing
# fetched from the registry should run at install time.
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error </dev/null
lock_hash >"$stamp"
