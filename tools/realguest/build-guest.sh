#!/bin/sh
# Builds a tiny Linux guest for the VBoxManage stand-in's real-guest mode from Debian's kernel
# (linux-image-amd64) and busybox-static, with the guest toolkit inside.
#
#   build-guest.sh OUTDIR [--job FILE] [--conf FILE] [--kernel VMLINUZ] [--probe-kvm]
#
# OUTDIR receives:
#   vmlinux            the kernel in its ELF form (boots directly through PVH, skipping the
#                      decompression that costs seconds without hardware acceleration)
#   initramfs.cpio.gz  busybox, the modules for 9p, virtio and the floppy, /init and the toolkit
#   accel              "kvm" when --probe-kvm booted the guest under KVM quickly, else "tcg"
# The guest's /init mounts the job's shared folder at /mnt/shared, runs /job (FILE, a shell
# script) when there is one through `gk-guest run`, which writes the completion trigger with
# the job's exit status unless the job wrote its own, and powers the VM off when it ends. The
# configuration must name the completion trigger (completion_file=, as the job file's
# <completion_trigger_file>). The toolkit's configuration,
# /etc/gk-guest.conf, names the shared folder and the floppy; --conf FILE adds its lines (the
# job's file names, for instance).
# Exit status: 0 built; 1 a needed tool or file is missing (the message says which); 2 usage.
set -eu

usage() {
  echo "usage: build-guest.sh OUTDIR [--job FILE] [--conf FILE] [--kernel VMLINUZ] [--probe-kvm]" >&2
  exit 2
}
missing() {
  echo "build-guest.sh: $1" >&2
  exit 1
}

[ $# -ge 1 ] || usage
out=$1
shift
job=
conf=
kernel=
probe=no
while [ $# -gt 0 ]; do
  case $1 in
    --job) [ $# -ge 2 ] || usage; job=$2; shift 2 ;;
    --conf) [ $# -ge 2 ] || usage; conf=$2; shift 2 ;;
    --kernel) [ $# -ge 2 ] || usage; kernel=$2; shift 2 ;;
    --probe-kvm) probe=yes; shift ;;
    *) usage ;;
  esac
done

here=$(cd "$(dirname "$0")" && pwd)
toolkit=$here/../../guest/gk-guest
[ -f "$toolkit" ] || missing "guest toolkit not found at $toolkit"
[ -z "$job" ] || [ -f "$job" ] || missing "job script not found: $job"
[ -z "$conf" ] || [ -f "$conf" ] || missing "configuration not found: $conf"

if [ -z "$kernel" ]; then
  for k in /boot/vmlinuz-*; do
    [ -f "$k" ] && kernel=$k
  done
fi
[ -n "$kernel" ] && [ -r "$kernel" ] || missing "no readable kernel (install linux-image-amd64)"
version=${kernel##*/vmlinuz-}
moddir=/lib/modules/$version
[ -d "$moddir" ] || missing "no modules for kernel $version in $moddir"
busybox=$(command -v busybox || true)
[ -n "$busybox" ] || missing "busybox not found (install busybox-static)"
for tool in cpio gzip xz modprobe; do
  command -v $tool >/dev/null 2>&1 || [ -x /sbin/$tool ] || missing "$tool not found"
done
modprobe=$(command -v modprobe || echo /sbin/modprobe)

mkdir -p "$out"
out=$(cd "$out" && pwd)
root=$out/root
rm -rf "$root"
mkdir -p "$root/bin" "$root/sbin" "$root/etc" "$root/proc" "$root/sys" "$root/dev" \
  "$root/mnt/shared" "$root/modules" "$root/tmp"

# busybox: a static binary, linked under every applet name except its own.
cp "$busybox" "$root/bin/busybox"
for applet in $("$root/bin/busybox" --list); do
  [ "$applet" = busybox ] || ln -sf busybox "$root/bin/$applet"
done

# Modules in load order, each once.
: >"$root/modules/order"
for m in 9p 9pnet_virtio virtio_pci floppy; do
  "$modprobe" -S "$version" --show-depends "$m" | while read -r verb path _; do
    [ "$verb" = insmod ] || continue
    name=${path##*/}
    grep -qx "$name" "$root/modules/order" && continue
    case $path in
      *.ko.xz) xz -dc "$path" >"$root/modules/${name%.xz}"; name=${name%.xz} ;;
      *) cp "$path" "$root/modules/$name" ;;
    esac
    echo "$name" >>"$root/modules/order"
  done
done

cp "$toolkit" "$root/bin/gk-guest"
chmod 755 "$root/bin/gk-guest"
cat >"$root/etc/gk-guest.conf" <<'EOF'
# Where this image keeps the job's shared folder and floppy mailbox.
shared_dir=/mnt/shared
floppy=/dev/fd0
EOF
[ -z "$conf" ] || cat "$conf" >>"$root/etc/gk-guest.conf"
if [ -n "$job" ]; then
  cp "$job" "$root/job"
  chmod 755 "$root/job"
fi

cat >"$root/init" <<'EOF'
#!/bin/sh
# The guest's first process: devices, modules, the shared folder, the job, power-off.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
while read -r m; do insmod "/modules/$m"; done </modules/order
case " $(cat /proc/cmdline) " in
  *" gk.probe "*) poweroff -f ;;
esac
gk-guest mount || echo "init: no shared folder"
# gk-guest run writes the completion trigger with the job's exit status (unless the job wrote
# its own) and powers off: a guest that powers off without one would end the job as a success.
if [ -x /job ]; then
  gk-guest run /job >/dev/console 2>&1 || echo "init: job ended with status $?" >/dev/console
fi
sync
poweroff -f
EOF
chmod 755 "$root/init"

(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$out/initramfs.cpio.gz"
rm -rf "$root"

# The ELF kernel sits as an XZ stream inside the compressed one.
if [ ! -s "$out/vmlinux" ] || [ "$kernel" -nt "$out/vmlinux" ]; then
  offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$kernel" | head -n 1 | cut -d: -f1)
  [ -n "$offset" ] || missing "no XZ stream in $kernel"
  tail -c +$((offset + 1)) "$kernel" | xz -dc 2>/dev/null >"$out/vmlinux.tmp" || true
  [ -s "$out/vmlinux.tmp" ] || missing "cannot unpack $kernel"
  mv "$out/vmlinux.tmp" "$out/vmlinux"
fi

accel=tcg
if [ "$probe" = yes ] && [ -r /dev/kvm ] && [ -w /dev/kvm ] &&
  command -v qemu-system-x86_64 >/dev/null 2>&1; then
  # Nested KVM can be so slow that a guest hangs rather than fails: KVM counts as usable only
  # when the guest boots and powers off within a few seconds.
  if timeout -s KILL 3 qemu-system-x86_64 -accel kvm -machine pc -m 128 -display none \
    -nodefaults -no-reboot -kernel "$out/vmlinux" -initrd "$out/initramfs.cpio.gz" \
    -append "console=ttyS0 quiet panic=-1 gk.probe" >/dev/null 2>&1; then
    accel=kvm
  fi
fi
echo "$accel" >"$out/accel"
