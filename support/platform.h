// The thin layer over what differs between the host platforms (macOS, the
// program's home, and Linux, where it is built and tested). Each platform has
// one implementation file, chosen by the build; nothing else in the code base
// tests the operating system's name.
#ifndef GK_SUPPORT_PLATFORM_H
#define GK_SUPPORT_PLATFORM_H

namespace platform {

// Makes the data written to the open descriptor durable: F_FULLFSYNC where the
// system has it (plain fsync there only reaches the drive's cache), fsync
// elsewhere. Returns 0 on success, -1 with errno set on failure.
int sync_fd(int fd);

}  // namespace platform

#endif  // GK_SUPPORT_PLATFORM_H
