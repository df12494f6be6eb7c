#!/usr/bin/env bash
# The application's own start, as a first `vorbellix --toggle` makes it: the time from the start to its
# first shown window and to "ready for a shortcut" (its shortcuts bound, the log's "hotkey bound to"
# line), medians over the runs on a private X display, beside `curl --version` started the same way
# (the peer) with the ratio of each. Then the dynamic loader's share, single-threaded and so in
# instructions (callgrind): `vorbellix-app --help`, which loads every library of the application and
# leaves in its main at once, against `curl --version`.
#   bench/launcher/app-start.sh <build folder> [runs]
set -euo pipefail
build="$(cd "${1:?usage: app-start.sh <build folder> [runs]}" && pwd)"
runs="${2:-5}"
if [ -z "${VX_START_BENCH_INNER:-}" ]; then
  export VX_START_BENCH_INNER=1
  exec "$(dirname "$0")/../../tests/platform/with-display.sh" "$0" "$build" "$runs"
fi
for exe in "$build/vorbellix" "$build/vorbellix-app"; do
  [ -x "$exe" ] || { echo "app-start: build $exe first" >&2; exit 2; }
done

/usr/bin/python3 - "$build" "$runs" <<'PY'
import glob, os, signal, statistics, subprocess, sys, time
build, runs = sys.argv[1], int(sys.argv[2])
launcher = os.path.join(build, "vorbellix")
logs = os.path.join(os.environ["XDG_STATE_HOME"], "com.brindlet.vorbellix", "logs")

def shown_window(pid):
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        word = line.strip().split(" ", 1)[0]
        if not word.startswith("0x"):
            continue
        prop = subprocess.run(["xprop", "-id", word, "_NET_WM_PID"], capture_output=True, text=True).stdout
        if not prop.strip().endswith("= %d" % pid):
            continue
        info = subprocess.run(["xwininfo", "-id", word], capture_output=True, text=True).stdout
        if "Map State: IsViewable" in info:
            return True
    return False

def log_text():
    text = ""
    for f in glob.glob(os.path.join(logs, "*")):
        try:
            with open(f, errors="replace") as fh:
                text += fh.read()
        except OSError:
            pass
    return text

def one_start():
    for f in glob.glob(os.path.join(logs, "*")):
        os.remove(f)
    start = time.perf_counter()
    p = subprocess.Popen([launcher, "--toggle"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    window = ready = None
    while (window is None or ready is None) and time.perf_counter() - start < 60:
        if p.poll() is not None:
            sys.exit("app-start: the application ended during its start with status %d" % p.returncode)
        now = time.perf_counter() - start
        if ready is None and "hotkey bound to" in log_text():
            ready = now
        if window is None and shown_window(p.pid):
            window = now
        time.sleep(0.005)
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=30)
    if window is None or ready is None:
        sys.exit("app-start: no window or no bound shortcut within 60 s")
    return window * 1000, ready * 1000

def median_ms(argv, n=20):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times)

one_start()  # the first start of a fresh home also makes its files
windows, readies, curls = [], [], []
for _ in range(runs):
    w, r = one_start()
    windows.append(w)
    readies.append(r)
    curls.append(median_ms(["curl", "--version"], 5))
curl = statistics.median(curls)
w, r = statistics.median(windows), statistics.median(readies)
print(f"curl --version (peer)         {curl:8.2f} ms median")
print(f"first window                  {w:8.2f} ms median over {runs} starts   {w / curl:7.1f}x the peer")
print(f"ready for a shortcut          {r:8.2f} ms median over {runs} starts   {r / curl:7.1f}x the peer")

def instructions(argv):
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True).stderr
    for line in out.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[1].strip())
    sys.exit("app-start: callgrind gave no count for " + " ".join(argv))

if subprocess.run(["which", "valgrind"], capture_output=True).returncode == 0:
    app = instructions([os.path.join(build, "vorbellix-app"), "--help"])
    peer = instructions(["curl", "--version"])
    print(f"instructions: vorbellix-app --help {app:,}, curl --version {peer:,}: {app / peer:.1f}x")
PY
