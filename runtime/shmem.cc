// Shared-memory channels: the flag-byte hand-over and the two ways of
// attaching the client's block.
#include "runtime/shmem.h"

#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/filenames.h"
#include "runtime/runtime_state.h"
#include "support/error_numbers.h"
#include "support/foreign_file.h"
#include "support/thread_annotations.h"

static_assert(sizeof(MSG_CHANNEL) == MSG_CHANNEL_SIZE, "a channel is 1024 bytes");
static_assert(sizeof(SHARED_MEM) == SHM_BLOCK_SIZE, "the block is 8192 bytes");

namespace {

// The flag byte is written by one process and read by another. The text must
// be complete before the flag is seen set (release on the store, acquire on
// the load), and copied out before the flag is seen clear. The byte is
// accessed as a lock-free atomic of its own size, which is what another
// process sees as a plain byte.
static_assert(sizeof(std::atomic<char>) == 1, "the flag is one byte");
static_assert(ATOMIC_CHAR_LOCK_FREE == 2, "the flag is lock-free");

std::atomic<char>& flag_of(MSG_CHANNEL& ch) {
  return *reinterpret_cast<std::atomic<char>*>(&ch.buf[0]);
}

bool flag_is_set(const MSG_CHANNEL& ch) {
  return flag_of(const_cast<MSG_CHANNEL&>(ch)).load(std::memory_order_acquire) != 0;
}

void store_flag(MSG_CHANNEL& ch, char value) {
  flag_of(ch).store(value, std::memory_order_release);
}

void copy_text_in(MSG_CHANNEL& ch, const char* msg) {
  size_t n = strnlen(msg, MSG_CHANNEL_TEXT_MAX);
  memcpy(ch.buf + 1, msg, n);
  ch.buf[1 + n] = 0;
}

// The client's mapped file can be cut short while the program runs; a page
// of the block past the file's new end then raises SIGBUS on access. Every
// channel access runs guarded: a bus error inside the guarded block jumps
// back out of the access, which then fails, and the block counts as lost
// from then on (the client is treated as gone). Any other bus error goes to
// the handler that was there before (the crash report).
//
// The jump target is the faulting thread's own, since the signal arrives on
// the thread that touched the page: a look at the flags alone needs no lock,
// while taking or placing a message holds the access lock (two senders of
// one process must not fill one channel at once).
//
// Kept apart from the runtime record: the SIGBUS handler reads these.
MUTEX g_access_lock;                          // one message hand-over at a time
thread_local sigjmp_buf t_access_jump;        // where this thread's access resumes
thread_local volatile sig_atomic_t t_in_access = 0;  // this thread is touching the block
std::atomic<char*> g_guarded_begin{nullptr};  // the guarded block
std::atomic<size_t> g_guarded_len{0};
std::atomic<bool> g_block_lost{false};  // the guarded block faulted once
struct sigaction g_previous_bus;        // the handler before the guard

void on_bus_error(int sig, siginfo_t* info, void* context) {
  char* begin = g_guarded_begin.load();
  char* at = static_cast<char*>(info->si_addr);
  if (t_in_access && begin && at >= begin && at < begin + g_guarded_len.load()) {
    siglongjmp(t_access_jump, 1);
  }
  if (g_previous_bus.sa_flags & SA_SIGINFO) {
    g_previous_bus.sa_sigaction(sig, info, context);
  } else if (g_previous_bus.sa_handler != SIG_DFL && g_previous_bus.sa_handler != SIG_IGN) {
    g_previous_bus.sa_handler(sig);
  } else {
    signal(sig, SIG_DFL);
    raise(sig);
  }
}

// Lets SIGBUS through again on this thread, as the handler's return would.
void unblock_bus_error() {
  sigset_t bus;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
}

// Runs `access` under the guard without a lock: false, without running it,
// once the guarded block is lost, and false when it faults on the way.
template <typename ACCESS>
bool guarded_unlocked(ACCESS access) {
  if (g_block_lost.load()) return false;
  // The signal mask is not saved: that would be a system call on every
  // access, ten and more a second. The one jump back out of the handler
  // unblocks the signal instead.
  if (sigsetjmp(t_access_jump, 0) != 0) {
    unblock_bus_error();
    t_in_access = 0;
    g_block_lost = true;
    return false;
  }
  t_in_access = 1;
  access();
  t_in_access = 0;
  return true;
}

// The same, holding the access lock.
template <typename ACCESS>
bool guarded(ACCESS access) {
  quarn_rt::RUNTIME_LOCK hold(g_access_lock);
  return guarded_unlocked(access);
}

}  // namespace

bool MSG_CHANNEL::get_msg(char* msg) {
  bool taken = false;
  bool ok = guarded([&] {
    if (!flag_is_set(*this)) return;
    // The sender may have written a text without its NUL (another program):
    // never read past the channel.
    size_t n = strnlen(buf + 1, MSG_CHANNEL_TEXT_MAX);
    memcpy(msg, buf + 1, n);
    msg[n] = 0;
    store_flag(*this, 0);
    taken = true;
  });
  return ok && taken;
}

bool MSG_CHANNEL::send_msg(const char* msg) {
  bool placed = false;
  bool ok = guarded([&] {
    if (flag_is_set(*this)) return;
    copy_text_in(*this, msg);
    store_flag(*this, 1);
    placed = true;
  });
  return ok && placed;
}

void MSG_CHANNEL::send_msg_overwrite(const char* msg) {
  guarded([&] {
    copy_text_in(*this, msg);
    store_flag(*this, 1);
  });
}

bool MSG_CHANNEL::has_msg() const {
  bool set = false;
  bool ok = guarded_unlocked([&] { set = flag_is_set(*this); });
  return ok && set;
}

unsigned waiting_requests(const SHARED_MEM& block) {
  unsigned waiting = 0;
  bool ok = guarded_unlocked([&] {
    if (flag_is_set(block.process_control_request)) waiting |= kProcessControlWaiting;
    if (flag_is_set(block.heartbeat)) waiting |= kHeartbeatWaiting;
    if (flag_is_set(block.trickle_down)) waiting |= kTrickleDownWaiting;
  });
  return ok ? waiting : 0;
}

APP_CLIENT_SHM::APP_CLIENT_SHM() : block(nullptr) {}

void APP_CLIENT_SHM::reset_msgs() {
  guarded([&] { memset(static_cast<void*>(block), 0, sizeof(SHARED_MEM)); });
}

bool client_block_lost() { return g_block_lost.load(); }

int guard_client_block(void* p, size_t size) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = on_bus_error;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO;
  g_guarded_len = size;
  g_guarded_begin = static_cast<char*>(p);
  return sigaction(SIGBUS, &sa, &g_previous_bus) == 0 ? 0 : ERR_SIGNAL_OP;
}

int attach_shmem_mmap(const char* path, void** pp) { return attach_shmem_mmap(path, pp, nullptr); }

int attach_shmem_mmap(const char* path, void** pp, size_t* size) {
  *pp = nullptr;
  if (size) *size = 0;
  // The client makes this file: it is opened as every file of someone else
  // is (never blocking, a regular file only, links followed), only for
  // writing as well, since the block is written both ways.
  static_assert(O_RDONLY == 0, "O_RDWR added to the reader's flags opens for both");
  int fd = -1;
  off_t file_size = 0;
  FOREIGN_FOUND found = open_regular_at(AT_FDCWD, path, O_RDWR, 0, fd, file_size);
  if (found != FOREIGN_REGULAR) {
    if (found != FOREIGN_ABSENT) log_foreign_refusal(path, found, 0);
    return ERR_SHMGET;
  }
  if (file_size <= 0 || (uintmax_t)file_size > (uintmax_t)SIZE_MAX) {
    close(fd);
    return ERR_SHMGET;
  }
  size_t len = static_cast<size_t>(file_size);
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return ERR_SHMGET;
  *pp = p;
  if (size) *size = len;
  return 0;
}

int attach_shmem(int key, void** pp) { return attach_shmem(key, pp, nullptr); }

int attach_shmem(int key, void** pp, size_t* size) {
  if (size) *size = 0;
  int id = shmget(static_cast<key_t>(key), 0, 0);
  if (id < 0) {
    perror("shmget in attach_shmem");
    return ERR_SHMGET;
  }
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    perror("shmat");
    return ERR_SHMAT;
  }
  struct shmid_ds ds;
  if (size && shmctl(id, IPC_STAT, &ds) == 0) *size = static_cast<size_t>(ds.shm_segsz);
  *pp = p;
  return 0;
}

int detach_shmem_mmap(void* p, size_t size) { return munmap(p, size); }

int detach_shmem(void* p) { return shmdt(p); }

int attach_client_shm(APP_CLIENT_SHM& shm, int shm_key) {
  shm.block = nullptr;
  void* p = nullptr;
  size_t size = 0;
  bool mapped_file = shm_key == -1;
  int retval =
      mapped_file ? attach_shmem_mmap(kMmapFile, &p, &size) : attach_shmem(shm_key, &p, &size);
  if (retval) return retval;
  if (size < static_cast<size_t>(SHM_BLOCK_SIZE)) {
    // The channels would lie partly past the end of the block.
    fprintf(stderr, "shared memory block too small: %lu bytes\n", static_cast<unsigned long>(size));
    if (mapped_file) {
      detach_shmem_mmap(p, size);
    } else {
      detach_shmem(p);
    }
    return ERR_SHMGET;
  }
  shm.block = static_cast<SHARED_MEM*>(p);
  if (mapped_file) guard_client_block(p, size);
  return 0;
}
