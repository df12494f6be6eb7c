#!/usr/bin/env python3
"""What the CPUs did during each phase of a CI run, from bench/ci/cpu-sampler's samples and ./vx's spans.

    bench/ci/cpu-use.py <samples> <spans> [--verdict]

The run's cores are this process's own (CI pins the whole run, and this script runs inside it). For each
phase: how busy the run's cores were, how much of that was the run's own work (its processes' CPU time),
and how busy the machine's other cores were. A machine counts as busy when its other cores were more than
half busy, or when work that is not the run's took more than a fifth of the run's own cores: other processes
on them, or, on a virtual machine, the time its host gave their CPUs to other machines ("stolen"). Then the
run's cores minute by minute, to show where the run left CPU idle. --verdict prints only "busy" or "quiet".
"""
import os
import sys

BUSY_OTHERS = 0.5
BUSY_FOREIGN = 0.2


def read_samples(path):
    samples = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 2:
                continue
            cpus = {}
            for item in parts[1:]:
                fields = [int(x) for x in item.split(":")]
                # Older samples carry no steal time.
                cpus[fields[0]] = tuple(fields[1:5]) if len(fields) >= 5 else (*fields[1:4], 0)
            samples.append((float(parts[0]), cpus))
    return samples


def read_spans(path):
    spans = []
    with open(path) as f:
        for line in f:
            parts = line.split(maxsplit=3)
            if len(parts) == 4:
                spans.append((int(parts[0]), int(parts[1]), int(parts[2]), parts[3].strip()))
    return spans


def at(samples, when, before):
    """The last sample at or before `when` (before=True), else the first at or after it."""
    if before:
        chosen = samples[0]
        for s in samples:
            if s[0] <= when:
                chosen = s
        return chosen
    for s in samples:
        if s[0] >= when:
            return s
    return samples[-1]


def use(samples, begin, end, cpus):
    """(busy ticks, all ticks, nice ticks, stolen ticks) of `cpus` between two times."""
    a, b = at(samples, begin, True)[1], at(samples, end, False)[1]
    busy = all_ = nice = stolen = 0
    for c in cpus:
        if c in a and c in b:
            busy += b[c][0] - a[c][0]
            all_ += (b[c][0] + b[c][1]) - (a[c][0] + a[c][1])
            nice += b[c][2] - a[c][2]
            stolen += b[c][3] - a[c][3]
    return busy, all_, nice, stolen


def run_ticks(spans, begin, end):
    """The run's CPU ticks between two times: each span's ticks spread evenly over the span."""
    total = 0.0
    for b, e, ticks, _ in spans:
        overlap = min(e, end) - max(b, begin)
        if overlap > 0:
            total += ticks * overlap / max(e - b, 1)
    return total


def share(part, whole):
    return part / whole if whole > 0 else 0.0


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    verdict_only = "--verdict" in sys.argv[1:]
    if len(args) < 2:
        sys.exit("usage: bench/ci/cpu-use.py <samples> <spans> [--verdict]")
    try:
        samples = read_samples(args[0])
        spans = read_spans(args[1])
    except (OSError, ValueError) as error:
        sys.exit(f"cpu-use: {error}")
    if len(samples) < 2 or not spans:
        sys.exit("cpu-use: too few samples or no phases")
    own = sorted(os.sched_getaffinity(0))
    others = sorted(c for c in samples[0][1] if c not in own)

    def judge(begin, end):
        busy, all_, nice, stolen = use(samples, begin, end, own)
        mine = min(run_ticks(spans, begin, end), busy - stolen)
        o_busy, o_all, _, _ = use(samples, begin, end, others)
        foreign = share(busy - mine, all_)
        o_share = share(o_busy, o_all) if others else None
        is_busy = (o_share is not None and o_share > BUSY_OTHERS) or foreign > BUSY_FOREIGN
        return (share(busy, all_), share(mine, all_), share(nice, all_), foreign, share(stolen, all_), o_share,
                is_busy)

    begin, end = min(s[0] for s in spans), max(s[1] for s in spans)
    whole = judge(begin, end)
    if verdict_only:
        print("busy" if whole[6] else "quiet")
        return

    names = []
    for _, _, _, name in spans:
        if name not in names:
            names.append(name)
    cpus = ",".join(str(c) for c in own)
    print(f"ci: CPU use per phase, the run's cores ({cpus}) and the other {len(others)} "
          f"(busy: the others over {BUSY_OTHERS:.0%}, or others' work over {BUSY_FOREIGN:.0%} of the run's cores)")
    print(f"  {'phase':<34} {'s':>6}  {'run cores':>9} {'run work':>8} {'of it nice':>10} {'not run':>7}"
          f" {'stolen':>6} {'others':>6}")

    def row(label, seconds, figures):
        used, mine, nice, foreign, stolen, o_share, is_busy = figures
        others_text = f"{o_share:6.0%}" if o_share is not None else "     -"
        print(f"  {label:<34} {seconds:6d}  {used:9.0%} {mine:8.0%} {nice:10.0%} {foreign:7.0%} {stolen:6.0%}"
              f" {others_text}  {'busy' if is_busy else 'quiet'}")

    for name in names:
        parts = [s for s in spans if s[3] == name]
        # A phase that ran twice: its figures over both spans together.
        seconds = sum(e - b for b, e, _, _ in parts)
        totals = [0.0] * 7
        for b, e, _, _ in parts:
            busy, all_, nice, stolen = use(samples, b, e, own)
            mine = min(run_ticks(spans, b, e), busy - stolen)
            o_busy, o_all, _, _ = use(samples, b, e, others)
            for i, v in enumerate((busy, all_, nice, stolen, mine, o_busy, o_all)):
                totals[i] += v
        busy, all_, nice, stolen, mine, o_busy, o_all = totals
        foreign = share(busy - mine, all_)
        o_share = share(o_busy, o_all) if others else None
        is_busy = (o_share is not None and o_share > BUSY_OTHERS) or foreign > BUSY_FOREIGN
        row(name, seconds, (share(busy, all_), share(mine, all_), share(nice, all_), foreign, share(stolen, all_),
                            o_share, is_busy))
    row("whole run", int(end - begin), whole)

    # Minute by minute, the run's cores' use, each phase on a line of its own (the minutes it began in).
    print("ci: the run's cores minute by minute (% busy), by the phase each minute began in")
    minute = 60
    t = begin
    line_name, line = None, []
    ordered = sorted(spans)
    while t < end:
        current = next((s[3] for s in ordered if s[0] <= t < s[1] and "beside" not in s[3]), "between phases")
        if current != line_name:
            if line:
                print(f"  {line_name:<34} " + " ".join(line))
            line_name, line = current, []
        busy, all_, _, _ = use(samples, t, min(t + minute, end), own)
        line.append(f"{share(busy, all_) * 100:3.0f}")
        t += minute
    if line:
        print(f"  {line_name:<34} " + " ".join(line))


if __name__ == "__main__":
    main()
