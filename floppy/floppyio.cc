// The floppy-image mailbox (see floppyio.h for the layout and the protocol).
#include "floppy/floppyio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "support/env.h"
#include "support/foreign_file.h"
#include "support/util.h"
#include "support/wait.h"

namespace FloppyIONS {

namespace {

const int kImageSize = 28672;
const int kAreaSize = 14335;
const int kHostToGuestArea = 0;
const int kGuestToHostArea = kAreaSize;
const int kHostToGuestSync = 2 * kAreaSize;      // 28670
const int kGuestToHostSync = 2 * kAreaSize + 1;  // 28671
const double kPollSeconds = 0.25;

}  // namespace

FloppyIOException __FloppyIOExceptionSingleton;

// ---- FloppyIOException ----

FloppyIOException::FloppyIOException() { init(0, ""); }

FloppyIOException::FloppyIOException(int code, std::string msg) { init(code, msg); }

FloppyIOException::~FloppyIOException() noexcept {}

FloppyIOException& FloppyIOException::set(int code, std::string msg) {
  init(code, msg);
  return *this;
}

void FloppyIOException::init(int code, std::string msg) {
  error_code = code;
  message = msg;
  what_text = message + ". Error code = " + std::to_string(code);
}

const char* FloppyIOException::what() const noexcept { return what_text.c_str(); }

// ---- FloppyIO ----

FloppyIO::FloppyIO(const char* filename, int flags, int timeout_seconds)
    : input_offset(0),
      input_size(0),
      output_offset(0),
      output_size(0),
      input_sync_offset(0),
      output_sync_offset(0),
      sync_mode(false),
      sync_timeout(timeout_seconds),
      error_code(0),
      use_exceptions((flags & F_THROW) != 0),
      image(new std::fstream()),
      image_size(0) {
  // With F_THROW a failure below leaves the constructor by an exception, and
  // the destructor of a half-built object does not run: free the stream here.
  try {
    open_image(filename, flags);
  } catch (...) {
    delete image;
    image = nullptr;
    throw;
  }
}

void FloppyIO::open_image(const char* filename, int flags) {
  const std::ios_base::openmode rw = std::ios_base::in | std::ios_base::out | std::ios_base::binary;
  bool keep_contents = (flags & F_KEEP_CONTENTS) != 0;

  // Whatever stands at the name must be a regular file (links followed): a
  // FIFO or a device there would hold every read and write of the mailbox.
  int fd = -1;
  off_t size = 0;
  FOREIGN_FOUND found = open_regular_at(AT_FDCWD, filename, 0, 0, fd, size);
  if (fd >= 0) close(fd);
  if (found != FOREIGN_REGULAR && found != FOREIGN_ABSENT) {
    log_foreign_refusal(filename, found, 0);
    setError(FLOPPY_ERR_CREATE, "Error while opening floppy I/O file: not a regular file!");
    return;
  }

  // The stream is set to throw only once it is open: a failed open must reach
  // the fallback below and be reported as this channel's own error.
  if (flags & F_NOCREATE) {
    image->open(filename, rw);
    if (!image->is_open()) {
      image->clear();
      image->open(filename, rw | std::ios_base::trunc);
      if (!image->is_open()) {
        setError(FLOPPY_ERR_CREATE,
                 "Error while creating floppy I/O file, because it wasn't found even though "
                 "F_NOCREATE was specified!");
        return;
      }
      keep_contents = false;  // a new file: zero it
    }
  } else {
    image->open(filename, rw | std::ios_base::trunc);
    if (!image->is_open()) {
      setError(FLOPPY_ERR_CREATE, "Error while creating floppy I/O file!");
      return;
    }
  }
  if (use_exceptions) image->exceptions(std::ios_base::badbit | std::ios_base::failbit);

  image_size = kImageSize;
  input_size = kAreaSize;
  output_size = kAreaSize;
  if (flags & F_GUEST_SIDE) {
    input_offset = kHostToGuestArea;
    output_offset = kGuestToHostArea;
    input_sync_offset = kHostToGuestSync;
    output_sync_offset = kGuestToHostSync;
  } else {
    input_offset = kGuestToHostArea;
    output_offset = kHostToGuestArea;
    input_sync_offset = kGuestToHostSync;
    output_sync_offset = kHostToGuestSync;
  }
  sync_mode = (flags & F_SYNC) != 0;

  if (!keep_contents) reset();
}

FloppyIO::~FloppyIO() {
  // The destructor must not throw, whatever the stream's exception mask.
  try {
    image->exceptions(std::ios_base::goodbit);
    image->close();
  } catch (...) {
  }
  delete image;
}

bool FloppyIO::ready() { return error_code == 0 && image->good(); }

void FloppyIO::reset() {
  if (!ready()) {
    setError(FLOPPY_ERR_NOT_READY, "Stream is not ready!");
    return;
  }
  std::vector<char> zeros(image_size, 0);
  image->seekp(0, std::ios_base::beg);
  image->write(zeros.data(), image_size);
}

int FloppyIO::send(std::string data) {
  std::vector<char> buffer(output_size, 0);
  if (!ready()) return setError(FLOPPY_ERR_NOT_READY, "Stream is not ready!");

  size_t count = data.size();
  if (count > static_cast<size_t>(output_size - 1)) count = output_size - 1;
  memcpy(buffer.data(), data.data(), count);

  const char* no_good = "I/O Stream reported no-good state while sending!";
  if (!image->good()) return setError(FLOPPY_ERR_IO, no_good);
  image->seekp(output_offset, std::ios_base::beg);
  image->write(buffer.data(), output_size);
  if (!image->good()) return setError(FLOPPY_ERR_IO, no_good);

  const char raised = 1;
  image->seekp(output_sync_offset, std::ios_base::beg);
  image->write(&raised, 1);
  image->flush();
  // Only a flushed control byte tells the peer anything: a failure here is a
  // failed send, not a success.
  if (!image->good()) return setError(FLOPPY_ERR_IO, no_good);

  if (sync_mode) {
    int r = waitForSync(output_sync_offset, 0, sync_timeout);
    if (r < 0) return r;
  }
  return static_cast<int>(count);
}

int FloppyIO::receive(std::string* out) {
  std::vector<char> buffer(input_size, 0);
  if (!ready()) return setError(FLOPPY_ERR_NOT_READY, "Stream is not ready!");

  if (sync_mode) {
    int r = waitForSync(input_sync_offset, 1, sync_timeout);
    if (r < 0) return r;
  }

  const char* no_good = "I/O Stream reported no-good state while receiving!";
  if (!image->good()) return setError(FLOPPY_ERR_IO, no_good);
  image->seekg(input_offset, std::ios_base::beg);
  image->read(buffer.data(), input_size);
  // A short read (an image cut by someone else) must not pass for a message.
  if (!image->good()) return setError(FLOPPY_ERR_IO, no_good);

  const char taken = 0;
  image->seekp(input_sync_offset, std::ios_base::beg);
  image->write(&taken, 1);
  image->flush();
  if (!image->good()) return setError(FLOPPY_ERR_IO, no_good);

  size_t len = strnlen(buffer.data(), buffer.size());
  out->assign(buffer.data(), len);
  return static_cast<int>(len);
}

std::string FloppyIO::receive() {
  receive(&last_received);
  return last_received;
}

int FloppyIO::waitForSync(int control_offset, char state, int wait_seconds) {
  double deadline = steady_time() + wait_seconds;
  for (;;) {
    if (wait_seconds != 0 && steady_time() > deadline) {
      return setError(FLOPPY_ERR_TIMEOUT, "Timed-out while waiting for sync!");
    }
    if (!image->good()) {
      return setError(FLOPPY_ERR_IO, "I/O Stream reported no-good state while waiting for sync!");
    }
    // Seeking drops the stream's read buffer, so every poll reads the file anew.
    char byte = 0;
    image->seekg(control_offset, std::ios_base::beg);
    image->read(&byte, 1);
    if (image->good() && byte == state) return 0;
    if (!image->good()) continue;  // reported at the top of the loop
    if (pause_for(kPollSeconds) == WaitEnd::kStopped) {
      return setError(FLOPPY_ERR_STOPPED, "Stopped while waiting for sync: the job is to stop!");
    }
  }
}

void FloppyIO::clear() {
  error_code = 0;
  error_text.clear();
  image->clear();
}

int FloppyIO::setError(int code, std::string message) {
  error_code = code;
  if (error_text.empty()) {
    error_text = message;
  } else {
    error_text = message + " (" + error_text + ")";
  }
  if (use_exceptions) {
    __FloppyIOExceptionSingleton.set(code, message);
    throw FloppyIOException(__FloppyIOExceptionSingleton);
  }
  return code;
}

}  // namespace FloppyIONS
