#!/usr/bin/env bash
# Installs the Debian packages (apt-get, as root or through sudo) that a task needs, if any is
# missing:
#   scripts/deps.sh          building and every test, the real-guest scenario included
#   scripts/deps.sh --demo   what scripts/demo.sh uses: a C++ compiler, CMake and Ninja
#   scripts/deps.sh --guest  the real-guest scenario's: QEMU, Debian's kernel, busybox, cpio
set -euo pipefail
demo_pkgs=(cmake ninja-build g++)
build_pkgs=("${demo_pkgs[@]}" clang libclang-rt-14-dev make libgtest-dev libgmock-dev libbenchmark-dev libssl-dev procps strace time)
guest_pkgs=(qemu-system-x86 qemu-utils linux-image-amd64 busybox-static cpio)
case "${1:-}" in
  "") pkgs=("${build_pkgs[@]}"); extra_pkgs=("${guest_pkgs[@]}") ;;
  --demo) pkgs=("${demo_pkgs[@]}"); extra_pkgs=() ;;
  --guest) pkgs=(); extra_pkgs=("${guest_pkgs[@]}") ;;
  *) echo "usage: scripts/deps.sh [--demo | --guest]" >&2; exit 2 ;;
esac
missing_from() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
mapfile -t missing < <(missing_from "${pkgs[@]}")
mapfile -t missing_guest < <(missing_from "${extra_pkgs[@]}")
if [ ${#missing[@]} -gt 0 ] || [ ${#missing_guest[@]} -gt 0 ]; then
  echo "installing: ${missing[*]} ${missing_guest[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  [ ${#missing[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
  # The guest's packages without their recommendations (no desktop, no firmware).
  [ ${#missing_guest[@]} -eq 0 ] ||
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing_guest[@]}"
fi
