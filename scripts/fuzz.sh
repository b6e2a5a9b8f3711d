#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for the given number of seconds (default 600) on a copy of its seed corpus.
#   scripts/fuzz.sh [seconds-per-target] [target-name...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
secs=${1:-600}
shift || true
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DGK_FUZZ=ON -DGK_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.cc; do targets+=("$(basename "$f" .cc)"); done
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  mkdir -p "$work/$name"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/$name/"
  printf '%-28s ' "$t"
  if (cd "$work" && "$OLDPWD/$build/fuzz/$t" -max_total_time="$secs" -max_len=65536 -timeout=10 \
        -rss_limit_mb=1024 -print_final_stats=1 "$work/$name" >"$work/$t.log" 2>&1); then
    echo "ok   $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t.log" | awk '{print $2}') runs"
  else
    echo "FAIL"; tail -40 "$work/$t.log"; status=1
  fi
done
exit $status
