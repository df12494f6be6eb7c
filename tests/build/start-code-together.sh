#!/usr/bin/env bash
# Fails when the functions the application runs up to idle (cmake/vorbellix-app.order) are not side by
# side in its code: the link's ordering was dropped (another linker, or functions not in sections of their
# own), and the program would keep several MiB more of its code resident.
#   start-code-together.sh <executable> <order file>
set -euo pipefail
exe="${1:?usage: start-code-together.sh <executable> <order file>}"
order="${2:?usage: start-code-together.sh <executable> <order file>}"
"${NM:-nm}" -S --defined-only "$exe" | python3 -c '
import sys
order_file, exe = sys.argv[1], sys.argv[2]
where = {}
for line in sys.stdin:
    parts = line.split()
    if len(parts) == 4 and parts[2] in "tTwW":
        where.setdefault(parts[3], (int(parts[0], 16), int(parts[1], 16)))
listed = [n.strip() for n in open(order_file) if n.strip()]
found = [where[n] for n in listed if n in where and where[n][1] > 0]
if len(found) < len(listed) // 2:
    sys.exit(f"{exe} has only {len(found)} of the {len(listed)} functions {order_file} names: "
             "the list is stale; run tools/start-order.sh on a release build")
size = sum(s for _, s in found)
span = max(a + s for a, s in found) - min(a for a, _ in found)
# Unordered, they span nearly all of the code. Ordered, the span also holds the unlisted rest of the
# third-party objects built without a section per function, whose start-up code lies among the rest.
if span > size * 2 + (512 << 10):
    sys.exit(f"{exe}: the {len(found)} start-up functions ({size >> 10} KiB) are spread over {span >> 10} KiB "
             "of code: the link did not order them (cmake/VxStartOrder.cmake)")
print(f"{exe}: {len(found)} of {len(listed)} listed functions, {size >> 10} KiB, within {span >> 10} KiB")
' "$order" "$exe"
