// links: gk_runtime
// The client's messages on the shared-memory channels as the timer thread
// handles them, with the options the driver chooses (flags only, no acting
// on the process): heartbeat, process control and trickle down, plus an
// upload status file that a trickle-down notice makes it read.
//
// Input: a sequence of messages, each a channel byte, a length byte (times
// 5, so a text can fill a whole channel without its NUL) and the raw channel
// text; every message is followed by one timer tick. Whatever follows a
// "\n--ufs--\n" line is the status file "quarn_ufs_fuzz", read on the first
// tick only.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "fuzz/fuzz_files.h"
#include "fuzz/quiet_log.h"
#include "runtime/quarn_api.h"
#include "runtime/runtime_state.h"

namespace {

SHARED_MEM block;
APP_CLIENT_SHM shm;

void reset_state() {
  using namespace quarn_rt;
  reset_runtime_state();
  shm.block = &block;
  shm.reset_msgs();
  state.app_client_shm = &shm;
  state.options.watch_client = 1;
  state.options.accept_control_messages = 1;
  state.options.auto_status_reports = 1;
  quarn_status = QUARN_STATUS();
  state.handle_trickle_downs = true;
  state.heartbeat_giveup_count = kHeartbeatGiveupTicks;
  state.have_trickle_down = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string messages, status_file;
  fuzz_split(data, size, "\n--ufs--\n", messages, status_file);
  if (!status_file.empty()) fuzz_write_file("quarn_ufs_fuzz", status_file);
  reset_state();

  MSG_CHANNEL* const inbound[] = {&block.heartbeat, &block.process_control_request,
                                  &block.trickle_down};
  size_t at = 0;
  for (int tick = 0; tick < 64 && at + 2 <= messages.size(); tick++) {
    MSG_CHANNEL* channel = inbound[static_cast<unsigned char>(messages[at]) % 3];
    size_t length = static_cast<unsigned char>(messages[at + 1]) * 5u;
    at += 2;
    length = std::min({length, messages.size() - at, static_cast<size_t>(MSG_CHANNEL_SIZE - 1)});
    // Written the way another program would: raw bytes, then the flag.
    memset(channel->buf, 0, sizeof(channel->buf));
    memcpy(channel->buf + 1, messages.data() + at, length);
    channel->buf[0] = 1;
    at += length;
    if (!quarn_rt::timer_tick()) break;
    if (tick == 0) unlink("quarn_ufs_fuzz");
  }
  unlink("quarn_ufs_fuzz");
  quarn_rt::state.app_client_shm = nullptr;
  return 0;
}
