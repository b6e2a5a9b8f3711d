// The client's side of the shared block, written from the block's published
// layout rather than from the program's own channel code, so that a fault in
// the program's hand-over shows against it: 8192 bytes, eight one-way
// channels of 1024 bytes; byte 0 of a channel is the message-present flag,
// bytes 1 to 1023 the NUL-terminated text (at most 1022 characters).
//
// The sender writes the text completely, then sets the flag (release); the
// receiver reads the flag (acquire), copies the text out completely, then
// clears the flag. Each channel has one writer and one reader.
#ifndef GK_TOOLS_STANDIN_CLIENT_CLIENT_BLOCK_H
#define GK_TOOLS_STANDIN_CLIENT_CLIENT_BLOCK_H

#include <stddef.h>

#include <string>

namespace standin {

const size_t kChannelSize = 1024;
const size_t kChannelCount = 8;
const size_t kBlockSize = kChannelSize * kChannelCount;
const size_t kChannelTextMax = kChannelSize - 2;

// The channels by their index in the block (1 and 2 are not used).
enum class Channel : size_t {
  kProcessControl = 0,  // client to program
  kGraphics = 3,        // program to client
  kHeartbeat = 4,       // client to program
  kStatus = 5,          // program to client
  kTrickleUp = 6,       // program to client
  kTrickleDown = 7,     // client to program
};

class ClientBlock {
 public:
  ClientBlock() = default;
  ~ClientBlock();
  ClientBlock(const ClientBlock&) = delete;
  ClientBlock& operator=(const ClientBlock&) = delete;

  // Makes `path` a block of 8192 zero bytes (unless `keep_existing` and it
  // exists already) and maps it shared. False when the file cannot be written
  // or mapped, or is shorter than a block.
  bool create(const std::string& path, bool keep_existing);
  // Maps an existing block file without changing it (for tests).
  bool attach(const std::string& path);

  // Takes the waiting message into `text` and empties the channel: true.
  // False, `text` untouched, when none is waiting.
  bool take(Channel channel, std::string& text);
  // Places `text` (cut to 1022 characters) when the channel is empty: true.
  // False, nothing written, while the previous message is still waiting.
  bool put(Channel channel, const std::string& text);
  // Places `text` whatever the channel holds, replacing a waiting message.
  void put_overwrite(Channel channel, const std::string& text);
  // Whether a message is waiting on `channel`.
  bool waiting(Channel channel) const;

 private:
  bool map(const std::string& path);
  unsigned char* channel_bytes(Channel channel) const;
  void write_text(Channel channel, const std::string& text);

  unsigned char* base_ = nullptr;
  size_t size_ = 0;
};

}  // namespace standin

#endif  // GK_TOOLS_STANDIN_CLIENT_CLIENT_BLOCK_H
