#!/usr/bin/env bash
# Runs one sample job end to end on the two stand-ins (the VBoxManage stand-in
# plays VirtualBox, the client stand-in plays the volunteer-computing client):
# a VM boots, its guest reports progress for some seconds, guestkeeper takes a
# checkpoint (a VM snapshot), and the guest signals completion. What the
# client sees is printed as it happens. Takes about a minute.
#   scripts/demo.sh            build in build-demo/ and run
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/deps.sh --demo
cmake --preset demo >/dev/null
cmake --build --preset demo
bin=$root/build-demo/tools/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/guestkeeper-demo.XXXXXX")
slot=$work/slot
mkdir -p "$slot" "$work/vbox" "$work/project"

# The job: a shared folder for the guest's progress and completion files, and
# a checkpoint every 10 seconds of elapsed time at most (the user allows one every second).
cat > "$slot/vbox_job.xml" <<'XML'
<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>512</memory_size_mb>
  <enable_shared_directory/>
  <fraction_done_filename>progress</fraction_done_filename>
  <completion_trigger_file>done</completion_trigger_file>
  <minimum_checkpoint_interval>10</minimum_checkpoint_interval>
</vbox_job>
XML
echo "stand-in disk image" > "$slot/vm_image.vdi"
# The first checkpoint waits for a random offset seeded from the disk image's
# time; an image dated at the epoch gives the same offset on every run.
touch -d @0 "$slot/vm_image.vdi"

# The guest: progress every few seconds of its own time, then completion.
cat > "$work/vbox/standin.conf" <<'CONF'
vm_cpu 0.2
at 2 log Guest booted, job starting.
at 3 file progress 0.10\n
at 8 file progress 0.25\n
at 14 file progress 0.40\n
at 20 file progress 0.60\n
at 26 file progress 0.80\n
at 32 file progress 1.00\n
at 33 log Job finished.
at 34 file done 0\n0\n
CONF

echo
echo "== guestkeeper demo in $work"
echo

# Turns the client stand-in's record into readable lines.
show() {
    local last_ckpt=""
    while IFS= read -r line; do
        t=${line%% *}; rest=${line#* }; ev=${rest%% *}; text=${rest#* }
        case $ev in
        start) printf '%7ss  guestkeeper started (pid %s)\n' "$t" "$text" ;;
        status)
            frac=$(sed -n 's/.*<fraction_done>\([^<]*\)<.*/\1/p' <<<"$text")
            cpu=$(sed -n 's/.*<current_cpu_time>\([^<]*\)<.*/\1/p' <<<"$text")
            ckpt=$(sed -n 's/.*<checkpoint_cpu_time>\([^<]*\)<.*/\1/p' <<<"$text")
            pid=$(sed -n 's/.*<other_pid>\([^<]*\)<.*/\1/p' <<<"$text")
            if [ -n "$pid" ]; then
                printf '%7ss  VM process id reported: %s\n' "$t" "$pid"
            else
                printf '%7ss  progress %5.1f%%   CPU time %6.2f s\n' "$t" \
                    "$(awk -v f="$frac" 'BEGIN{print f*100}')" "$(awk -v c="$cpu" 'BEGIN{print c+0}')"
            fi
            if [ -n "$last_ckpt" ] && [ "$ckpt" != "$last_ckpt" ]; then
                printf '%7ss  checkpoint recorded at CPU time %.2f s\n' "$t" \
                    "$(awk -v c="$ckpt" 'BEGIN{print c+0}')"
            fi
            last_ckpt=$ckpt ;;
        control) printf '%7ss  client sent %s\n' "$t" "$text" ;;
        graphics) printf '%7ss  address published: %s\n' "$t" "$text" ;;
        exit) printf '%7ss  guestkeeper exited with status %s\n' "$t" "$text" ;;
        finish_called) printf '%7ss  final status (quarn_finish_called): %s\n' "$t" "${text%\\n}" ;;
        temporary_exit) printf '%7ss  temporary exit: %s\n' "$t" "${text//\\n/ | }" ;;
        esac
    done
}

set +e
env PATH="$bin:$PATH" HOME="$work" VBOX_USER_HOME="$work/vbox" VBOXSTANDIN_WATCH_PID=$$ \
    "$bin/standin_client" --slot "$slot" --stdout --time-limit 120 \
    --set result_name=demo_job_1_0 --set slot=1 --set checkpoint_period=1 \
    --set project_dir="$work/project" --set user_name=demo --set ncpus=1 \
    -- "$root/build-demo/guestkeeper" | show
status=${PIPESTATUS[0]}
set -e

echo
echo "== from the job's log:"
grep -E "Checkpoint|snapshot|Completion|Guest Log|Starting VM|Successfully started" "$slot/stderr.txt" | sed 's/^/   /' || true
echo
echo "The job's log:       $slot/stderr.txt"
echo "VBoxManage commands: $slot/vbox_replay.txt"
echo "Checkpoint file:     $slot/vbox_checkpoint.xml"
echo "(remove $work when done)"
exit "$status"
