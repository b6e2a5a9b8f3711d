// The job checker's look at a job file's text as XML: where each element
// opens and closes, by line and column, so that the checker can say where
// the file's structure breaks and what the program's reader then makes of
// it (the reader itself keeps no element stack and says nothing of the
// kind). One pass over the text, linear in its length; findings go to the
// sink as they are met. Main thread only.
#ifndef GK_INSPECT_JOB_SCAN_H
#define GK_INSPECT_JOB_SCAN_H

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class JOB_SCAN_SINK {
 public:
  virtual ~JOB_SCAN_SINK() {}
  virtual void scan_finding(int line, int column, bool error, const std::string& text) = 0;
};

// What the scan learnt that the checker needs while it watches the reader.
struct JOB_SCAN_RESULT {
  int root_line = 0;           // the line of <vbox_job>; 0 when none was found
  bool root_reported = false;  // a finding says why the root is not read
  bool end_reported = false;   // a finding says where the document breaks off
  // Elements (start line, name) whose value the reader fails to read for a
  // reason a scan finding gives already.
  std::set<std::pair<int, std::string>> explained;
  // Line ranges [first, last] that the reader reads out of place, as a
  // finding says already: what an element swallowed by the one before it
  // holds.
  std::vector<std::pair<int, int>> swallowed;
  // The text of each boolean and number element, by (start line, name).
  std::map<std::pair<int, std::string>, std::string> values;

  bool in_swallowed(int line) const;
};

// Scans `text` (the whole job file; the reader stops at a NUL byte and so
// does the scan) and reports to `sink`.
void scan_job_text(const std::string& text, JOB_SCAN_SINK& sink, JOB_SCAN_RESULT& result);

// The name among `known` that `name` most likely means: one a few letters
// away (case ignored), or the one name that `name` begins or ends with at
// an underscore ("memory_size" for "memory_size_mb"); empty when none.
std::string nearest_name(const std::string& name, const std::vector<std::string>& known);

#endif  // GK_INSPECT_JOB_SCAN_H
