#!/usr/bin/env bash
# Captures the job logs and end records that tests/inspect/explain_test.cc explains: one
# job per way a job ends, run by the real program on the two stand-ins, as the end-to-end
# scenarios run them. Each case's slot files are copied into a folder of its name here.
#   tests/samples/explain/capture.sh [BUILD_DIR]     (default build/; takes about a minute)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../../build}" && pwd)
bin=$build/tools/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/gk-explain-capture.XXXXXX")
trap 'rm -rf "$work"' EXIT

job_head='<vbox_job>
<os_name>Linux26</os_name>
<memory_size_mb>256</memory_size_mb>
<enable_shared_directory/>
<completion_trigger_file>done</completion_trigger_file>
<temporary_exit_trigger_file>later</temporary_exit_trigger_file>'

# prepare NAME [JOB_EXTRA [STANDIN_CONF]]: a slot with the job, a disk image and the stand-in's
# configuration (its \n written as the two characters, as the stand-in reads them).
prepare() {
  mkdir -p "$work/$1/slot" "$work/$1/vbox" "$work/$1/project"
  printf '%s\n%s\n</vbox_job>\n' "$job_head" "${2:-}" >"$work/$1/slot/vbox_job.xml"
  echo "stand-in disk image" >"$work/$1/slot/vm_image.vdi"
  printf '%s\n' "${3:-}" >"$work/$1/vbox/standin.conf"
}

# client NAME PROGRAM [CLIENT_ARGS...]: runs PROGRAM in NAME's slot under the client stand-in.
client() {
  local name=$1 program=$2
  shift 2
  local path="$bin:$PATH"
  [ "$name" != temporary-no-hypervisor ] || path=/usr/bin:/bin
  env PATH="$path" HOME="$work/$name" VBOX_USER_HOME="$work/$name/vbox" \
    "$bin/standin_client" --slot "$work/$name/slot" --record "$work/$name/record.txt" \
    --time-limit 120 --set result_name="${name}_1_0" --set slot=1 \
    --set project_dir="$work/$name/project" "$@" -- "$program" >/dev/null 2>&1 || true
}
run() { client "$1" "$build/guestkeeper" "${@:2}"; }
# The five-minute start-up limit waited out on a clock ten times faster.
run_fast() { client "$1" "$build/tests/fast_guestkeeper" --speed 10 "${@:2}"; }

prepare final-0-completion "" 'at 2 file done 0\n0\n'
prepare final-0-vm-exited "" 'at 3 poweroff'
prepare final-1-completion "" 'at 2 file done 3\n1\nDisk full\n'
prepare final-194-premature "<job_duration>3600</job_duration>" 'at 3 poweroff'
prepare final-194-abort
prepare final-194-vm-crash "<job_duration>3600</job_duration>" 'at 2 log Computing step 1 of 3.
at 3 log Computing step 2 of 3.
at 4 crash'
prepare final-194-early-poweroff "<job_duration>3600</job_duration>" 'at 2 log Computing step 1 of 3.
at 3 log Input file missing: giving up.
at 4 poweroff'
prepare final-205-guest-out-of-memory "" 'at 2 log EXIT_OUT_OF_MEMORY'
prepare final-minus108-no-job-file && rm "$work/final-minus108-no-job-file/slot/vbox_job.xml"
prepare final-minus112-bad-job-file && printf '<vbox_job>\n<memory_size_mb>' \
  >"$work/final-minus112-bad-job-file/slot/vbox_job.xml"
prepare final-minus148-extensions-disabled "" 'start_failure VERR_SVM_DISABLED'
prepare final-minus148-no-vtx "" 'start_failure VERR_VMX_NO_VMX'
prepare final-negative-start-failure "" 'start_failure VERR_SVM_DISABLED startvm'
prepare final-minus108-unrecordable "" 'version 4.3.0r91118'
mkdir "$work/final-minus108-unrecordable/slot/quarn_temporary_exit"
prepare final-193-crash "" 'at 100 file done 0\n0\n'
prepare temporary-quit
prepare temporary-lost-client
prepare temporary-guest-later "" 'at 2 file later 3600\n1\nBack in an hour\n'
prepare temporary-unmanageable
prepare temporary-no-hypervisor
prepare temporary-incompatible-version "" 'version 4.3.0r91118'
prepare temporary-host-not-ready "" 'fault * silent -- list hostinfo'
prepare temporary-session-lock "" 'fault * code 0x80bb0007 -- startvm'
prepare temporary-upgrade-64-bit && sed -i 's/Linux26/Ubuntu_64/' \
  "$work/temporary-upgrade-64-bit/slot/vbox_job.xml"
prepare temporary-foreign-hypervisor "" 'start_failure VERR_SVM_IN_USE'
prepare temporary-host-memory "" 'start_failure VERR_NO_MEMORY'
prepare temporary-online-timeout "" 'start_failure VERR_GENERAL_FAILURE'
prepare temporary-slot-lock "" 'at 100 file done 0\n0\n'
prepare no-ending-197 "<job_duration>3600</job_duration>"
cat >"$work/no-ending-197/slot/vbox_checkpoint.xml" <<'XML'
<vbox_checkpoint>
    <elapsed_time>3600.500000</elapsed_time>
    <cpu_time>10.000000</cpu_time>
    <webapi_port>0</webapi_port>
    <remote_desktop_port>0</remote_desktop_port>
</vbox_checkpoint>
XML
prepare goes-on-no-extension-pack "<enable_remotedesktop/>" 'extpack none
at 3 file done 0\n0\n'

run final-0-completion &
run final-0-vm-exited &
run final-1-completion &
run final-194-premature &
run final-194-abort --at 4:abort &
run final-194-vm-crash &
run final-194-early-poweroff &
run final-205-guest-out-of-memory &
run final-minus108-no-job-file &
run final-minus112-bad-job-file &
run_fast final-minus148-extensions-disabled --time-limit 420 &
run_fast final-minus148-no-vtx --time-limit 420 &
run final-negative-start-failure &
run final-minus108-unrecordable &
run temporary-quit --at 4:quit &
run temporary-lost-client --dead &
run temporary-guest-later &
run temporary-no-hypervisor &
run temporary-incompatible-version &
run temporary-host-not-ready &
run temporary-session-lock &
run temporary-upgrade-64-bit &
run_fast temporary-foreign-hypervisor --time-limit 420 &
run_fast temporary-host-memory --time-limit 420 &
run_fast temporary-online-timeout --time-limit 420 &
run no-ending-197 &
run goes-on-no-extension-pack &
# VirtualBox stops answering once the job runs.
(
  run temporary-unmanageable &
  for _ in $(seq 600); do
    grep -q "Preference change detected" "$work/temporary-unmanageable/slot/stderr.txt" 2>/dev/null && break
    sleep 0.1
  done
  echo 'fault 6 code 0x800706ba -- showvminfo' >"$work/temporary-unmanageable/vbox/standin.conf"
  wait
) &
# A crash: the program gets SIGSEGV while its job runs.
(
  run final-193-crash --time-limit 30 &
  for _ in $(seq 600); do
    grep -q "Preference change detected" "$work/final-193-crash/slot/stderr.txt" 2>/dev/null && break
    sleep 0.1
  done
  pid=$(sed -n 's/^[0-9.]* start \([0-9]*\)$/\1/p' "$work/final-193-crash/record.txt" | head -n 1)
  [ -z "$pid" ] || kill -SEGV "$pid"
  wait
) &
# A second instance in a slot the first still holds.
(
  run temporary-slot-lock --time-limit 50 &
  sleep 3
  client temporary-slot-lock "$build/guestkeeper" --keep-slot-files \
    --record "$work/temporary-slot-lock/record2.txt"
  wait
) &
wait

# A VM that does not come up makes the program log the same line every pass: of a run of
# lines that differ only in their time stamp, the first three are kept, with a line saying how
# many more were left out.
shorten_copied_logs() {
  awk '
    function flush() {
      if (n > 3) print "[... " n - 3 " more of the same line left out by capture.sh ...]"
      n = 0
    }
    {
      text = $0
      sub(/^[0-9-]+ [0-9:]+ \([0-9]+\): /, "", text)
      if (text == last) { if (++n <= 3) print; next }
      flush()
      last = text
      n = 1
      print
    }
    END { flush() }'
}

for dir in "$work"/*/; do
  name=$(basename "$dir")
  rm -rf "${here:?}/$name"
  mkdir "$here/$name"
  for f in stderr.txt quarn_finish_called quarn_temporary_exit; do
    [ ! -f "$dir/slot/$f" ] || cp "$dir/slot/$f" "$here/$name/$f"
  done
  # The records that prove a job's time used up.
  [ "$name" != no-ending-197 ] || cp "$dir/slot/vbox_job.xml" "$dir/slot/vbox_checkpoint.xml" "$here/$name/"
  shorten_copied_logs <"$dir/slot/stderr.txt" >"$here/$name/stderr.txt" 2>/dev/null || true
done
echo "captured $(ls -d "$work"/*/ | wc -l) cases into $here"
