#!/usr/bin/env bash
# Builds guestkeeper where it differs from the usual 64-bit gcc build, each with
# warnings as errors: 32-bit x86 with gcc and with clang (long and pointers of
# 32 bits, as on the 32-bit macOS host: the libraries, the program and the two
# stand-ins), and everything, tests included, with clang. Builds only.
#   scripts/portability.sh          the three builds
#   scripts/portability.sh --tests  also builds GoogleTest for 32-bit x86 from
#                                   /usr/src/googletest and runs every test there
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
if ! dpkg-query -W -f='${Status}' g++-multilib 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq g++-multilib
fi

jobs=$(nproc)

# build <preset>: a fresh configuration of that preset of CMakePresets.json
# (warnings as errors in each of these) and its build.
build() {
  echo "== $1"
  cmake --preset "$1" --fresh >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

build i386
build clang-i386
build clang
for f in build-i386/guestkeeper build-i386/tools/bin/VBoxManage build-i386/tools/bin/standin_client; do
  # Byte 4 of an ELF header is its class: 1 for 32-bit.
  [ "$(od -An -tx1 -j4 -N1 "$f" | tr -d ' ')" = 01 ] || { echo "$f is not a 32-bit program" >&2; exit 1; }
done

if [ "${1:-}" = "--tests" ]; then
  gtest=$PWD/build-i386/googletest
  if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B build-i386/googletest-build -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/linux-i386.cmake" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
    cmake --build build-i386/googletest-build -j "$jobs"
    cmake --install build-i386/googletest-build >/dev/null
  fi
  build i386-tests
  ctest --preset i386-tests -j "$jobs"
fi
echo "portability builds: ok"
