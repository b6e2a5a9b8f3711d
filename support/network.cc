/*
 * Creates close-on-exec stream sockets and finds a free TCP port by binding one to port 0 and
 * reading back the number the system picked.
 */
#include "support/network.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/error_numbers.h"
#include "support/str_util.h"
#include "support/util.h"

int quarn_socket(int& fd, int protocol_family) {
  fd = socket(protocol_family, SOCK_STREAM, 0);
  if (fd < 0) {
    char prefix[128];
    snprintf(prefix, sizeof(prefix), "%s: socket", time_to_string(dtime()));
    perror(prefix);
    return ERR_SOCKET;
  }
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return ERR_FCNTL;
  return 0;
}

int quarn_get_port(bool is_remote, int& port) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(0);
  addr.sin_addr.s_addr = htonl(is_remote ? INADDR_ANY : INADDR_LOOPBACK);

  int fd = -1;
  int retval = quarn_socket(fd, AF_INET);
  if (retval) {
    // After ERR_FCNTL the descriptor is still open and must be closed here; after ERR_SOCKET it is
    // negative.
    if (fd >= 0) close(fd);
    return retval;
  }
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) < 0) {
    close(fd);
    return ERR_BIND;
  }
  socklen_t addrlen = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &addrlen) < 0) {
    // Saved first because close() may overwrite errno.
    int e = errno;
    close(fd);
    return e;
  }
  port = ntohs(addr.sin_port);
  close(fd);
  return 0;
}
