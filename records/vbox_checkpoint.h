// What the driver remembers across restarts of the process: elapsed and CPU
// time at the last checkpoint and the two published host ports, kept in
// "vbox_checkpoint.xml" in the slot directory (the working directory).
// Writing it also writes, once, "vbox_webapi.xml" and
// "vbox_remote_desktop.xml", which publish the ports. One thread at a time.
#ifndef GK_RECORDS_VBOX_CHECKPOINT_H
#define GK_RECORDS_VBOX_CHECKPOINT_H

// The largest times a record can hold: ten years of elapsed time (no job
// runs near that long), and the CPU time of 1024 processors busy for all of
// it. A time read beyond them, a negative one or one that is not a number
// was not written by this program.
const double kMaxRecordedElapsedTime = 10 * 365 * 86400.0;  // 315,360,000 s
const double kMaxRecordedCpuTime = 1024 * kMaxRecordedElapsedTime;

struct VBOX_CHECKPOINT {
  double elapsed_time;      // seconds
  double cpu_time;          // seconds
  int webapi_port;          // 0: none
  int remote_desktop_port;  // 0: none

  VBOX_CHECKPOINT() { clear(); }
  void clear();  // all four 0
  // Reads "vbox_checkpoint.xml": 0; ERR_FOPEN when it is missing or cannot
  // be opened; ERR_XML_PARSE when it is not a checkpoint document or ends
  // early (values read before stay). Unknown elements are logged, skipped.
  // A time the program cannot have written (negative, not finite, beyond
  // its kMaxRecorded... bound) is refused with one log line: it keeps the
  // value the record held before (0 in a fresh record, so the job goes on
  // as from a fresh start).
  int parse();
  // Replaces "vbox_checkpoint.xml" with the record (written to a temporary
  // file in the same directory, synced, then renamed over it, so the file is
  // always the old record or the new one) and writes each port file that
  // does not exist yet. 0; ERR_WRITE when the checkpoint file could not be
  // replaced (the previous one stays): the checkpoint is then not made and
  // must not be reported. A port file that cannot be written is skipped.
  int write();
  // Stores the two times, then write(); write()'s result. When the record
  // could not be written the two times stay those of the file.
  int update(double elapsed_time, double cpu_time);

 private:
  // Puts back the times before the read for each time read that the
  // program cannot have written, with one log line.
  void refuse_unwritable_times(double good_elapsed, double good_cpu);
};

#endif  // GK_RECORDS_VBOX_CHECKPOINT_H
