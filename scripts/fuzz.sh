#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for the given number of seconds (default 600) on a copy of its seed corpus,
# all targets at the same time.
#   scripts/fuzz.sh [seconds-per-target] [target-name...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
secs=${1:-600}
shift || true
build=build-fuzz  # the binary folder of the preset fuzz
cmake --preset fuzz >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.cc; do targets+=("$(basename "$f" .cc)"); done
fi
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"
# The targets write small files all the time, side by side: in memory (tmpfs)
# unless TMPDIR names a place, since on a disk they wait for each other.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  work=$(mktemp -d -p /dev/shm)
else
  work=$(mktemp -d)
fi
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Every target runs at the same time (each is one process on one core), then
# the results are printed in the targets' order.
fuzz_one() {
  local t=$1 name=${1#fuzz_}
  mkdir -p "$work/$name"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/$name/"
  # Each target in a working directory of its own: targets write their files
  # there under fixed relative names.
  mkdir -p "$work/$t.cwd"
  (cd "$work/$t.cwd" && "$root/$build/fuzz/$t" -max_total_time="$secs" -max_len=65536 -timeout=10 \
     -rss_limit_mb=1024 -print_final_stats=1 "$work/$name" >"$work/$t.log" 2>&1)
}
root=$PWD
pids=()
for t in "${targets[@]}"; do
  fuzz_one "$t" &
  pids+=($!)
done
status=0
for k in "${!targets[@]}"; do
  t=${targets[$k]}
  printf '%-28s ' "$t"
  if wait "${pids[$k]}"; then
    echo "ok   $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t.log" | awk '{print $2}') runs"
  else
    echo "FAIL"; tail -40 "$work/$t.log"; status=1
  fi
done
exit $status
