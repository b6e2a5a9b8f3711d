#include "tools/standin_client/session.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/env.h"
#include "support/filesys.h"
#include "support/util.h"

namespace {

using standin::Channel;

constexpr double TICK = 0.1;

// The whole content of `path`; empty when it cannot be read.
std::string file_text(const std::string& path) {
  std::string s;
  read_file_string(path.c_str(), s);
  return s;
}

class Session {
 public:
  // The actions' clock starts at 0, the program's start, unless the configuration names a mark (a
  // fraction, a log text or a removed file). It is then -1, and no action is sent until a mark is
  // seen.
  Session(const SessionConfig& cfg, standin::ClientBlock& block, EventRecord& record)
      : cfg_(cfg),
        block_(block),
        record_(record),
        pending_(cfg.actions.begin(), cfg.actions.end()),
        clock_start_(cfg.clock_fraction < 0 && cfg.clock_log.empty() && cfg.clock_gone.empty()
                         ? 0
                         : -1) {}

  int run(volatile int* stop_requested);

 private:
  bool start_program();
  void tick(double t);
  void send_heartbeat(double t);
  void start_clock_on_mark(double t);
  void send_due_actions(double t);
  void take_messages(double t);
  bool may_take_notice(double t) const;
  void take_trickle_up(double t);
  void take_trickle_up_file();
  void note_upload_requests(double t);
  void answer_due_uploads(double t);
  void drain(double t);
  void finish_record();
  void kill_group();

  const SessionConfig& cfg_;
  standin::ClientBlock& block_;
  EventRecord& record_;
  std::vector<TimedAction> pending_;
  pid_t pid_ = -1;
  double next_heartbeat_ = 0;
  std::string network_suffix_;
  std::string last_heartbeat_;
  bool upload_notice_waiting_ = false;
  double next_notice_ = 0;  // the pace allows the next trickle-up notice from then on
  // Upload requests taken from a notice, each answered at its time.
  struct DueUpload {
    double at;
    std::string logical;
  };
  std::vector<DueUpload> uploads_;
  bool limit_reached_ = false;  // a "time_limit" action came due
  bool block_cut_ = false;  // the shared file was cut short: the block is not touched again
  double clock_start_;      // when the actions' clock started; negative while it waits
};

bool Session::start_program() {
  // The pointers borrow the strings in cfg_.argv, which stay alive through the exec. execvp()
  // needs the closing null.
  std::vector<char*> args;
  for (const std::string& a : cfg_.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    setpgid(0, 0);
    // A failed chdir or exec ends the child with 127, which run() then records as an ordinary
    // exit. _exit() skips the parent's buffered output and exit handlers.
    if (chdir(cfg_.slot.c_str()) != 0) _exit(127);
    // An ignored signal stays ignored across exec.
    if (cfg_.ignore_sigchld) signal(SIGCHLD, SIG_IGN);
    execvp(args[0], args.data());
    fprintf(stderr, "standin_client: can't start %s: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  // Also in the parent, so that the group exists before the first kill.
  setpgid(pid_, pid_);
  return true;
}

void Session::send_heartbeat(double t) {
  if (cfg_.dead || t + 1e-6 < next_heartbeat_) return;
  // Advances by a fixed second instead of from `t`, so late ticks don't make the beat drift. Only
  // a heartbeat whose text differs from the last one is recorded.
  next_heartbeat_ += 1.0;
  std::string text = cfg_.heartbeat + network_suffix_;
  block_.put_overwrite(Channel::kHeartbeat, text);
  if (text != last_heartbeat_) {
    record_.event("heartbeat", text);
    last_heartbeat_ = text;
  }
}

// Starts the actions' clock once the program has reached the stage the
// command line names by its log or by a file it removes.
void Session::start_clock_on_mark(double t) {
  if (clock_start_ >= 0) return;
  if (!cfg_.clock_log.empty() &&
      file_text(cfg_.slot + "/stderr.txt").find(cfg_.clock_log) != std::string::npos) {
    clock_start_ = t;
  }
  // Only ENOENT counts as gone; another access() failure leaves the clock waiting.
  if (!cfg_.clock_gone.empty() && access((cfg_.slot + "/" + cfg_.clock_gone).c_str(), F_OK) != 0 &&
      errno == ENOENT) {
    clock_start_ = t;
  }
}

void Session::send_due_actions(double t) {
  // One control message per tick at most, in the order given; one that finds
  // the channel full waits for a later tick.
  if (clock_start_ < 0) return;
  // With the clock started at 5.3, an action at 2 is due at the first tick from 7.3 on. The 1e-6
  // absorbs rounding in the sums.
  while (!pending_.empty() && pending_.front().at <= t - clock_start_ + 1e-6) {
    // A reference into the front element, so each branch must finish with it before the erase.
    const std::string& what = pending_.front().what;
    if (what == "cut_shared_file") {
      // A client that cuts its shared file short under the program (the
      // mapping's pages past the new end are gone for both sides).
      if (truncate((cfg_.slot + "/quarn_mmap_file").c_str(), 0) == 0) block_cut_ = true;
      record_.event("control", what);
      pending_.erase(pending_.begin());
      return;
    }
    if (what == "time_limit") {
      limit_reached_ = true;
      pending_.erase(pending_.begin());
      return;
    }
    // These travel in the heartbeat and use no control message, hence `continue` instead of
    // `return`. The heartbeat of this tick has already been handled, so a later one carries the
    // change.
    if (what == "network_suspend" || what == "network_resume") {
      network_suffix_ = what == "network_suspend" ? "<suspend_network>1</suspend_network>"
                                                  : "<suspend_network>0</suspend_network>";
      record_.event("control", what);
      pending_.erase(pending_.begin());
      continue;
    }
    // "quit" becomes "<quit/>", while "raw:<x/>" is sent as "<x/>".
    std::string text = what.compare(0, 4, "raw:") == 0 ? what.substr(4) : "<" + what + "/>";
    if (!block_.put(Channel::kProcessControl, text)) return;
    record_.event("control", text);
    pending_.erase(pending_.begin());
    return;
  }
}

// Every "quarn_ufr_NAME" of the slot not yet taken: its upload is answered
// upload_delay seconds from now.
void Session::note_upload_requests(double t) {
  DirScanner scanner(cfg_.slot);
  std::string name;
  const std::string request_prefix = "quarn_ufr_";
  while (scanner.scan(name)) {
    if (name.compare(0, request_prefix.size(), request_prefix) != 0) continue;
    std::string logical = name.substr(request_prefix.size());
    bool taken = false;
    for (const DueUpload& u : uploads_) taken = taken || u.logical == logical;
    if (!taken) uploads_.push_back(DueUpload{t + cfg_.upload_delay, logical});
  }
}

// The uploads whose time has come: "quarn_ufs_NAME" holds the result, the
// request file goes, and the notice follows on the trickle-down channel.
void Session::answer_due_uploads(double t) {
  for (size_t i = 0; i < uploads_.size();) {
    if (uploads_[i].at > t + 1e-6) {
      i++;
      continue;
    }
    const std::string logical = uploads_[i].logical;
    uploads_.erase(uploads_.begin() + static_cast<long>(i));
    std::string status_path = cfg_.slot + "/quarn_ufs_" + logical;
    FILE* f = fopen(status_path.c_str(), "w");
    if (!f) continue;
    fprintf(f, "<status>%d</status>\n", cfg_.upload_result);
    fclose(f);
    unlink((cfg_.slot + "/quarn_ufr_" + logical).c_str());
    record_.event("upload", logical + " " + std::to_string(cfg_.upload_result));
    upload_notice_waiting_ = true;
  }
}

bool Session::may_take_notice(double t) const {
  if (cfg_.busy_until > 0 && (clock_start_ < 0 || t - clock_start_ + 1e-6 < cfg_.busy_until)) {
    return false;
  }
  return t + 1e-6 >= next_notice_;
}

// The trickle is read when its notice is taken, as the client does, and
// then removed from the slot (the client keeps it as its own).
void Session::take_trickle_up_file() {
  const std::string path = cfg_.slot + "/trickle_up.xml";
  if (access(path.c_str(), F_OK) != 0) {
    record_.event("trickle_up_missing");
    return;
  }
  record_.event("trickle_up_file", file_text(path));
  unlink(path.c_str());
}

void Session::take_trickle_up(double t) {
  std::string msg;
  if (!may_take_notice(t) || !block_.take(Channel::kTrickleUp, msg)) return;
  next_notice_ = t + cfg_.notice_interval;
  record_.event("trickle_up", msg);
  if (msg.find("<have_new_trickle_up/>") != std::string::npos) take_trickle_up_file();
  if (msg.find("<have_new_upload_file/>") != std::string::npos) note_upload_requests(t);
}

void Session::take_messages(double t) {
  std::string msg;
  if (t + 1e-6 >= cfg_.take_status_after && block_.take(Channel::kStatus, msg)) {
    record_.event("status", msg);
    size_t fraction = msg.find("<fraction_done>");
    if (clock_start_ < 0 && cfg_.clock_fraction >= 0 && fraction != std::string::npos &&
        strtod(msg.c_str() + fraction + strlen("<fraction_done>"), nullptr) >=
            cfg_.clock_fraction) {
      clock_start_ = t;
    }
  }
  if (block_.take(Channel::kGraphics, msg)) record_.event("graphics", msg);
  take_trickle_up(t);
  answer_due_uploads(t);
  if (upload_notice_waiting_ && block_.put(Channel::kTrickleDown, "<upload_file_status/>")) {
    record_.event("upload_file_status");
    upload_notice_waiting_ = false;
  }
}

void Session::tick(double t) {
  if (block_cut_) return;
  send_heartbeat(t);
  start_clock_on_mark(t);
  send_due_actions(t);
  // Checked again because send_due_actions() may just have cut the file; touching mapped pages
  // past its end raises SIGBUS.
  if (!block_cut_) take_messages(t);
}

void Session::drain(double t) {
  // The program's last messages, sent just before it ended; a trickle-up
  // notice only as the client's pace allows.
  if (block_cut_) return;
  std::string msg;
  if (block_.take(Channel::kStatus, msg)) record_.event("status", msg);
  if (block_.take(Channel::kGraphics, msg)) record_.event("graphics", msg);
  take_trickle_up(t);
}

void Session::finish_record() {
  std::string finish_path = cfg_.slot + "/quarn_finish_called";
  std::string temp_path = cfg_.slot + "/quarn_temporary_exit";
  if (quarn_file_exists(finish_path.c_str()))
    record_.event("finish_called", file_text(finish_path));
  if (quarn_file_exists(temp_path.c_str())) record_.event("temporary_exit", file_text(temp_path));
  record_.event("end");
}

void Session::kill_group() {
  // A negative pid addresses the whole group. The guard matters because an unset pid_ of -1 would
  // turn into process 1.
  if (pid_ > 0) kill(-pid_, SIGKILL);
}

int Session::run(volatile int* stop_requested) {
  if (!start_program()) {
    record_.event("end");
    return 3;
  }
  double start = steady_time();
  record_.set_start(start);
  record_.event("start", std::to_string((int)pid_));
  int status = 0;
  for (;;) {
    double t = steady_time() - start;
    tick(t);
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    const bool limit = t >= cfg_.time_limit || limit_reached_;
    if ((stop_requested && *stop_requested) || limit) {
      if (limit) record_.event("timeout");
      kill_group();
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      drain(steady_time() - start);
      if (WIFSIGNALED(status)) record_.event("signal", std::to_string(WTERMSIG(status)));
      finish_record();
      return limit ? 124 : 128 + SIGTERM;
    }
    quarn_sleep(TICK);
  }
  // Whatever the program left running in its group goes with it.
  kill_group();
  drain(steady_time() - start);
  int result;
  if (status != -1 && WIFEXITED(status)) {
    result = WEXITSTATUS(status);
    record_.event("exit", std::to_string(result));
  } else if (status != -1 && WIFSIGNALED(status)) {
    result = 128 + WTERMSIG(status);
    record_.event("signal", std::to_string(WTERMSIG(status)));
  } else {
    result = 3;
  }
  finish_record();
  return result;
}

}  // namespace

int run_session(const SessionConfig& cfg, standin::ClientBlock& block, EventRecord& record,
                volatile int* stop_requested) {
  Session session(cfg, block, record);
  return session.run(stop_requested);
}
