// The shared-memory block through which the client and the application
// exchange short XML-fragment messages: 8192 bytes, eight one-way channels of
// 1024 bytes each. Byte 0 of a channel is the message-present flag, bytes 1 to
// 1023 the NUL-terminated text (at most 1022 characters).
//
// Each channel has one writer and one reader, in different processes; the flag
// byte is the hand-over (the text is complete before the flag is set, copied
// out before it is cleared). No locks.
#ifndef GK_RUNTIME_SHMEM_H
#define GK_RUNTIME_SHMEM_H

#include <stddef.h>

#define MSG_CHANNEL_SIZE 1024
#define MSG_CHANNEL_TEXT_MAX 1022  // characters a message can carry
#define MSG_CHANNEL_COUNT 8
#define SHM_BLOCK_SIZE (MSG_CHANNEL_SIZE * MSG_CHANNEL_COUNT)  // 8192

// One channel, laid over 1024 bytes of the shared block.
struct MSG_CHANNEL {
  char buf[MSG_CHANNEL_SIZE];

  // Takes the waiting message into `msg` (which must hold 1023 bytes) and
  // empties the channel: true. False, `msg` untouched, when none is waiting.
  bool get_msg(char* msg);
  // Places `msg` (cut to 1022 characters) when the channel is empty: true.
  // False, nothing written, while the previous message is still waiting.
  bool send_msg(const char* msg);
  // Places `msg` whatever the channel holds, replacing a waiting message.
  void send_msg_overwrite(const char* msg);
  // Whether a message is waiting: a look at the flag alone, without the
  // lock that taking or placing a message holds.
  bool has_msg() const;
};

// The eight channels in their fixed order (indices 1 and 2 are not used).
struct SHARED_MEM {
  MSG_CHANNEL process_control_request;  // 0: control_in, client to application
  MSG_CHANNEL process_control_reply;    // 1: unused
  MSG_CHANNEL graphics_request;         // 2: unused
  MSG_CHANNEL graphics_reply;           // 3: graphics_out, application to client
  MSG_CHANNEL heartbeat;                // 4: heartbeat_in, client to application
  MSG_CHANNEL app_status;               // 5: status_out, application to client
  MSG_CHANNEL trickle_up;               // 6: trickle_out, application to client
  MSG_CHANNEL trickle_down;             // 7: trickle_in, client to application
};

// The channels from the client with a message waiting, as a set of the bits
// below: one look at their three flags, with no lock and no message taken,
// so that a tick with nothing to do touches little more than three bytes.
// 0 once the guarded block is lost (below).
enum : unsigned {
  kProcessControlWaiting = 1u << 0,
  kHeartbeatWaiting = 1u << 1,
  kTrickleDownWaiting = 1u << 2,
};
unsigned waiting_requests(const SHARED_MEM& block);

// The application's handle on the attached block.
struct APP_CLIENT_SHM {
  SHARED_MEM* block;  // null until attached

  APP_CLIENT_SHM();
  // Zeroes all 8192 bytes, emptying every channel. Requires `block`.
  void reset_msgs();
};

// Maps the whole file `path` shared, readable and writable, into *pp.
// 0; -144 (*pp null) when the file cannot be opened, is no regular file
// (refused once with a log line, without blocking), is empty, or cannot be
// mapped. `size`, when given, receives the mapped length (0 on failure).
int attach_shmem_mmap(const char* path, void** pp);
int attach_shmem_mmap(const char* path, void** pp, size_t* size);

// Attaches the existing System V segment `key` into *pp. 0; -144 when there
// is no such segment (system error text after "shmget in attach_shmem" on
// standard error); -146 when it cannot be attached (after "shmat"). `size`,
// when given, receives the segment's length (0 when it cannot be read).
int attach_shmem(int key, void** pp);
int attach_shmem(int key, void** pp, size_t* size);

// Releases a mapping made by attach_shmem_mmap (`size` as it reported) or a
// segment attached by attach_shmem (`size` ignored). 0, or -1.
int detach_shmem_mmap(void* p, size_t size);
int detach_shmem(void* p);

// Guards the mapped block [p, p + size) against the client cutting its file
// short: a bus error there makes the channel call in progress fail instead of
// ending the process, and marks the block lost; from then on every channel
// call fails at once (a message is never taken, placed or seen). Installs a
// SIGBUS handler that passes any other bus error to the one before it.
// 0, or -179 when the handler cannot be installed.
int guard_client_block(void* p, size_t size);
// Whether the guarded block faulted (the client is to be treated as gone).
// Thread-safe.
bool client_block_lost();

// Attaches the client's block to `shm`: the file "quarn_mmap_file" of the
// working directory when `shm_key` is -1, else the System V segment `shm_key`.
// A block shorter than 8192 bytes is refused (-144) and released, since the
// channels would lie past its end. A mapped file is guarded (above). 0 with
// `shm.block` set; an error code with `shm.block` null.
int attach_client_shm(APP_CLIENT_SHM& shm, int shm_key);

#endif  // GK_RUNTIME_SHMEM_H
