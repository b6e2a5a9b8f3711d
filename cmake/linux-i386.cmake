# Builds for 32-bit x86 on a 64-bit Linux host (needs g++-multilib), so that
# code where long and pointers are 32 bits, as on the 32-bit macOS host, is
# compiled and run here too:
#   cmake -S . -B build-i386 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i386.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
# Floating point in SSE registers, as on the macOS host (whose 32-bit ABI
# requires SSE3), not in the x87 unit: x87 keeps 80-bit intermediates, so a
# time compared with itself once stored could differ.
set(CMAKE_C_FLAGS_INIT "-m32 -msse3 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse3 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
# Look for 32-bit libraries only; the host's 64-bit ones (Google Benchmark,
# OpenSSL, GoogleTest) cannot be linked.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# clang with GNU libstdc++ calls libatomic for 8-byte atomics (std::atomic<double>)
# on 32-bit x86 rather than inlining them; gcc needs nothing from it.
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT -latomic)
