/*
 * Turns events into text lines stamped with the seconds since a settable start, and sends each to
 * a file, to standard output or to both. Both event() forms end in write_line(), which flushes at
 * once.
 */
#include "tools/standin_client/record.h"

#include "support/env.h"

std::string escape_record_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Read as unsigned, so that bytes of 128 and above, as in UTF-8 text, pass through unchanged. As
  // negative chars they would test below 32 and be escaped.
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 32 || c == 127) {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    } else {
      out += (char)c;
    }
  }
  return out;
}

// Until set_start() is called, times count from construction.
EventRecord::EventRecord() : file_(nullptr), to_stdout_(false), start_(steady_time()) {}

EventRecord::~EventRecord() {
  if (file_) fclose(file_);
}

bool EventRecord::open(const char* path, bool to_stdout) {
  to_stdout_ = to_stdout;
  if (!path) return true;
  file_ = fopen(path, "a");
  return file_ != nullptr;
}

void EventRecord::set_start(double t) { start_ = t; }

void EventRecord::event(const char* name) {
  char head[64];
  snprintf(head, sizeof(head), "%.3f ", steady_time() - start_);
  write_line(std::string(head) + name);
}

void EventRecord::event(const char* name, const std::string& text) {
  char head[64];
  snprintf(head, sizeof(head), "%.3f ", steady_time() - start_);
  write_line(std::string(head) + name + " " + escape_record_text(text));
}

void EventRecord::write_line(const std::string& line) {
  if (file_) {
    fprintf(file_, "%s\n", line.c_str());
    fflush(file_);
  }
  if (to_stdout_) {
    fprintf(stdout, "%s\n", line.c_str());
    fflush(stdout);
  }
}
