// Status messages to the client, the checkpoint countdown, critical
// sections, the web-graphics and remote-desktop addresses, and the small
// time and network accessors.
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include "runtime/procinfo.h"
#include "runtime/quarn_api.h"
#include "runtime/runtime_state.h"
#include "support/error_numbers.h"
#include "support/util.h"
#include "support/wait.h"

namespace quarn_rt {

namespace {

template <typename T>
T printable(T value) {
  return value;
}
double printable(double value) { return quarn_finite_or_zero(value); }

// Appends formatted text to `buf` (len bytes) at `*used`, never past its end;
// a number that is not finite is written as 0.
template <typename T>
void append(char* buf, int len, int* used, const char* format, T value) {
  if (*used >= len - 1) return;
  int n = snprintf(buf + *used, len - *used, format, printable(value));
  if (n < 0) return;
  *used += n < len - *used ? n : len - *used - 1;
}

// The last status message placed by quarn_report_app_status_aux and the
// figures it was made from: a pass whose figures are the ones of the pass
// before sends the same text without formatting it anew. Under status_lock.
struct LAST_STATUS {
  bool valid = false;
  double figures[5] = {0, 0, 0, 0, 0};
  int other_pid = 0;
  char msg[MSG_CHANNEL_SIZE] = {0};
};
LAST_STATUS last_status;

// Whether the figures are those of the last message, bit for bit (-0 and 0
// are written differently, and a NaN equals nothing).
bool same_status(const double (&figures)[5], int other_pid) {
  return last_status.valid && last_status.other_pid == other_pid &&
         memcmp(last_status.figures, figures, sizeof(figures)) == 0;
}

void append_traffic(char* buf, int len, int* used) {
  double sent = state.bytes_sent, received = state.bytes_received;
  if (sent != 0) append(buf, len, used, "<bytes_sent>%f</bytes_sent>\n", sent);
  if (received != 0) append(buf, len, used, "<bytes_received>%f</bytes_received>\n", received);
}

void queue_address(const char* text, char* target, std::atomic<bool>& waiting) {
  if (state.standalone) return;
  RUNTIME_LOCK guard(state.addr_mutex);
  snprintf(target, 256, "%s", text ? text : "");
  waiting = true;
}

// Sends a waiting address when the graphics channel is empty; true if sent.
bool send_address(const char* format, const char* text, std::atomic<bool>& waiting) {
  if (!waiting || state.app_client_shm->block->graphics_reply.has_msg()) return false;
  char msg[MSG_CHANNEL_SIZE];
  {
    RUNTIME_LOCK guard(state.addr_mutex);
    snprintf(msg, sizeof(msg), format, text);
    waiting = false;
  }
  state.app_client_shm->block->graphics_reply.send_msg(msg);
  return true;
}

}  // namespace

double measure_wu_cpu_time() {
  double t = quarn_worker_thread_cpu_time() + state.initial_wu_cpu_time;
  state.last_wu_cpu_time = t;
  return t;
}

void build_auto_status_msg(char* buf, int len) {
  int used = 0;
  buf[0] = 0;
  append(buf, len, &used, "<current_cpu_time>%e</current_cpu_time>\n",
         state.last_wu_cpu_time.load());
  append(buf, len, &used, "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
         state.last_checkpoint_cpu_time.load());
  if (state.want_network) append(buf, len, &used, "%s", "<want_network>1</want_network>\n");
  double fd = state.fraction_done;
  if (fd >= 0) {
    double start = 0, end = 1;
    fraction_range(start, end);
    append(buf, len, &used, "<fraction_done>%e</fraction_done>\n", start + fd * (end - start));
  }
  append_traffic(buf, len, &used);
}

bool send_auto_status() {
  if (state.standalone || !state.app_client_shm) return false;
  measure_wu_cpu_time();
  char msg[MSG_CHANNEL_SIZE];
  build_auto_status_msg(msg, sizeof(msg));
  RUNTIME_LOCK guard(state.status_lock);
  return state.app_client_shm->block->app_status.send_msg(msg);
}

int client_pid() {
  RUNTIME_LOCK guard(state.aid_lock);
  return state.aid.client_pid;
}

void fraction_range(double& start, double& end) {
  RUNTIME_LOCK guard(state.aid_lock);
  start = state.aid.fraction_done_start;
  end = state.aid.fraction_done_end;
}

void send_waiting_addresses() {
  if (!state.app_client_shm) return;
  // The web-graphics address goes first; the other waits for an empty channel.
  if (send_address("<web_graphics_url>%s</web_graphics_url>", state.web_graphics_url,
                   state.send_web_graphics_url)) {
    return;
  }
  send_address("<remote_desktop_addr>%s</remote_desktop_addr>", state.remote_desktop_addr,
               state.send_remote_desktop_addr);
}

}  // namespace quarn_rt

using namespace quarn_rt;

int quarn_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction,
                                int other_pid, double sent, double received) {
  if (state.standalone || !state.app_client_shm) return 0;
  const double figures[5] = {cpu_time, checkpoint_cpu_time, fraction, sent, received};
  RUNTIME_LOCK guard(state.status_lock);
  char* msg = last_status.msg;
  if (!same_status(figures, other_pid)) {
    int used = 0;
    const int len = sizeof(last_status.msg);
    msg[0] = 0;
    append(msg, len, &used, "<current_cpu_time>%e</current_cpu_time>\n", cpu_time);
    append(msg, len, &used, "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n", checkpoint_cpu_time);
    append(msg, len, &used, "<fraction_done>%e</fraction_done>\n", fraction);
    if (other_pid != 0) append(msg, len, &used, "<other_pid>%d</other_pid>\n", other_pid);
    if (sent != 0) append(msg, len, &used, "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received != 0) append(msg, len, &used, "<bytes_received>%f</bytes_received>\n", received);
    memcpy(last_status.figures, figures, sizeof(figures));
    last_status.other_pid = other_pid;
    last_status.valid = true;
  }
  if (!state.app_client_shm->block->app_status.send_msg(msg)) return ERR_WRITE;
  return 0;
}

int quarn_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction) {
  return quarn_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction, 0, 0, 0);
}

int quarn_time_to_checkpoint() {
  if (!state.ready_to_checkpoint) return 0;
  enter_critical_section();
  return 1;
}

int quarn_checkpoint_completed() {
  double t = measure_wu_cpu_time();
  state.last_checkpoint_cpu_time = t;
  state.time_until_checkpoint = checkpoint_countdown_start();
  quarn_end_critical_section();
  state.ready_to_checkpoint = false;
  return 0;
}

void quarn_begin_critical_section() { enter_critical_section(); }

void quarn_end_critical_section() {
  // Only the main thread changes an open depth; 0 (unbalanced) and a claimed
  // exit stay as they are.
  int depth = state.in_critical_section;
  while (depth > 0 && !state.in_critical_section.compare_exchange_weak(depth, depth - 1)) {
  }
  if (depth == kExitClaimed || depth > 1 || !state.options.act_on_control) return;
  if (quarn_status.no_heartbeat || quarn_status.quit_request) quarn_exit(0);
  if (quarn_status.abort_request) quarn_exit(194);
  bool suspend = false;
  {
    RUNTIME_LOCK guard(state.mutex);
    suspend = state.suspend_request;
    if (suspend) {
      state.suspend_request = false;
      quarn_status.suspended = 1;
    }
  }
  if (!suspend) return;
  if (state.options.manage_descendants) suspend_or_resume_descendants(false);
  // Held here until the client resumes the job. Nothing ends the pause
  // early: a quit or an abort that comes meanwhile ends the process on the
  // timer thread, which this thread must not race out of the section.
  while (quarn_status.suspended) pause_for(1.0, 0);
}

void quarn_web_graphics_url(const char* url) {
  queue_address(url, state.web_graphics_url, state.send_web_graphics_url);
}

void quarn_remote_desktop_addr(const char* addr) {
  queue_address(addr, state.remote_desktop_addr, state.send_remote_desktop_addr);
}

int quarn_fraction_done(double x) {
  state.fraction_done = x;
  return 0;
}

double quarn_get_fraction_done() { return state.fraction_done; }

int quarn_wu_cpu_time(double& t) {
  t = state.last_wu_cpu_time;
  return 0;
}

double quarn_worker_thread_cpu_time() {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6 +
         static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6;
}

double quarn_elapsed_time() { return state.running_interrupt_count * kTickSeconds; }

void quarn_network_usage(double sent, double received) {
  state.bytes_sent = sent;
  state.bytes_received = received;
}

void quarn_need_network() {
  state.want_network = true;
  state.have_network = true;
}

int quarn_network_poll() { return state.have_network ? 1 : 0; }

void quarn_network_done() { state.want_network = false; }
