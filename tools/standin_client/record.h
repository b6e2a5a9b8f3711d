// The stand-in client's event record: one line per event, "<t> <event>" or
// "<t> <event> <text>", with the text escaped so that it stays on one line.
#ifndef GK_TOOLS_STANDIN_CLIENT_RECORD_H
#define GK_TOOLS_STANDIN_CLIENT_RECORD_H

#include <stdio.h>

#include <string>

// `text` with line feeds as "\n", backslashes as "\\" and other control
// characters as "\xHH".
std::string escape_record_text(const std::string& text);

class EventRecord {
 public:
  EventRecord();
  ~EventRecord();
  EventRecord(const EventRecord&) = delete;
  EventRecord& operator=(const EventRecord&) = delete;

  // Appends to `path` (may be null: no file) and/or standard output. False
  // when the file cannot be opened.
  bool open(const char* path, bool to_stdout);
  // Times are measured from this moment (seconds, dtime()).
  void set_start(double t);
  // Writes one event line now and flushes it.
  void event(const char* name);
  void event(const char* name, const std::string& text);

 private:
  void write_line(const std::string& line);
  FILE* file_;
  bool to_stdout_;
  double start_;
};

#endif  // GK_TOOLS_STANDIN_CLIENT_RECORD_H
