#!/usr/bin/env bash
# Full zeroing against dd: dd writes zeros over a 256 MiB sparse image in 1 MiB
# blocks (its own timing, best of 3); disk_zero_bench zeroes a 256 MiB disk of a
# simulated machine whose image lies in the same folder, through the disk list.
# Usage: bench/zero_vs_dd.sh BUILD_DIR [DIR]
set -euo pipefail
build="${1:?build folder}"
dir="${2:-$(mktemp -d)}"
img="$dir/dd-disk.img"
truncate -s 268435456 "$img"
best=""
for run in 1 2 3; do
  line=$(dd if=/dev/zero of="$img" bs=1M count=256 conv=notrunc 2>&1 | tail -1)
  t=$(echo "$line" | sed -E 's/.*copied, ([0-9.e-]+) s,.*/\1/')
  if [ -z "$best" ] || (( $(echo "$t < $best" | bc -l) )); then best=$t; fi
done
rm -f "$img"
dd_rate=$(echo "256 / $best" | bc -l)
printf 'dd bs=1M, 256 MiB (best of 3): %.1f ms, %.0f MiB/s\n' "$(echo "$best * 1000" | bc -l)" "$dd_rate"
out=$(TMPDIR="$dir" "$build/bench/disk_zero_bench" --benchmark_format=json)
ours=$(python3 -c 'import json,sys; b=json.loads(sys.stdin.read())["benchmarks"][0]; print(b["bytes_per_second"]/1048576)' <<<"$out")
printf 'full zero through the disk list, 256 MiB: %.0f MiB/s, %.2f of dd\n' "$ours" "$(echo "$ours / $dd_rate" | bc -l)"
