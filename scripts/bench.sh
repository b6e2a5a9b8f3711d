#!/usr/bin/env bash
# Measures what guestkeeper costs and prints one table: each figure beside its
# reference (where there is one) and its target.
#   scripts/bench.sh           Release build in build-bench/, a 10-minute supervised job
#   scripts/bench.sh --quick   the same with a 1-minute job, for development
#   scripts/bench.sh --day     a day in an hour: a 24-hour job on a clock 24 times faster
#   scripts/bench.sh --scenarios  the supervision scenarios one after another, each job
#                              with the host to itself (about 20 minutes), and the
#                              pass's system calls measured after a sleep
# Linux only: the supervision figures come from /proc and strace.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=()
day=0
scenarios=0
case "${1:-}" in
  --quick) quick=(--quick) ;;
  --day) day=1 ;;
  --scenarios) scenarios=1 ;;
  "") ;;
  *) echo "usage: $0 [--quick | --day | --scenarios]" >&2; exit 2 ;;
esac

bash scripts/deps.sh
build=build-bench  # the binary folder of the preset bench
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null

if [ "$day" = 1 ]; then
  echo "bench: a day in an hour (a 24-hour job on the stand-ins, about an hour)" >&2
  "$build/bench/bench_supervise" --only day --tools-bin "$build/tools/bin" \
    --day-guestkeeper "$build/bench/day_guestkeeper" | column -t -s $'\t'
  exit 0
fi

if [ "$scenarios" = 1 ]; then
  echo "bench: the supervision scenarios one after another (about 20 minutes)" >&2
  "$build/bench/bench_supervise" --only scenarios --one-at-a-time --windows 5 --window 30 \
    --tools-bin "$build/tools/bin" --guestkeeper "$build/guestkeeper" | column -t -s $'\t'
  echo
  echo "bench: the pass's system calls after a sleep (about a minute)" >&2
  "$build/bench/bench_cold_calls" | column -t -s $'\t'
  exit 0
fi

rows=$(mktemp)
csv=$(mktemp)
trap 'rm -f "$rows" "$csv"' EXIT

echo "bench: MD5 and XML readers (about half a minute)" >&2
"$build/bench/bench_support" --benchmark_format=csv --benchmark_min_time=0.5 \
  --benchmark_filter='^BM_(md5_block|openssl_md5)/(64|65536|1048576)$|^BM_read_(init_data|job)$' \
  >"$csv" 2>/dev/null

# Google Benchmark's CSV: a header line naming the columns, one line per case.
awk -F, '
  /^name,/ { for (i = 1; i <= NF; i++) col[$i] = i; next }
  !("name" in col) { next }
  {
    name = $col["name"]; gsub(/"/, "", name)
    mbs[name] = $col["bytes_per_second"] / 1e6
    label[name] = $col["label"]; gsub(/"/, "", label[name])
  }
  END {
    n = split("64:64 B|65536:64 KiB|1048576:1 MiB", sizes, "|")
    for (i = 1; i <= n; i++) {
      split(sizes[i], s, ":")
      own = mbs["BM_md5_block/" s[1]]; ref = mbs["BM_openssl_md5/" s[1]]
      if (ref > 0) {
        r = own / ref
        printf "md5_block throughput, %s buffer\t%.0f MB/s\tOpenSSL %.0f MB/s\t%.3f\t>= 0.90 x OpenSSL\t%s\n", \
          s[2], own, ref, r, (r >= 0.9 ? "pass" : "FAIL")
      } else {
        printf "md5_block throughput, %s buffer\t%.0f MB/s\tno OpenSSL\t\t>= 0.90 x OpenSSL\t\n", s[2], own
      }
    }
    printf "init_data.xml reader (%s)\t%.1f MB/s\t\t\t\t\n", label["BM_read_init_data"], mbs["BM_read_init_data"]
    printf "vbox_job.xml reader, every element (%s)\t%.1f MB/s\t\t\t\t\n", label["BM_read_job"], mbs["BM_read_job"]
  }' "$csv" >"$rows"

if [ ${#quick[@]} -gt 0 ]; then span="1 minute"; else span="10 minutes"; fi
echo "bench: supervising jobs on the stand-ins (about $span)" >&2
"$build/bench/bench_supervise" "${quick[@]}" --tools-bin "$build/tools/bin" \
  --guestkeeper "$build/guestkeeper" >>"$rows"

echo "bench: trickles handed over to the client (about three minutes)" >&2
"$build/bench/bench_trickle" "${quick[@]}" --tools-bin "$build/tools/bin" \
  --guestkeeper "$build/guestkeeper" >>"$rows"

echo
awk -F'\t' '
  BEGIN { h[1] = "figure"; h[2] = "measured"; h[3] = "reference"; h[4] = "ratio"; h[5] = "target"; h[6] = "verdict" }
  { n++; for (i = 1; i <= 6; i++) { cell[n, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  $6 == "pass" { pass++ } $6 == "FAIL" { fail++ }
  END {
    for (i = 1; i <= 6; i++) if (length(h[i]) > w[i]) w[i] = length(h[i])
    line = ""
    for (i = 1; i <= 6; i++) { printf "%-*s  ", w[i], h[i]; line = line sprintf("%*s  ", w[i], "") }
    printf "\n"; gsub(/ /, "-", line); print line
    for (r = 1; r <= n; r++) {
      for (i = 1; i <= 6; i++) printf "%-*s  ", w[i], cell[r, i]
      printf "\n"
    }
    printf "\n%d of %d figures with a target are within it.\n", pass, pass + fail
  }' "$rows"
