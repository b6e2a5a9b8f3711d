// The floppy-image mailbox between the host and the guest: a plain file of
// 28,672 bytes attached to the VM as a floppy disk. Each side owns one data
// area that it writes and one control byte that it raises after writing; the
// other side reads the area and lowers the byte again. The channel moves one
// NUL-terminated text per direction and knows nothing of its content.
//
// Layout (no header):
//   0      .. 14334  host-to-guest area (NUL-padded)
//   14335  .. 28669  guest-to-host area (NUL-padded)
//   28670            host-to-guest control byte (1 = waiting, 0 = taken)
//   28671            guest-to-host control byte
//
// One thread uses a channel. Errors are recorded (error_code, error_text) and
// returned as negative codes; with F_THROW they are also thrown as
// FloppyIOException. Once an error is recorded the channel is not ready and
// every reset, send and receive fails with FLOPPY_ERR_NOT_READY until clear().
#ifndef GK_FLOPPY_FLOPPYIO_H
#define GK_FLOPPY_FLOPPYIO_H

#include <exception>
#include <fstream>
#include <string>

namespace FloppyIONS {

// Constructor flags.
enum {
  F_KEEP_CONTENTS = 1,  // do not zero the image at construction
  F_NOCREATE = 2,       // open an existing image, keeping its contents
  F_SYNC = 4,           // send and receive wait for the peer's control byte
  F_THROW = 8,          // errors throw FloppyIOException; the stream throws on failure
  F_GUEST_SIDE = 16     // the guest's end: areas and control bytes swapped
};

// Error codes.
enum {
  FLOPPY_ERR_IO = -1,
  FLOPPY_ERR_TIMEOUT = -2,
  FLOPPY_ERR_CREATE = -3,
  FLOPPY_ERR_NOT_READY = -4,
  FLOPPY_ERR_STOPPED = -5  // the job is to stop (support/wait.h)
};

class FloppyIOException : public std::exception {
 public:
  int error_code;
  std::string message;
  std::string what_text;  // message + ". Error code = " + code in decimal

  FloppyIOException();
  FloppyIOException(int code, std::string message);
  virtual ~FloppyIOException() noexcept;
  // Fills the three fields; returns *this.
  FloppyIOException& set(int code, std::string message);
  void init(int code, std::string message);
  virtual const char* what() const noexcept;
};

// The exception last raised by a channel; a copy of it is what is thrown.
extern FloppyIOException __FloppyIOExceptionSingleton;

class FloppyIO {
 public:
  int input_offset;  // the area this side reads
  int input_size;
  int output_offset;  // the area this side writes
  int output_size;
  int input_sync_offset;   // control byte of the incoming direction
  int output_sync_offset;  // control byte of the outgoing direction
  bool sync_mode;          // wait for the peer in send and receive
  int sync_timeout;        // seconds to wait for a control byte; 0: no limit
  int error_code;          // 0, or the code of the last error
  std::string error_text;  // newest error first, older ones in parentheses
  bool use_exceptions;
  std::fstream* image;  // the open image, owned
  int image_size;
  std::string last_received;  // what receive() last received, for its failures

  // Opens or creates the image at `filename` per `flags`. Errors do not fail
  // construction unless F_THROW is set; check ready(). `timeout_seconds` is
  // the synchronized-mode wait limit (sync_timeout).
  FloppyIO(const char* filename, int flags = 0, int timeout_seconds = 5);
  virtual ~FloppyIO();
  FloppyIO(const FloppyIO&) = delete;
  FloppyIO& operator=(const FloppyIO&) = delete;

  // No error recorded and the stream in the good state.
  bool ready();
  // Writes at most 14,334 bytes of `data` into this side's area (the rest of
  // the area NUL-filled) and raises the outgoing control byte; in synchronized
  // mode then waits until the peer lowers it. Returns the count written or a
  // negative error code (after a time-out the message stays written).
  int send(std::string data);
  // In synchronized mode waits for the incoming control byte; reads the
  // incoming area, lowers the control byte and stores the text up to the first
  // NUL in `*out`. Returns its length or a negative error code (`*out` is then
  // unchanged).
  int receive(std::string* out);
  // The received text; on failure the text of this channel's previous
  // successful receive(), or empty.
  std::string receive();
  // Polls the byte at `control_offset` every 0.25 s until it reads `state`
  // (0) or `wait_seconds` (0: no limit) have passed (FLOPPY_ERR_TIMEOUT); a
  // quit, an abort or a lost client ends the wait (FLOPPY_ERR_STOPPED).
  int waitForSync(int control_offset, char state, int wait_seconds);
  // Zeroes the whole image.
  void reset();
  // Forgets the error: code 0, empty text, stream state cleared.
  void clear();
  // Records an error and returns `code`, or throws with F_THROW.
  int setError(int code, std::string message);

 private:
  void open_image(const char* filename, int flags);  // the constructor's work
};

}  // namespace FloppyIONS

#endif  // GK_FLOPPY_FLOPPYIO_H
