#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with only its loopback up, where the system lets
# this user make one (root does; CI runs as root). A meeting scene's model server listens where the
# application looks for Ollama, 127.0.0.1:11434, and a scene of another checkout running on the same
# machine would otherwise answer the application, or take its requests. Elsewhere the command runs
# as it is, and two checkouts must not run their meeting scenes at once.
set -euo pipefail
if unshare --net true 2>/dev/null; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' own-loopback "$@"
fi
exec "$@"
