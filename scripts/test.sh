#!/usr/bin/env bash
# Builds guestkeeper with its tools and runs every test, in one configuration
# of CMakePresets.json:
#   scripts/test.sh             plain build in build/            (preset default)
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer
#                               build in build-asan/             (preset sanitize)
#   scripts/test.sh --tsan      ThreadSanitizer build in build-tsan/ (preset tsan)
# Further arguments go to ctest (for example -R LaunchDiagnosis).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

preset=default
case "${1:-}" in
  --sanitize) preset=sanitize; shift ;;
  --tsan) preset=tsan; shift ;;
esac
jobs=$(nproc)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
# The end-to-end scenarios mostly wait on their stand-ins: twice as many
# tests as processors keep the processors busy.
ctest --preset "$preset" -j $((2 * jobs)) "$@"
