// What the platform files give the code they share (platform_posix.cc);
// nothing outside the platform layer includes this.
#ifndef GK_SUPPORT_PLATFORM_INTERNAL_H
#define GK_SUPPORT_PLATFORM_INTERNAL_H

struct stat;

namespace platform {

// A file's modification time in nanoseconds since the epoch, from where
// this system's stat keeps it.
long long modified_ns_of(const struct stat& sb);

// Whether the handle of a process watch (a pidfd or a kqueue) reports the
// process's end. Never blocks.
bool process_handle_signalled(int fd);

}  // namespace platform

#endif  // GK_SUPPORT_PLATFORM_INTERNAL_H
