// Included by targets whose reader logs a line for most inputs: asks
// libFuzzer to discard the program's standard error (-close_fd_mask=2). The
// fuzzer's own messages and the sanitizers' reports go to a copy of the
// original standard error, so crashes are still reported in full. Define
// only in one translation unit per target.
#ifndef GK_FUZZ_QUIET_LOG_H
#define GK_FUZZ_QUIET_LOG_H

#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char quiet[] = "-close_fd_mask=2";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, quiet);  // before the inputs; a later flag wins
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

#endif  // GK_FUZZ_QUIET_LOG_H
