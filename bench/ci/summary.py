#!/usr/bin/env python3
"""Tables from a bench/ci/cold-run.sh folder: CPU by kind of step, the costliest steps and targets,
and the test runs by executable.   bench/ci/summary.py <build folder> [rows]"""
import collections
import re
import sys

folder = sys.argv[1]
rows = int(sys.argv[2]) if len(sys.argv) > 2 else 15
steps = []
with open(f"{folder}/step-cpu.log", encoding="utf-8", errors="replace") as log:
    for line in log:
        parts = line.split(None, 5)
        if len(parts) < 6 or not re.match(r"^[0-9.]+$", parts[0]):
            continue  # a step killed before /usr/bin/time could report
        user, system, wall, rss = float(parts[0]), float(parts[1]), float(parts[2]), int(parts[3])
        steps.append((user + system, user, system, wall, rss, parts[4], parts[5].strip()))


def target_of(output):
    found = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
    return found.group(1) if found else output.rsplit("/", 1)[-1]


def table(title, items):
    print(f"\n{title}")
    for cpu, name in items[:rows]:
        print(f"  {cpu:9.1f} s  {name}")


by_kind = collections.defaultdict(lambda: [0.0, 0.0, 0.0, 0])
for cpu, user, system, wall, rss, kind, out in steps:
    k = by_kind[kind]
    k[0] += user; k[1] += system; k[2] += wall; k[3] += 1
print("kind      steps   user-s    sys-s   CPU-min   wall-s(sum)")
total = 0.0
for kind, (user, system, wall, n) in sorted(by_kind.items()):
    total += user + system
    print(f"{kind:8} {n:6} {user:8.1f} {system:8.1f} {(user + system) / 60:9.1f} {wall:12.1f}")
print(f"all steps: {total / 60:.1f} CPU-min")

compiles = sorted(((s[0], s[6]) for s in steps if s[5] == "compile"), reverse=True)
table("costliest compiles (CPU)", compiles)
links = sorted(((s[0], s[6]) for s in steps if s[5] == "link"), reverse=True)
table("costliest links (CPU)", links)
per_target = collections.Counter()
for cpu, *_, kind, out in steps:
    if kind == "compile":
        per_target[target_of(out)] += cpu
table("compile CPU per target", [(v, k) for k, v in per_target.most_common()])

runs = [s for s in steps if s[5] == "run"]
if runs:
    per_exe = collections.defaultdict(lambda: [0.0, 0])
    for cpu, *_, out in runs:
        exe = out.split()[0]
        per_exe[exe][0] += cpu; per_exe[exe][1] += 1
    print("\ntest runs per executable: runs, CPU-s, CPU-s per run")
    for exe, (cpu, n) in sorted(per_exe.items(), key=lambda kv: -kv[1][0])[:rows]:
        print(f"  {exe:28} {n:5} {cpu:9.1f} {cpu / n:7.2f}")
    table("costliest test runs (CPU)", sorted(((s[0], s[6]) for s in runs), reverse=True))
