// links: gk_floppy
// The host's end of the floppy mailbox reading an image that the guest wrote:
// any bytes, of any size, in the file.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "floppy/floppyio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // In the working directory, which the fuzz script makes a fresh temporary one.
  static const std::string path = "fuzz_floppy.img";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  {
    FloppyIONS::FloppyIO fio(path.c_str(), FloppyIONS::F_NOCREATE);
    std::string text;
    fio.receive(&text);
    fio.send(text);
  }
  {
    FloppyIONS::FloppyIO guest(path.c_str(), FloppyIONS::F_NOCREATE | FloppyIONS::F_GUEST_SIDE);
    std::string text;
    guest.receive(&text);
  }
  return 0;
}
