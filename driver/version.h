// The program's version, as the start-up banner and --version show it.
#ifndef GK_DRIVER_VERSION_H
#define GK_DRIVER_VERSION_H

inline constexpr char kGuestkeeperVersion[] = "7.7.26180";

#endif  // GK_DRIVER_VERSION_H
