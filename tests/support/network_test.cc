/*
 * Tests port selection and socket creation against the real system. A port handed out by
 * quarn_get_port must be bindable, through can_bind, on the address that goes with its is_remote
 * value. A descriptor from quarn_socket must carry the close-on-exec flag, and a failed call must
 * log a line that starts with the local time.
 */
#include "support/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/error_numbers.h"

namespace {

// Binds a new socket to `port` on the given address; true if it worked.
bool can_bind(int port, in_addr_t host) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(host);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

TEST(Network, GetPortGivesABindablePort) {
  struct Case {
    bool is_remote;
    in_addr_t host;
  } cases[] = {{false, INADDR_LOOPBACK}, {true, INADDR_ANY}};
  for (const auto& c : cases) {
    int port = -1;
    ASSERT_EQ(quarn_get_port(c.is_remote, port), 0);
    EXPECT_GT(port, 0);
    EXPECT_LT(port, 65536);
    EXPECT_TRUE(can_bind(port, c.host)) << port;
  }
}

TEST(Network, SocketIsCloseOnExec) {
  int fd = -1;
  ASSERT_EQ(quarn_socket(fd, AF_INET), 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
}

TEST(Network, SocketFailureIsReportedWithTime) {
  int fd = 0;
  testing::internal::CaptureStderr();
  // No address family has the number -1, so socket creation fails on every run.
  EXPECT_EQ(quarn_socket(fd, -1), ERR_SOCKET);
  std::string err = testing::internal::GetCapturedStderr();
  // The local time comes first, as time_to_string writes it.
  int d, y, h, m, sec, used = 0;
  char mon[4];
  // sscanf doesn't count %n in its result, so 6 proves only the time fields. `used` leaves 0 only
  // if ": socket: " matched as well.
  ASSERT_EQ(sscanf(err.c_str(), "%2d-%3[A-Za-z]-%4d %2d:%2d:%2d: socket: %n", &d, mon, &y, &h, &m,
                   &sec, &used),
            6)
      << err;
  EXPECT_GT(used, 0) << err;
}

}  // namespace
