#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, if any is missing.
# The second list is the real-guest scenario's: QEMU, Debian's kernel and busybox for the guest.
set -euo pipefail
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev make libgtest-dev libgmock-dev libbenchmark-dev libssl-dev procps strace time)
guest_pkgs=(qemu-system-x86 qemu-utils linux-image-amd64 busybox-static cpio)
missing_from() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
mapfile -t missing < <(missing_from "${pkgs[@]}")
mapfile -t missing_guest < <(missing_from "${guest_pkgs[@]}")
if [ ${#missing[@]} -gt 0 ] || [ ${#missing_guest[@]} -gt 0 ]; then
  echo "installing: ${missing[*]} ${missing_guest[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  [ ${#missing[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
  [ ${#missing_guest[@]} -eq 0 ] ||
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing_guest[@]}"
fi
