#!/usr/bin/env bash
# Runs every benchmark program of a build and the callgrind count, then prints one table
# of the ratios measured in this run (the BENCH-RESULT lines of their output).
#
#   bench/run-all.sh [build-dir]        (what `make bench` runs)
#
# A bench that fails is shown as failed in the table; the script then exits 1.
set -u
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
log=$(mktemp /tmp/zel-bench.XXXXXX)
trap 'rm -f "$log"' EXIT
status=0

run() {  # name, command...
  local name=$1
  shift
  echo "== $name (load $(cut -d' ' -f1-3 /proc/loadavg))"
  "$@" 2>&1 | tee -a "$log"
  local rc=${PIPESTATUS[0]}
  if [ "$rc" != 0 ]; then
    echo "BENCH-RESULT name=$name value=nan target=- note=failed: exit status $rc" | tee -a "$log"
    status=1
  fi
}

found=0
for b in "$build"/obj/bench/*_bench; do
  [ -x "$b" ] || continue
  found=1
  run "$(basename "$b")" "$b"
done
if [ $found = 0 ]; then
  echo "no benchmarks built (configure with -DZEL_BUILD_BENCH=ON)"
  exit 1
fi
run path_cpu "$build/obj/bench/path_bench" --cpu
run callgrind_path "$here/callgrind_path.sh" "$build"

echo
echo "Summary of this run ($(nproc) cpus, load now $(cut -d' ' -f1-3 /proc/loadavg))"
grep '^BENCH-RESULT ' "$log" | awk '
  function field(line, key,   i, rest) {
    i = index(line, " " key "=")
    if (i == 0) return "-"
    rest = substr(line, i + length(key) + 2)
    if (key == "note") return rest
    sub(/ .*/, "", rest)
    return rest
  }
  {
    name = field($0, "name"); value = field($0, "value"); target = field($0, "target")
    note = field($0, "note")
    verdict = "info"
    if (value == "nan") verdict = "FAILED"
    else if (note ~ /^skipped/) verdict = "skipped"
    else if (target ~ /\+$/) verdict = (value + 0 >= substr(target, 1, length(target) - 1) + 0) ? "meets" : "below"
    else if (target ~ /-$/ && target != "-") verdict = (value + 0 <= substr(target, 1, length(target) - 1) + 0) ? "meets" : "above"
    else if (target ~ /^~/) {
      t = substr(target, 2) + 0; d = value - t; if (d < 0) d = -d
      verdict = (d <= 0.15 * t) ? "meets" : "off"
    }
    if (note ~ /not meaningful/ && verdict != "FAILED" && verdict != "skipped") verdict = verdict "?"
    printf "%-38s %10s  %-6s %-6s %s\n", name, value, target, verdict, note
  }' | { printf "%-38s %10s  %-6s %-6s %s\n" figure value target result note; cat; }
echo "(result with ?: the machine was busy, the figure may not mean much)"
exit $status
