// links: gk_records
// The trickle hand-over record "vbox_trickle_sent.txt" left in the slot by
// an earlier run: any bytes, read; what reads is written back and reads
// again as the same name, digest and mark.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "fuzz/fuzz_files.h"
#include "records/trickle_hand_over.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_write_file("vbox_trickle_sent.txt", data, size);
  std::string name, digest;
  bool written = false;
  if (!read_trickle_hand_over(name, digest, written)) return 0;
  if (!write_trickle_hand_over(name, digest, written)) abort();
  std::string name2, digest2;
  bool written2 = !written;
  if (!read_trickle_hand_over(name2, digest2, written2)) abort();
  if (digest2 != digest || name2 != name || written2 != written) abort();
  remove_trickle_hand_over();
  return 0;
}
