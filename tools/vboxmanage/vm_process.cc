#include "vm_process.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "qemu_vm.h"
#include "registry.h"
#include "util.h"

namespace standin {

namespace {

const long kAreaSize = 14335;
const long kHostSync = 28670;   // host-to-guest control byte
const long kGuestSync = 28671;  // guest-to-host control byte
const double kTick = 0.1;

// A state line held back by the "late" mode: written once due, in two pieces.
struct PendingLine {
  double due = 0;
  double stamp = 0;  // seconds of the VM's log clock when it happened
  std::string text;
  bool half_written = false;
};

struct VmRun {
  std::string home, uuid, name, log_path, share, floppy;
  std::string share_name;
  int memory_mb = 128;
  Config config;
  double started = 0;
  double guest = 0;  // guest seconds
  std::vector<PendingLine> pending;
  QemuVm* qemu = nullptr;  // the real guest's QEMU, when there is one
  bool running = false;    // the start's lines are written: "late" holds back the rest
};

double elapsed(const VmRun& vm) { return now_seconds() - vm.started; }

void log(const VmRun& vm, const std::string& text) { vm_log_line(vm.log_path, elapsed(vm), text); }

// Writes the held-back state lines that are due (all of them with `all`):
// the first half of a line, and its rest at the next call, in order.
void flush_state_lines(VmRun& vm, bool all) {
  while (!vm.pending.empty() && (all || vm.pending.front().due <= now_seconds())) {
    PendingLine& p = vm.pending.front();
    std::string line = elapsed_stamp(p.stamp) + " " + p.text + "\n";
    size_t half = line.size() / 2;
    if (!p.half_written) {
      append_file(vm.log_path, line.substr(0, half));
      p.half_written = true;
      if (!all) return;
    }
    append_file(vm.log_path, line.substr(half));
    vm.pending.erase(vm.pending.begin());
  }
}

// One state-change line, as the configured mode writes it.
void state_line(VmRun& vm, const std::string& text) {
  if (vm.config.state_lines == "none") return;
  if (vm.config.state_lines == "late" && vm.running) {
    PendingLine p;
    p.due = now_seconds() + vm.config.state_lines_delay;
    p.stamp = elapsed(vm);
    p.text = text;
    vm.pending.push_back(p);
    return;
  }
  log(vm, text);
}

// The machine's new state, as VirtualBox's Main logs it.
void console_state(VmRun& vm, const char* state) {
  state_line(vm, std::string("Console: Machine state changed to '") + state + "'");
}

// The VM core passing through `states`, one line per step.
void core_states(VmRun& vm, std::initializer_list<const char*> states) {
  const char* from = nullptr;
  for (const char* to : states) {
    if (from)
      state_line(vm, std::string("Changing the VM state from '") + from + "' to '" + to + "'.");
    from = to;
  }
}

// The VM core's name for a recorded state of a VM with a process.
const char* core_name(const std::string& state) {
  if (state == "paused") return "SUSPENDED";
  if (state == "gurumeditation") return "GURU_MEDITATION";
  return "RUNNING";
}

// The core's way down after a save or a power-off, from POWERING_OFF on.
void core_power_down(VmRun& vm) {
  core_states(vm, {"POWERING_OFF", "OFF", "DESTROYING", "TERMINATED"});
}

void svc_log(const VmRun& vm, const std::string& text) {
  double now = now_seconds();
  time_t secs = static_cast<time_t>(now);
  struct tm tmv;
  localtime_r(&secs, &tmv);
  double day =
      tmv.tm_hour * 3600.0 + tmv.tm_min * 60.0 + tmv.tm_sec + (now - static_cast<double>(secs));
  append_file(vm.home + "/VBoxSVC.log", elapsed_stamp(day) + " main     " + text + "\n");
}

// Changes the recorded state (and ends the process for the final states). Runs under the lock.
[[noreturn]] void finish(VmRun& vm, const std::string& state, const char* final_state, int status) {
  if (vm.qemu) vm.qemu->quit();
  {
    HomeLock lock(vm.home);
    Registry reg(vm.home);
    reg.load();
    Machine* m = reg.find_machine(vm.uuid);
    if (m && m->pid == static_cast<long>(getpid())) {
      m->set_state(state, now_seconds());
      m->pid = 0;
      m->request.clear();
      m->guesttime = state == "saved" ? vm.guest : 0;
      m->guesttime_stamp = 0;
      reg.save();
    }
  }
  if (final_state) console_state(vm, final_state);
  flush_state_lines(vm, true);
  svc_log(vm, "VM '" + vm.name + "' ended in state " + state);
  _exit(status);
}

void write_guest_file(const VmRun& vm, const ScenarioEvent& ev) {
  if (vm.share.empty()) {
    log(vm, "VMMDev: Guest Log: no shared folder for " + ev.name);
    return;
  }
  std::string path = vm.share + "/" + ev.name;
  if (ev.action == "append") {
    append_file(path, ev.text);
  } else {
    // Written under another name and renamed, so the host never reads half a file.
    write_file_atomic(path, ev.text);
  }
}

void floppy_poll(const VmRun& vm) {
  if (vm.floppy.empty()) return;
  FILE* f = std::fopen(vm.floppy.c_str(), "r+b");
  if (!f) return;
  if (std::fseek(f, kHostSync, SEEK_SET) == 0 && std::fgetc(f) == 1) {
    std::vector<char> area(static_cast<size_t>(kAreaSize), 0);
    std::fseek(f, 0, SEEK_SET);
    size_t n = std::fread(area.data(), 1, area.size(), f);
    std::string text(area.data(), strnlen(area.data(), n));
    write_file_atomic(vm.home + "/standin_floppy_" + vm.name + ".txt", text);
    std::fseek(f, kHostSync, SEEK_SET);
    std::fputc(0, f);
  }
  std::fclose(f);
}

void floppy_reply(const VmRun& vm, const std::string& text) {
  if (vm.floppy.empty()) return;
  FILE* f = std::fopen(vm.floppy.c_str(), "r+b");
  if (!f) return;
  std::vector<char> area(static_cast<size_t>(kAreaSize), 0);
  std::memcpy(area.data(), text.data(), std::min(text.size(), area.size() - 1));
  std::fseek(f, kAreaSize, SEEK_SET);
  std::fwrite(area.data(), 1, area.size(), f);
  std::fseek(f, kGuestSync, SEEK_SET);
  std::fputc(1, f);
  std::fclose(f);
}

std::string guest_clock() {
  double now = now_seconds();
  time_t secs = static_cast<time_t>(now);
  struct tm tmv;
  localtime_r(&secs, &tmv);
  return elapsed_stamp(tmv.tm_hour * 3600.0 + tmv.tm_min * 60.0 + tmv.tm_sec +
                       (now - static_cast<double>(secs)));
}

// Finds the shared folder and the floppy image from the machine's settings.
void learn_devices(VmRun& vm, Machine& m) {
  const SharedFolder* sf = m.guest_share();
  vm.share = sf ? sf->hostpath : "";
  vm.share_name = sf ? sf->name : "";
  vm.floppy.clear();
  for (const auto& a : m.attachments) {
    StorageController* c = m.controller(a.controller);
    if (c && c->bus == "floppy" && !a.medium.empty()) vm.floppy = a.location;
  }
}

void burn(double seconds) {
  double end = now_seconds() + seconds;
  volatile unsigned long x = 0;
  while (now_seconds() < end)
    for (int i = 0; i < 10000; ++i) x = x + static_cast<unsigned long>(i);
}

// The lines VirtualBox writes when the recorded state moves from `from` to
// `to` (the VM's first steps after its start included).
void state_changed(VmRun& vm, const std::string& from, const std::string& to) {
  if (to == "running" && from == "restoring") {
    core_states(vm, {"LOADING", "SUSPENDED", "RESUMING", "RUNNING"});
  } else if (to == "running" && from == "starting") {
    core_states(vm, {"POWERING_ON", "RUNNING"});
  } else if (to == "running" && from == "paused") {
    core_states(vm, {"SUSPENDED", "RESUMING", "RUNNING"});
  } else if (to == "paused" && from == "running") {
    core_states(vm, {"RUNNING", "SUSPENDING", "SUSPENDED"});
  } else {
    return;
  }
  console_state(vm, to == "paused" ? "Paused" : "Running");
  vm.running = true;
}

// Carries out a savestate or poweroff request and ends the process.
[[noreturn]] void carry_out(VmRun& vm, const std::string& request, const std::string& state) {
  const char* core = core_name(state);
  if (request == "savestate") {
    console_state(vm, "Saving");
    if (std::string(core) == "RUNNING") core_states(vm, {"RUNNING", "SUSPENDING", "SUSPENDED"});
    core_states(vm, {"SUSPENDED", "SAVING", "SUSPENDED", "POWERING_OFF"});
    core_power_down(vm);
    finish(vm, "saved", "Saved", 0);
  }
  console_state(vm, "Stopping");
  core_states(vm, {core, "POWERING_OFF"});
  core_power_down(vm);
  finish(vm, "poweroff", "PoweredOff", 0);
}

// The guest shuts its machine down.
[[noreturn]] void guest_power_off(VmRun& vm) {
  core_states(vm, {"RUNNING", "POWERING_OFF"});
  console_state(vm, "Stopping");
  core_power_down(vm);
  finish(vm, "poweroff", "PoweredOff", 0);
}

// The VM's power-up failed: the log gets VirtualBox's error lines and the VM is off again.
[[noreturn]] void fail_power_up(VmRun& vm, const std::string& text, const std::string& vrc) {
  log(vm,
      "ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) "
      "aIID={872da645-4a9b-1727-bee2-5585105b9eed} "
      "aComponent={ConsoleWrap} aText={" +
          text + "}, preserve=false aResultDetail=-4009");
  {
    HomeLock lock(vm.home);
    Registry reg(vm.home);
    reg.load();
    if (Machine* m = reg.find_machine(vm.uuid)) {
      m->powerup_failed = true;
      m->dirty = true;
      reg.save();
    }
  }
  log(vm, "Power up failed (vrc=" + vrc + ", rc=NS_ERROR_FAILURE (0X80004005))");
  finish(vm, "poweroff", "PoweredOff", 1);
}

// The real guest: QEMU with the machine's shared folder, floppy image and memory size.
void start_real_guest(VmRun& vm, QemuVm& qemu) {
  QemuSetup setup;
  setup.guest_dir = vm.config.real_guest;
  setup.logs_dir = dir_name(vm.log_path);
  setup.share_name = vm.share_name;
  setup.share_path = vm.share;
  setup.floppy_path = vm.floppy;
  setup.memory_mb = vm.memory_mb;
  std::string error;
  if (!qemu.start(setup, error)) fail_power_up(vm, error, "VERR_VM_DRIVER_NOT_INSTALLED");
  vm.qemu = &qemu;
}

// The real guest follows the machine's state: QMP stop on pause, cont on resume; its own end
// (the guest powered off, or QEMU died) ends the VM.
void follow_real_guest(VmRun& vm, const std::string& state, const std::string& last_state) {
  if (!vm.qemu) return;
  if (state != last_state && state == "paused") vm.qemu->pause();
  if (state != last_state && state == "running" && last_state == "paused") vm.qemu->resume();
  bool clean = false;
  if (!vm.qemu->alive(clean)) {
    if (clean) guest_power_off(vm);
    finish(vm, "aborted", nullptr, 1);
  }
}

}  // namespace

void vm_log_line(const std::string& log_path, double seconds, const std::string& text) {
  append_file(log_path, elapsed_stamp(seconds) + " " + text + "\n");
}

namespace {

// Takes the machine for this process (its process id recorded) and learns
// what the run needs from it. Ends the process when the machine is not
// waiting for this start. True when the VM restores a saved state.
bool claim_machine(VmRun& vm) {
  long pid = static_cast<long>(getpid());
  HomeLock lock(vm.home);
  Registry reg(vm.home);
  reg.load();
  Machine* m = reg.find_machine(vm.uuid);
  if (!m || m->state != "starting" || (m->pid != 0 && m->pid != pid)) _exit(0);
  m->pid = pid;
  m->dirty = true;
  vm.name = m->name;
  vm.guest = m->guesttime;
  vm.log_path = m->folder() + "/Logs/VBox.log";
  vm.memory_mb = std::max(16, std::atoi(m->setting("memory", "128").c_str()));
  learn_devices(vm, *m);
  reg.save();
  return m->guesttime > 0;
}

// The head VirtualBox writes into a new VM log.
void write_log_head(VmRun& vm, bool restoring) {
  long pid = static_cast<long>(getpid());
  int major, minor, build;
  std::string revision;
  version_numbers(vm.config, major, minor, build, revision);
  char head[160];
  std::snprintf(head, sizeof head,
                "VirtualBox VM %d.%d.%d r%s darwin.x86 (Jan 1 2026 00:00:00) release log\n", major,
                minor, build, revision.c_str());
  append_file(vm.log_path, head);
  log(vm, "Log opened " + iso_time(now_seconds(), true));
  log(vm, "Build Type: release");
  log(vm, "OS Product: Darwin");
  log(vm, "Executable: /Applications/VirtualBox.app/Contents/MacOS/VBoxHeadless");
  if (!vm.config.vm_nopid) log(vm, "Process ID: " + std::to_string(pid));
  log(vm, "Package type: DARWIN_32BITS_GENERIC");
  console_state(vm, restoring ? "Restoring" : "Starting");
  svc_log(vm, "VM '" + vm.name + "' started, process ID " + std::to_string(pid));
}

// One tick's look at the registry: the machine's state and a pending
// request, with the guest's time and traffic advanced since `last` while it
// runs. Ends the process when the machine is gone or taken by another start.
void registry_tick(VmRun& vm, double now, double last, std::string& state,
                   std::string& request) {
  HomeLock lock(vm.home);
  Registry reg(vm.home);
  reg.load();
  Machine* m = reg.find_machine(vm.uuid);
  // Unregistered, replaced by another start, or the whole registry removed: nothing to run.
  if (!m || m->pid != static_cast<long>(getpid())) _exit(0);
  if (!m->request.empty()) {
    // A VM that ignores the request only acknowledges it.
    if (!vm.config.vm_ignore_poweroff) request = m->request;
    m->request.clear();
    m->dirty = true;
  }
  if (m->state == "starting") m->set_state("running", now);
  state = m->state;
  if (state == "running") {
    // Traffic flows only while the cable is plugged in.
    if (m->setting("cableconnected1", "on") != "off")
      m->net_sent += vm.config.net_rate * (now - last);
    vm.guest += now - last;
    m->guesttime = vm.guest;
    m->guesttime_stamp = now;
    m->dirty = true;
  }
  learn_devices(vm, *m);
  reg.save();
}

// The VM core stops in a Guru Meditation: its lines, and the state recorded.
void guru_meditation(VmRun& vm) {
  log(vm, "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
  log(vm, "!!");
  log(vm, "!!         VCPU0: Guru Meditation -2701 (VERR_VMM_RING0_ASSERTION)");
  {
    HomeLock lock(vm.home);
    Registry reg(vm.home);
    reg.load();
    if (Machine* m = reg.find_machine(vm.uuid)) m->set_state("gurumeditation", now_seconds());
    reg.save();
  }
  core_states(vm, {"RUNNING", "GURU_MEDITATION"});
  console_state(vm, "Stuck");
}

// Carries out one scenario event. False when the VM is stuck afterwards (a
// Guru Meditation): no further events fire then.
bool fire_event(VmRun& vm, const ScenarioEvent& ev) {
  if (ev.action == "file" || ev.action == "append")
    write_guest_file(vm, ev);
  else if (ev.action == "log")
    log(vm, "VMMDev: Guest Log: " + guest_clock() + " main     " + ev.text);
  else if (ev.action == "vboxlog")
    log(vm, ev.text);
  else if (ev.action == "floppy_reply")
    floppy_reply(vm, ev.text);
  else if (ev.action == "poweroff")
    guest_power_off(vm);
  else if (ev.action == "savestate")
    carry_out(vm, "savestate", "running");
  else if (ev.action == "crash")
    finish(vm, ev.text.empty() ? "aborted" : ev.text, nullptr, 1);
  else if (ev.action == "guru") {
    guru_meditation(vm);
    return false;
  }
  return true;
}

// Fires the scenario's events that are due by the guest's time, in order;
// the VM's state afterwards ("gurumeditation" once stuck, else `state`).
std::string fire_due_events(VmRun& vm, std::vector<bool>& fired, const std::string& state) {
  for (size_t i = 0; i < vm.config.scenario.size(); ++i) {
    const ScenarioEvent& ev = vm.config.scenario[i];
    if (fired[i] || ev.at > vm.guest) continue;
    fired[i] = true;
    if (!fire_event(vm, ev)) return "gurumeditation";
  }
  return state;
}

// The ends of a VM's life that come from outside its machine: its lifetime
// past, the watched process gone, the registry removed.
void check_outside_ends(VmRun& vm) {
  if (now_seconds() - vm.started > vm.config.vm_lifetime) finish(vm, "aborted", nullptr, 1);
  if (vm.config.watch_pid > 0 && !process_alive(vm.config.watch_pid))
    finish(vm, "aborted", nullptr, 1);
  if (!file_exists(vm.home + "/standin_registry.txt")) _exit(0);
}

[[noreturn]] void run_vm_process(const std::string& home, const std::string& uuid,
                                 const Config& config) {
  VmRun vm;
  vm.home = home, vm.uuid = uuid, vm.config = config, vm.started = now_seconds();
  bool restoring = claim_machine(vm);
  write_log_head(vm, restoring);
  if (!config.start_failure.empty())
    fail_power_up(vm, "Hardware acceleration failed (" + config.start_failure + ")",
                  config.start_failure);
  QemuVm qemu;
  if (!config.real_guest.empty()) start_real_guest(vm, qemu);
  core_states(vm, {"CREATING", "CREATED", restoring ? "LOADING" : "POWERING_ON"});
  if (config.real_guest.empty()) sleep_seconds(config.vm_boot);

  std::vector<bool> fired(config.scenario.size(), false);
  for (size_t i = 0; i < fired.size(); ++i)
    fired[i] = vm.guest > 0 && config.scenario[i].at < vm.guest;
  std::string last_state = restoring ? "restoring" : "starting";
  double last = now_seconds();
  for (;;) {
    double now = now_seconds();
    std::string state, request;
    registry_tick(vm, now, last, state, request);
    last = now;
    if (!request.empty()) carry_out(vm, request, state);
    follow_real_guest(vm, state, last_state);
    if (state != last_state) {
      state_changed(vm, last_state, state);
      last_state = state;
    }
    flush_state_lines(vm, false);
    if (state == "running") {
      last_state = fire_due_events(vm, fired, state);
      if (!vm.qemu) {
        floppy_poll(vm);
        burn(kTick * config.vm_cpu);
      }
    }
    double used = now_seconds() - now;
    if (used < kTick) sleep_seconds(kTick - used);
    check_outside_ends(vm);
  }
}

}  // namespace

void launch_vm(const std::string& home, const std::string& uuid, const Config& config) {
  setsid();
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
  }
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  if (chdir("/") != 0) {
    // Staying in the caller's directory is harmless.
  }
  pid_t vm = fork();
  if (vm == 0) run_vm_process(home, uuid, config);
  if (vm < 0) _exit(1);
  int status = 0;
  while (waitpid(vm, &status, 0) < 0 && errno == EINTR) {
  }
  HomeLock lock(home);
  Registry reg(home);
  reg.load();
  Machine* m = reg.find_machine(uuid);
  if (m && m->pid == static_cast<long>(vm) && m->has_process()) {
    m->set_state("aborted", now_seconds());
    m->pid = 0;
    m->request.clear();
    reg.save();
  }
  _exit(0);
}

}  // namespace standin
