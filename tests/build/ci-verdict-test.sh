#!/usr/bin/env bash
# The CI run's verdict on its machine (bench/ci/cpu-use.py --verdict) on planted samples: the run's own
# cores fully busy with its own work, and one other core as busy as each row says.
set -uo pipefail
script="$1" work="$2"
rm -rf "$work"; mkdir -p "$work"
failures=0

# name | the other core's busy ticks of 100 | verdict
rows=(
  'others all but idle: quiet|1|quiet'
  'others under half busy: quiet|40|quiet'
  'others mostly busy: busy|90|busy'
)
own="$(python3 -c 'import os; print(" ".join(str(c) for c in sorted(os.sched_getaffinity(0))))')"
for row in "${rows[@]}"; do
  IFS='|' read -r name other want <<<"$row"
  line0="0" line1="10" ticks=0
  for c in $own; do
    line0+=" $c:0:0:0:0"; line1+=" $c:100:0:0:0"; ticks=$((ticks + 100))
  done
  # Samples: time, then cpu:busy:idle:nice:stolen ticks; the other core is numbered past every real one.
  printf '%s 100000:0:0:0:0\n%s 100000:%d:%d:0:0\n' "$line0" "$line1" "$other" $((100 - other)) >"$work/samples"
  printf '0 10 %d tests\n' "$ticks" >"$work/spans"
  got="$(python3 "$script" "$work/samples" "$work/spans" --verdict)"
  if [[ "$got" != "$want" ]]; then
    echo "FAIL: $name: the verdict was '$got', not '$want'"
    failures=$((failures + 1))
  fi
done
exit $((failures > 0))
