// Socket helpers.
#ifndef GK_SUPPORT_NETWORK_H
#define GK_SUPPORT_NETWORK_H

// Creates a stream socket of `protocol_family` into `fd` with close-on-exec.
// 0; ERR_SOCKET if it cannot be created (a "<time>: socket" line is printed
// through perror); ERR_FCNTL if close-on-exec cannot be set (the socket then
// stays open in `fd`, the caller closes it).
int quarn_socket(int& fd, int protocol_family);

// A TCP port that is free at this moment on 127.0.0.1 (or on every
// interface when `is_remote`), chosen by the system. 0 with `port` set; an
// error of quarn_socket; ERR_BIND; or the positive errno when the bound
// address cannot be read back. `port` is unchanged on failure. The socket is
// closed before returning. Thread-safe.
int quarn_get_port(bool is_remote, int& port);

#endif  // GK_SUPPORT_NETWORK_H
