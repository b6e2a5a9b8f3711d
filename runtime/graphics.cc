// "graphics_status.xml" and the memory-mapped files shared with a graphics
// program.
#include "runtime/graphics.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/filenames.h"
#include "runtime/quarn_api.h"
#include "runtime/runtime_state.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/foreign_file.h"
#include "support/util.h"
#include "support/xml_parser.h"

namespace {

// Creating and attaching both build the path here, so the same name and slot lead to the same
// file. A null name counts as empty: with slot 0 it gives "quarn__0".
void graphics_shmem_name(const char* name, char* path, int len) {
  int slot = 0;
  {
    MUTEX_GUARD guard(quarn_rt::state.aid_lock);
    slot = quarn_rt::state.aid.slot;
  }
  snprintf(path, len, "quarn_%s_%d", name ? name : "", slot);
}

// The flags inside "<quarn_status>", up to its end tag, into `status`.
void parse_status_fields(XML_PARSER& xp, QUARN_STATUS& status) {
  // The table holds references to the caller's atomics, so a parsed flag lands directly in
  // `status`. Elements not listed here are passed over.
  struct FIELD {
    const char* name;
    std::atomic<int>& value;
  };
  const FIELD fields[] = {{"no_heartbeat", status.no_heartbeat},
                          {"suspended", status.suspended},
                          {"quit_request", status.quit_request},
                          {"abort_request", status.abort_request},
                          {"network_suspended", status.network_suspended}};
  while (!xp.next_token()) {
    if (xp.token_equals("/quarn_status")) return;
    for (const FIELD& field : fields) {
      int v = 0;
      if (xp.parse_int(field.name, v)) {
        field.value = v;
        break;
      }
    }
  }
}

}  // namespace

int quarn_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done) {
  FILE* f = open_regular_for_writing(kGraphicsStatusFile, false);
  if (!f) return ERR_FOPEN;
  MIOFILE mf;
  mf.init_file(f);
  // The flags are loaded one after another, so a change made meanwhile can show in some and not in
  // others. Non-finite numbers are replaced because %f would print them as "nan" or "inf".
  mf.printf(
      "<graphics_status>\n"
      "    <updated_time>%f</updated_time>\n"
      "    <cpu_time>%f</cpu_time>\n"
      "    <elapsed_time>%f</elapsed_time>\n"
      "    <fraction_done>%f</fraction_done>\n"
      "    <quarn_status>\n"
      "        <no_heartbeat>%d</no_heartbeat>\n"
      "        <suspended>%d</suspended>\n"
      "        <quit_request>%d</quit_request>\n"
      "        <abort_request>%d</abort_request>\n"
      "        <network_suspended>%d</network_suspended>\n"
      "    </quarn_status>\n"
      "</graphics_status>\n",
      dtime(), quarn_finite_or_zero(cpu_time), quarn_finite_or_zero(elapsed_time),
      quarn_finite_or_zero(fraction_done), quarn_status.no_heartbeat.load(),
      quarn_status.suspended.load(), quarn_status.quit_request.load(),
      quarn_status.abort_request.load(), quarn_status.network_suspended.load());
  fclose(f);
  return 0;
}

int quarn_parse_graphics_status(double* updated_time, double* cpu_time, double* elapsed_time,
                                double* fraction_done, QUARN_STATUS* status) {
  // Opened before the outputs are reset: when this fails, the caller's previous values stay as
  // they were.
  FILE* f = open_foreign_stream(kGraphicsStatusFile, kSmallRecordCap);
  if (!f) return ERR_FOPEN;
  *updated_time = *cpu_time = *elapsed_time = *fraction_done = 0;
  *status = QUARN_STATUS();
  MIOFILE mf;
  mf.init_file(f);
  XML_PARSER xp(&mf);
  if (!xp.parse_start("graphics_status")) {
    fclose(f);
    return ERR_XML_PARSE;
  }
  // Elements may come in any order, and a repeated one overwrites the earlier value. Only the
  // closing tag leads to success, so a file cut short is reported as an error.
  while (!xp.next_token()) {
    if (xp.token_equals("/graphics_status")) {
      fclose(f);
      return 0;
    }
    if (xp.parse_double("updated_time", *updated_time)) continue;
    if (xp.parse_double("cpu_time", *cpu_time)) continue;
    if (xp.parse_double("elapsed_time", *elapsed_time)) continue;
    if (xp.parse_double("fraction_done", *fraction_done)) continue;
    if (xp.token_equals("quarn_status")) parse_status_fields(xp, *status);
  }
  fclose(f);
  return ERR_XML_PARSE;
}

void* quarn_graphics_make_shmem(const char* name, int size) {
  if (size <= 0) return nullptr;
  char path[1024];
  graphics_shmem_name(name, path, sizeof(path));
  // Never blocking (a read-write open of a FIFO does not wait; O_NONBLOCK
  // keeps a device from it) and only a regular file is mapped.
  int fd = open(path, O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0660);
  if (fd < 0) return nullptr;
  struct stat sb;
  if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    close(fd);
    return nullptr;
  }
  if (sb.st_size < size) {
    // One zero byte at the last position extends the file to `size`.
    char zero = 0;
    if (lseek(fd, static_cast<off_t>(size) - 1, SEEK_SET) < 0 || write(fd, &zero, 1) != 1) {
      close(fd);
      return nullptr;
    }
  }
  void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  fchmod(fd, 0660);
  close(fd);
  return p == MAP_FAILED ? nullptr : p;
}

void* quarn_graphics_get_shmem(const char* name) {
  char path[1024];
  graphics_shmem_name(name, path, sizeof(path));
  void* p = nullptr;
  // A nonzero result means the attach failed, which the caller sees as null.
  if (attach_shmem_mmap(path, &p)) return nullptr;
  return p;
}
