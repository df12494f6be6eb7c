#!/usr/bin/env bash
# Start cost of the command line: the median wall time of `vorbellix --help`, `vorbellix status` and a
# second-launch `vorbellix --toggle` round trip (handed to a listening instance, answered "ok"),
# each against /bin/true started the same way as the floor.
#   bench/launcher/start-cost.sh <build folder> [runs]
# The listening instance is a stand-in on the single-instance socket that takes the message and
# answers like the application does, so the figure is the cost a desktop shortcut adds.
set -euo pipefail
build="$(cd "${1:?usage: start-cost.sh <build folder> [runs]}" && pwd)"
runs="${2:-200}"
exe="$build/vorbellix"
[ -x "$exe" ] || { echo "start-cost: build $exe first" >&2; exit 2; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" XDG_DATA_HOME="$tmp/.local/share" XDG_CONFIG_HOME="$tmp/.config" \
       XDG_STATE_HOME="$tmp/.local/state" XDG_CACHE_HOME="$tmp/.cache" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
exec /usr/bin/python3 - "$exe" "$runs" <<'PY'
import os, socket, statistics, subprocess, sys, threading, time
exe, runs = sys.argv[1], int(sys.argv[2])
sock_dir = os.path.join(os.environ["XDG_RUNTIME_DIR"], "com.brindlet.vorbellix")
os.makedirs(sock_dir, mode=0o700, exist_ok=True)
path = os.path.join(sock_dir, "single-instance.sock")
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(64)
def serve():
    while True:
        conn, _ = server.accept()
        with conn:
            data = b""
            while b"\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            conn.sendall(b"ok\n")
threading.Thread(target=serve, daemon=True).start()

def median_ms(argv):
    for _ in range(5):
        subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append((time.perf_counter() - t) * 1000)
        if r.returncode != 0:
            sys.exit(f"start-cost: {' '.join(argv)} exited with {r.returncode}")
    return statistics.median(times)

floor = median_ms(["/bin/true"])
print(f"/bin/true (floor)      {floor:7.2f} ms median over {runs} runs")
for name, argv in [("--help", [exe, "--help"]), ("status", [exe, "status"]), ("--toggle (handed over)", [exe, "--toggle"])]:
    m = median_ms(argv)
    print(f"vorbellix {name:22s} {m:7.2f} ms median, {m - floor:6.2f} ms above the floor")
PY
