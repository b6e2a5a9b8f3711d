#!/usr/bin/env bash
# Crash-restart soak: runs one job on the VBoxManage and client stand-ins and
# kills guestkeeper with SIGKILL at random moments, restarting it in the same
# slot each time as the client would, until the job completes.
#
#   scripts/soak.sh [kills] [--keep]
#     kills   number of kills before the job may complete (default 50)
#     --keep  keep the temporary slot and VirtualBox home for inspection
#
# Between kills it checks that "vbox_checkpoint.xml" always parses, that its
# elapsed and CPU times never go backwards and its ports never change, that the
# CPU time reported within one run never goes backwards, that at most one VM
# is registered (and at most one running) for the job, and at the end that the
# job completed with its guest's result and that nothing is left behind.
# Prints its figures; exits 1 on any violation, 2 when it could not run.
set -uo pipefail

kills=50 keep=0
for a in "$@"; do
  case "$a" in
    --keep) keep=1 ;;
    '' | *[!0-9]*) echo "usage: $0 [kills] [--keep]" >&2; exit 2 ;;
    *) kills=$a ;;
  esac
done

cd "$(dirname "$0")/.." || exit 2
repo=$(pwd)
bash scripts/deps.sh || exit 2
build=$repo/build-soak  # the binary folder of the preset soak
mkdir -p "$build"
if ! { cmake --preset soak && cmake --build --preset soak; } >"$build/soak-build.log" 2>&1; then
  tail -n 30 "$build/soak-build.log" >&2
  echo "soak: the build failed (see $build/soak-build.log)" >&2
  exit 2
fi
bin=$build/tools/bin
gk=$build/guestkeeper

root=$(mktemp -d "${TMPDIR:-/tmp}/gk_soak_XXXXXX") || exit 2
slot=$root/slot
mkdir -p "$slot" "$root/vbox" "$root/project"
export PATH="$bin:$PATH" HOME="$root" VBOX_USER_HOME="$root/vbox"
# The stand-in's VM processes end at the latest with this script.
export VBOXSTANDIN_WATCH_PID=$$
unset VBOXSTANDIN_CONF

client_pid=0
vm_pids=""
violations=0

violation() {
  echo "VIOLATION: $*" >&2
  violations=$((violations + 1))
}

# Whether process $1 is alive and one of this soak's (it carries our VirtualBox home).
ours() {
  kill -0 "$1" 2>/dev/null || return 1
  [ -r "/proc/$1/environ" ] || return 0
  tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | grep -qx "VBOX_USER_HOME=$root/vbox"
}

cleanup() {
  if [ "$client_pid" != 0 ] && kill -0 "$client_pid" 2>/dev/null; then
    kill -TERM "$client_pid" 2>/dev/null
    wait "$client_pid" 2>/dev/null
  fi
  for p in $vm_pids; do ours "$p" && kill -KILL "$p" 2>/dev/null; done
  if [ $keep = 1 ]; then
    echo "kept $root"
  else
    rm -rf "$root"
  fi
}
trap cleanup EXIT
trap 'exit 2' INT TERM

# The job: a guest that reports progress, with frequent checkpoints and a
# published web-application port. Its guest finishes only once the kills are
# over (see finish_guest), so that the job cannot complete before them.
cat >"$slot/vbox_job.xml" <<EOF
<vbox_job>
<enable_shared_directory/>
<completion_trigger_file>done</completion_trigger_file>
<fraction_done_filename>progress</fraction_done_filename>
<minimum_checkpoint_interval>2</minimum_checkpoint_interval>
<enable_network/>
<pf_guest_port>80</pf_guest_port>
<enable_floppyio/>
</vbox_job>
EOF
echo "stand-in disk image" >"$slot/vm_image.vdi"
# The checkpoint offset is seeded with the image's modification time times the
# clock; a time of 0 makes it the same small offset at every start.
touch -d @0 "$slot/vm_image.vdi" 2>/dev/null || touch -t 197001010000 "$slot/vm_image.vdi"
{
  echo "vm_lifetime 1000000"
  for ((t = 5; t <= 3000; t += 5)); do
    echo "at $t file progress $(awk -v a=$t 'BEGIN{printf "%.4f", a / 3000}')"
  done
} >"$root/vbox/standin.conf"

# The guest completes 15 seconds of guest time after the latest guest time of
# its VM (running or in a snapshot), which the next start can only go back from.
# The stand-in reads its configuration at every VM start.
guest_finish_time=""
finish_guest() {
  local latest
  latest=$(cat "$slot"/quarn_*/quarn_*.vbox 2>/dev/null |
    awk -F '\t' '$1 == "guesttime" && $2 > m {m = $2} $1 == "snapshot" && $8 > m {m = $8} END {print m + 0}')
  guest_finish_time=$(awk -v m="$latest" 'BEGIN{printf "%d", m + 15}')
  echo "at $guest_finish_time file done 0\\n1\\nsoak guest result 42\\n" >>"$root/vbox/standin.conf"
}

# Starts one run under the client stand-in in the background.
start_run() {
  record=$root/record_$1.txt
  "$bin/standin_client" --slot "$slot" --record "$record" --client-pid --time-limit 3600 \
    --set result_name=soak_job_1_0 --set slot=0 --set checkpoint_period=2 \
    --set "project_dir=$root/project" -- "$gk" >"$root/client_$1.out" 2>&1 &
  client_pid=$!
}

rand_below() { echo $((RANDOM * 32768 + RANDOM)) | awk -v n="$1" '{printf "%.2f", ($1 % 100000) / 100000 * n}'; }
less() { awk -v a="$1" -v b="$2" 'BEGIN{exit !(a < b)}'; }

# Reads the checkpoint file into ck_*: 0 parsed, 1 does not parse, 2 missing.
read_checkpoint() {
  local text re
  [ -e "$slot/vbox_checkpoint.xml" ] || return 2
  text=$(cat "$slot/vbox_checkpoint.xml" 2>/dev/null) || return 2
  re='^<vbox_checkpoint>
    <elapsed_time>([0-9]+\.[0-9]{6})</elapsed_time>
    <cpu_time>([0-9]+\.[0-9]{6})</cpu_time>
    <webapi_port>([0-9]+)</webapi_port>
    <remote_desktop_port>([0-9]+)</remote_desktop_port>
</vbox_checkpoint>$'
  [[ $text =~ $re ]] || return 1
  ck_elapsed=${BASH_REMATCH[1]} ck_cpu=${BASH_REMATCH[2]}
  ck_webapi=${BASH_REMATCH[3]} ck_rd=${BASH_REMATCH[4]}
  return 0
}

seen_checkpoint=0 last_elapsed=0 last_cpu=0 port="" checkpoints=0 last_text=""
check_checkpoint() {
  read_checkpoint
  case $? in
    2) [ $seen_checkpoint = 1 ] && violation "vbox_checkpoint.xml disappeared"; return ;;
    1) violation "vbox_checkpoint.xml does not parse:"; cat "$slot/vbox_checkpoint.xml" >&2; return ;;
  esac
  seen_checkpoint=1
  local text="$ck_elapsed $ck_cpu"
  if [ "$text" != "$last_text" ]; then
    checkpoints=$((checkpoints + 1))
    last_text=$text
  fi
  less "$ck_elapsed" "$last_elapsed" && violation "elapsed time went back from $last_elapsed to $ck_elapsed"
  less "$ck_cpu" "$last_cpu" && violation "CPU time went back from $last_cpu to $ck_cpu"
  last_elapsed=$ck_elapsed last_cpu=$ck_cpu
  if [ "$ck_webapi" != 0 ]; then
    [ -n "$port" ] && [ "$port" != "$ck_webapi" ] && violation "web-application port changed from $port to $ck_webapi"
    port=$ck_webapi
  fi
}

max_vms=0 max_running=0
check_registry() {
  local n r
  n=$(VBoxManage -q list vms 2>/dev/null | grep -c '{')
  r=$(VBoxManage -q list runningvms 2>/dev/null | grep -c '{')
  [ "$n" -gt "$max_vms" ] && max_vms=$n
  [ "$r" -gt "$max_running" ] && max_running=$r
  [ "$n" -gt 1 ] && { violation "$n VMs registered:"; VBoxManage -q list vms >&2; }
  [ "$r" -gt 1 ] && { violation "$r VMs running:"; VBoxManage -q list runningvms >&2; }
}

# Collects the PIDs of every VM process started so far, for the final check.
collect_vm_pids() {
  local p
  for p in $(cat "$slot"/quarn_*/Logs/VBox.log* 2>/dev/null | sed -n 's/.*Process ID: \([0-9]*\).*/\1/p'); do
    case " $vm_pids " in *" $p "*) ;; *) vm_pids="$vm_pids $p" ;; esac
  done
}

# Within one run the reported CPU time never goes back.
check_reported_cpu() {
  sed -n 's/.*<current_cpu_time>\([^<]*\)<.*/\1/p' "$1" 2>/dev/null |
    awk 'NR > 1 && $1 + 0 < prev - 1e-6 {print "reported CPU time went back from " prev " to " $1; bad = 1}
         {prev = $1 + 0} END {exit bad}' >&2 || violation "in $(basename "$1")"
}

record_value() { sed -n "s/^[0-9.]* $2 //p" "$1" | head -1; }

offset=""
restarts=0 killed=0 temporary=0 run=0 finished=""
while [ -z "$finished" ]; do
  [ $killed -ge "$kills" ] && [ -z "$guest_finish_time" ] && finish_guest
  run=$((run + 1))
  [ $run -gt 1 ] && restarts=$((restarts + 1))
  start_run $run
  started=$(date +%s.%N)
  gk_pid=""
  # A random moment: in start-up and bring-up (always so for the first start,
  # which creates the VM), anywhere before the first checkpoint of this start,
  # or around and after it.
  delay=""
  if [ $killed -lt "$kills" ]; then
    base=${offset:-18}
    case $((run == 1 ? 10 : RANDOM % 10)) in
      10) delay=$(rand_below 1.5) ;;
      0 | 1) delay=$(rand_below 3) ;;
      2 | 3 | 4) delay=$(rand_below $((base + 4))) ;;
      *) delay=$(awk -v b=$base -v r="$(rand_below 12)" 'BEGIN{print b + 3 + r}') ;;
    esac
  fi
  tick=0
  while kill -0 "$client_pid" 2>/dev/null; do
    [ -z "$gk_pid" ] && gk_pid=$(record_value "$record" start)
    now=$(date +%s.%N)
    if [ -n "$delay" ] && [ -n "$gk_pid" ] && ! less "$(awk -v a="$now" -v b="$started" 'BEGIN{print a - b}')" "$delay"; then
      kill -KILL "$gk_pid" 2>/dev/null
      killed=$((killed + 1))
      break
    fi
    check_checkpoint
    tick=$((tick + 1))
    [ $((tick % 10)) = 0 ] && { check_registry; collect_vm_pids; }
    sleep 0.1
  done
  wait "$client_pid" 2>/dev/null
  client_pid=0
  if [ -z "$offset" ]; then
    offset=$(sed -n 's/.*Checkpoint interval offset (\([0-9]*\) seconds).*/\1/p' "$slot/stderr.txt" 2>/dev/null | tail -1)
  fi
  check_checkpoint
  check_registry
  collect_vm_pids
  check_reported_cpu "$record"
  if grep -q ' finish_called ' "$record"; then
    finished=$(record_value "$record" finish_called)
  elif grep -q ' temporary_exit ' "$record"; then
    temporary=$((temporary + 1))
    echo "run $run left temporarily: $(record_value "$record" temporary_exit)" >&2
  elif ! grep -q ' signal 9' "$record"; then
    violation "run $run ended without an exit file: $(grep -E ' (exit|signal|timeout)' "$record" | tr '\n' ' ')"
    break
  fi
  if [ $temporary -gt $((kills / 5 + 5)) ]; then
    violation "too many temporary exits ($temporary)"
    break
  fi
done

status=$(record_value "$record" exit)
if [ -n "$finished" ]; then
  [ -n "$guest_finish_time" ] || violation "the job completed after only $killed kills, before its guest finished"
  [ "$status" = 0 ] || violation "final exit status ${status:-none}, expected 0"
  case "$finished" in
    0\\n*"soak guest result 42"*) ;;
    *) violation "finish file holds '$finished', expected the guest's result" ;;
  esac
  grep -q 'VM Completion File Detected.' "$slot/stderr.txt" || violation "completion was not detected"
  [ "$(VBoxManage -q list vms 2>/dev/null | grep -c '{')" = 0 ] || violation "the VM is still registered at the end"
fi
for p in $vm_pids; do
  if ours "$p"; then
    violation "VM process $p is still running at the end"
  fi
done

echo "soak figures:"
echo "  kills:                $killed"
echo "  restarts:             $restarts"
echo "  temporary exits:      $temporary"
echo "  checkpoints seen:     $checkpoints (last elapsed $last_elapsed s, CPU $last_cpu s)"
echo "  max registered VMs:   $max_vms"
echo "  max running VMs:      $max_running"
echo "  VM processes started: $(echo $vm_pids | wc -w)"
echo "  final status:         ${status:-none} (finish file: ${finished:-none})"
echo "  violations:           $violations"
if [ $violations -gt 0 ]; then
  echo "---- last lines of the error log"
  tail -n 60 "$slot/stderr.txt" 2>/dev/null
  exit 1
fi
exit 0
