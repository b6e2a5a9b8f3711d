/*
 * Exchanges text messages with another process through a file mapped into memory and divided into
 * flagged channels. create() or attach() must succeed before any message call, because both go
 * through map(), which sets the base address that every channel is counted from. put() and take()
 * test the flag first and change it last, so the text belongs to one side at a time;
 * put_overwrite() goes ahead without the test.
 */
#include "tools/standin_client/client_block.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace standin {

namespace {

// The flag byte is shared with another process: every access is volatile
// (never cached or elided), and the fences order it against the text.
bool load_flag(const unsigned char* channel) {
  bool set = *static_cast<const volatile unsigned char*>(channel) != 0;
  std::atomic_thread_fence(std::memory_order_acquire);
  return set;
}

void store_flag(unsigned char* channel, unsigned char value) {
  std::atomic_thread_fence(std::memory_order_release);
  *static_cast<volatile unsigned char*>(channel) = value;
}

bool write_zero_block(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0660);
  if (fd < 0) return false;
  unsigned char zeros[kBlockSize] = {};
  // A short write counts as failure. close() stands first in the return so that the descriptor is
  // released even then.
  bool ok = write(fd, zeros, sizeof(zeros)) == static_cast<ssize_t>(sizeof(zeros));
  return close(fd) == 0 && ok;
}

}  // namespace

ClientBlock::~ClientBlock() {
  if (base_) munmap(base_, size_);
}

bool ClientBlock::create(const std::string& path, bool keep_existing) {
  struct stat st;
  bool exists = stat(path.c_str(), &st) == 0;
  // Zero bytes mean eight cleared flags, so a new block starts with no message waiting. A kept
  // file is not rewritten, only checked for length by map().
  if (!(keep_existing && exists) && !write_zero_block(path)) return false;
  return map(path);
}

bool ClientBlock::attach(const std::string& path) { return map(path); }

bool ClientBlock::map(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  struct stat st;
  // Touching mapped pages beyond the file's end would raise SIGBUS, so a short file is refused
  // here.
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kBlockSize)) {
    close(fd);
    return false;
  }
  void* p = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (p == MAP_FAILED) return false;
  base_ = static_cast<unsigned char*>(p);
  size_ = kBlockSize;
  return true;
}

unsigned char* ClientBlock::channel_bytes(Channel channel) const {
  return base_ + static_cast<size_t>(channel) * kChannelSize;
}

void ClientBlock::write_text(Channel channel, const std::string& text) {
  unsigned char* c = channel_bytes(channel);
  // At the limit the text fills bytes 1 to 1022 and the NUL lands on byte 1023, the channel's
  // last.
  size_t n = text.size() < kChannelTextMax ? text.size() : kChannelTextMax;
  memcpy(c + 1, text.data(), n);
  c[1 + n] = 0;
}

bool ClientBlock::take(Channel channel, std::string& text) {
  unsigned char* c = channel_bytes(channel);
  if (!load_flag(c)) return false;
  // The program may have left the text without its NUL: never read past
  // the channel.
  const char* start = reinterpret_cast<const char*>(c + 1);
  size_t n = 0;
  while (n < kChannelTextMax && start[n]) n++;
  // An empty message still counts as one: the text is set to "" and the result is true.
  text.assign(start, n);
  store_flag(c, 0);
  return true;
}

bool ClientBlock::put(Channel channel, const std::string& text) {
  unsigned char* c = channel_bytes(channel);
  if (load_flag(c)) return false;
  write_text(channel, text);
  store_flag(c, 1);
  return true;
}

void ClientBlock::put_overwrite(Channel channel, const std::string& text) {
  write_text(channel, text);
  store_flag(channel_bytes(channel), 1);
}

bool ClientBlock::waiting(Channel channel) const { return load_flag(channel_bytes(channel)); }

}  // namespace standin
