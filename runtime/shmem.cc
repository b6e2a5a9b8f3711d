// Shared-memory channels: the flag-byte hand-over and the two ways of
// attaching the client's block.
#include "runtime/shmem.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "runtime/filenames.h"
#include "support/error_numbers.h"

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

}  // namespace

bool MSG_CHANNEL::get_msg(char* msg) {
  if (!flag_is_set(*this)) return false;
  // The sender may have written a text without its NUL (another program):
  // never read past the channel.
  size_t n = strnlen(buf + 1, MSG_CHANNEL_TEXT_MAX);
  memcpy(msg, buf + 1, n);
  msg[n] = 0;
  store_flag(*this, 0);
  return true;
}

bool MSG_CHANNEL::send_msg(const char* msg) {
  if (flag_is_set(*this)) return false;
  copy_text_in(*this, msg);
  store_flag(*this, 1);
  return true;
}

void MSG_CHANNEL::send_msg_overwrite(const char* msg) {
  copy_text_in(*this, msg);
  store_flag(*this, 1);
}

bool MSG_CHANNEL::has_msg() const { return flag_is_set(*this); }

APP_CLIENT_SHM::APP_CLIENT_SHM() : block(nullptr) {}

void APP_CLIENT_SHM::reset_msgs() { memset(static_cast<void*>(block), 0, sizeof(SHARED_MEM)); }

int attach_shmem_mmap(const char* path, void** pp) { return attach_shmem_mmap(path, pp, nullptr); }

int attach_shmem_mmap(const char* path, void** pp, size_t* size) {
  *pp = nullptr;
  if (size) *size = 0;
  int fd = open(path, O_RDWR);
  if (fd < 0) return ERR_SHMGET;
  struct stat sb;
  if (fstat(fd, &sb) != 0 || sb.st_size <= 0 || (uintmax_t)sb.st_size > (uintmax_t)SIZE_MAX) {
    close(fd);
    return ERR_SHMGET;
  }
  size_t len = (size_t)sb.st_size;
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
  int id = shmget((key_t)key, 0, 0);
  if (id < 0) {
    perror("shmget in attach_shmem");
    return ERR_SHMGET;
  }
  void* p = shmat(id, nullptr, 0);
  if (p == (void*)-1) {
    perror("shmat");
    return ERR_SHMAT;
  }
  struct shmid_ds ds;
  if (size && shmctl(id, IPC_STAT, &ds) == 0) *size = (size_t)ds.shm_segsz;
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
      mapped_file ? attach_shmem_mmap(MMAP_FILE, &p, &size) : attach_shmem(shm_key, &p, &size);
  if (retval) return retval;
  if (size < (size_t)SHM_BLOCK_SIZE) {
    // The channels would lie partly past the end of the block.
    fprintf(stderr, "shared memory block too small: %lu bytes\n", (unsigned long)size);
    if (mapped_file) {
      detach_shmem_mmap(p, size);
    } else {
      detach_shmem(p);
    }
    return ERR_SHMGET;
  }
  shm.block = static_cast<SHARED_MEM*>(p);
  return 0;
}
