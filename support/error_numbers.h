// The library's error codes: 0 for success, a fixed set of negative codes,
// and the HTTP status numbers reported as they are. quarnerror() gives the
// short English text written into log lines.
#ifndef GK_SUPPORT_ERROR_NUMBERS_H
#define GK_SUPPORT_ERROR_NUMBERS_H

// Every code with its name and text, in one list so the constants and the
// texts can never drift apart. X(name, code, text).
#define GK_ERROR_CODES(X)                                                          \
  X(QUARN_SUCCESS, 0, "Success")                                                   \
  X(ERR_SELECT, -100, "select() failed")                                           \
  X(ERR_MALLOC, -101, "malloc() failed")                                           \
  X(ERR_READ, -102, "read() failed")                                               \
  X(ERR_WRITE, -103, "write() failed")                                             \
  X(ERR_FREAD, -104, "fread() failed")                                             \
  X(ERR_FWRITE, -105, "fwrite() failed")                                           \
  X(ERR_IO, -106, "system I/O error")                                              \
  X(ERR_CONNECT, -107, "connect() failed")                                         \
  X(ERR_FOPEN, -108, "fopen() failed")                                             \
  X(ERR_RENAME, -109, "rename() failed")                                           \
  X(ERR_UNLINK, -110, "unlink() failed")                                           \
  X(ERR_OPENDIR, -111, "opendir() failed")                                         \
  X(ERR_XML_PARSE, -112, "unexpected XML tag or syntax")                           \
  X(ERR_GETHOSTBYNAME, -113, "can't resolve hostname")                             \
  X(ERR_GIVEUP_DOWNLOAD, -114, "file download timed out")                          \
  X(ERR_GIVEUP_UPLOAD, -115, "file upload timed out")                              \
  X(ERR_NULL, -116, "unexpected null pointer")                                     \
  X(ERR_NEG, -117, "unexpected negative value")                                    \
  X(ERR_BUFFER_OVERFLOW, -118, "buffer overflow")                                  \
  X(ERR_MD5_FAILED, -119, "md5 checksum failed for file")                          \
  X(ERR_RSA_FAILED, -120, "RSA key check failed for file")                         \
  X(ERR_OPEN, -121, "open() failed")                                               \
  X(ERR_DUP2, -122, "dup() failed")                                                \
  X(ERR_NO_SIGNATURE, -123, "no signature")                                        \
  X(ERR_THREAD, -124, "thread failure")                                            \
  X(ERR_SIGNAL_CATCH, -125, "caught signal")                                       \
  X(ERR_BAD_FORMAT, -126, "bad file format")                                       \
  X(ERR_UPLOAD_TRANSIENT, -127, "transient upload error")                          \
  X(ERR_UPLOAD_PERMANENT, -128, "permanent upload error")                          \
  X(ERR_IDLE_PERIOD, -129, "user preferences say can't start work")                \
  X(ERR_ALREADY_ATTACHED, -130, "already attached to project")                     \
  X(ERR_FILE_TOO_BIG, -131, "file size too big")                                   \
  X(ERR_GETRUSAGE, -132, "getrusage() failed")                                     \
  X(ERR_BENCHMARK_FAILED, -133, "benchmark failed")                                \
  X(ERR_BAD_HEX_FORMAT, -134, "hex format key data bad")                           \
  X(ERR_GETADDRINFO, -135, "getaddrinfo() failed")                                 \
  X(ERR_DB_NOT_FOUND, -136, "no database rows found in lookup/enumerate")          \
  X(ERR_DB_NOT_UNIQUE, -137, "database lookup not unique")                         \
  X(ERR_DB_CANT_CONNECT, -138, "can't connect to database")                        \
  X(ERR_GETS, -139, "gets()/fgets() failedj")                                      \
  X(ERR_SCANF, -140, "scanf()/fscanf() failed")                                    \
  X(ERR_READDIR, -143, "readdir() failed")                                         \
  X(ERR_SHMGET, -144, "shmget() failed")                                           \
  X(ERR_SHMCTL, -145, "shmctl() failed")                                           \
  X(ERR_SHMAT, -146, "shmat() failed")                                             \
  X(ERR_FORK, -147, "fork() failed")                                               \
  X(ERR_EXEC, -148, "exec() failed")                                               \
  X(ERR_NOT_EXITED, -149, "process didn't exit")                                   \
  X(ERR_NOT_IMPLEMENTED, -150, "system call not implemented")                      \
  X(ERR_GETHOSTNAME, -151, "gethostname() failed")                                 \
  X(ERR_NETOPEN, -152, "netopen() failed")                                         \
  X(ERR_SOCKET, -153, "socket() failed")                                           \
  X(ERR_FCNTL, -154, "fcntl() failed")                                             \
  X(ERR_AUTHENTICATOR, -155, "authentication error")                               \
  X(ERR_SCHED_SHMEM, -156, "scheduler shared memory contents bad")                 \
  X(ERR_ASYNCSELECT, -157, "async select() failed")                                \
  X(ERR_BAD_RESULT_STATE, -158, "bad result state")                                \
  X(ERR_DB_CANT_INIT, -159, "can't init database")                                 \
  X(ERR_NOT_UNIQUE, -160, "state files have redundant entries")                    \
  X(ERR_NOT_FOUND, -161, "not found")                                              \
  X(ERR_NO_EXIT_STATUS, -162, "no exit status in scheduler request")               \
  X(ERR_FILE_MISSING, -163, "file missing")                                        \
  X(ERR_KILL, -164, "kill() or TerminateProcess() failed")                         \
  X(ERR_SEMGET, -165, "semget() failed")                                           \
  X(ERR_SEMCTL, -166, "semctl() failed")                                           \
  X(ERR_SEMOP, -167, "semop() failed")                                             \
  X(ERR_FTOK, -168, "ftok() failed")                                               \
  X(ERR_SOCKS_UNKNOWN_FAILURE, -169, "SOCKS: unknown error")                       \
  X(ERR_SOCKS_REQUEST_FAILED, -170, "SOCKS: request failed")                       \
  X(ERR_SOCKS_BAD_USER_PASS, -171, "SOCKS: bad user password")                     \
  X(ERR_SOCKS_UNKNOWN_SERVER_VERSION, -172, "SOCKS: unknown server version")       \
  X(ERR_SOCKS_UNSUPPORTED, -173, "SOCKS: unsupported")                             \
  X(ERR_SOCKS_CANT_REACH_HOST, -174, "SOCKS: can't reach host")                    \
  X(ERR_SOCKS_CONN_REFUSED, -175, "SOCKS: connection refused")                     \
  X(ERR_TIMER_INIT, -176, "timer init")                                            \
  X(ERR_INVALID_PARAM, -178, "invalid parameter")                                  \
  X(ERR_SIGNAL_OP, -179, "signal op")                                              \
  X(ERR_BIND, -180, "bind() failed")                                               \
  X(ERR_LISTEN, -181, "listen() failed")                                           \
  X(ERR_TIMEOUT, -182, "timeout")                                                  \
  X(ERR_PROJECT_DOWN, -183, "project down")                                        \
  X(ERR_HTTP_TRANSIENT, -184, "transient HTTP error")                              \
  X(ERR_RESULT_START, -185, "result start failed")                                 \
  X(ERR_RESULT_DOWNLOAD, -186, "result download failed")                           \
  X(ERR_RESULT_UPLOAD, -187, "result upload failed")                               \
  X(ERR_BAD_USER_NAME, -188, "bad username")                                       \
  X(ERR_INVALID_URL, -189, "invalid URL")                                          \
  X(ERR_MAJOR_VERSION, -190, "bad major version")                                  \
  X(ERR_NO_OPTION, -191, "no option")                                              \
  X(ERR_MKDIR, -192, "mkdir() failed")                                             \
  X(ERR_INVALID_EVENT, -193, "invalid event")                                      \
  X(ERR_ALREADY_RUNNING, -194, "already running")                                  \
  X(ERR_NO_APP_VERSION, -195, "no app version")                                    \
  X(ERR_WU_USER_RULE, -196, "user already did result for this workunit")           \
  X(ERR_ABORTED_VIA_GUI, -197, "result aborted via GUI")                           \
  X(ERR_INSUFFICIENT_RESOURCE, -198, "insufficient resources")                     \
  X(ERR_RETRY, -199, "retry")                                                      \
  X(ERR_WRONG_SIZE, -200, "wrong size")                                            \
  X(ERR_USER_PERMISSION, -201, "user permission")                                  \
  X(ERR_SHMEM_NAME, -202, "can't get shared mem segment name")                     \
  X(ERR_NO_NETWORK_CONNECTION, -203, "no available network connection")            \
  X(ERR_IN_PROGRESS, -204, "operation in progress")                                \
  X(ERR_BAD_EMAIL_ADDR, -205, "bad email address")                                 \
  X(ERR_BAD_PASSWD, -206, "bad password")                                          \
  X(ERR_NONUNIQUE_EMAIL, -207, "email already registered")                         \
  X(ERR_ACCT_CREATION_DISABLED, -208, "account creation disabled")                 \
  X(ERR_ATTACH_FAIL_INIT, -209, "Couldn't start master page download")             \
  X(ERR_ATTACH_FAIL_DOWNLOAD, -210, "Couldn't download master page")               \
  X(ERR_ATTACH_FAIL_PARSE, -211, "Couldn't parse master page")                     \
  X(ERR_ATTACH_FAIL_BAD_KEY, -212, "Invalid account key")                          \
  X(ERR_ATTACH_FAIL_FILE_WRITE, -213, "Couldn't write account file")               \
  X(ERR_ATTACH_FAIL_SERVER_ERROR, -214, "Couldn't attach because of server error") \
  X(ERR_SIGNING_KEY, -215, "signing key failure")                                  \
  X(ERR_FFLUSH, -216, "fflush() failed")                                           \
  X(ERR_FSYNC, -217, "fsync() failed")                                             \
  X(ERR_TRUNCATE, -218, "truncate() failed")                                       \
  X(ERR_WRONG_URL, -219, "wrong URL")                                              \
  X(ERR_DUP_NAME, -220, "coprocs with duplicate names detected")                   \
  X(ERR_GETGRNAM, -222, "getgrnam() failed")                                       \
  X(ERR_CHOWN, -223, "chown() failed")                                             \
  X(ERR_HTTP_PERMANENT, -224, "permanent HTTP error")                              \
  X(ERR_BAD_FILENAME, -225, "file name is empty or has '..'")                      \
  X(ERR_TOO_MANY_EXITS, -226, "application exited too many times")                 \
  X(ERR_RMDIR, -227, "rmdir() failed")                                             \
  X(ERR_SYMLINK, -229, "symlink() failed")                                         \
  X(ERR_DB_CONN_LOST, -230, "DB connection lost during enumeration")               \
  X(ERR_CRYPTO, -231, "encryption error")                                          \
  X(ERR_ABORTED_ON_EXIT, -232, "job was aborted on client exit")                   \
  X(ERR_PROC_PARSE, -235, "a /proc entry was not parsed correctly")                \
  X(ERR_STATFS, -236, "statfs() failed")                                           \
  X(ERR_PIPE, -237, "pipe() failed")                                               \
  X(ERR_NEED_HTTPS, -238, "HTTPS needed")                                          \
  X(ERR_CHMOD, -239, "chmod() failed")                                             \
  X(ERR_STAT, -240, "stat() failed")                                               \
  X(HTTP_STATUS_NOT_FOUND, 404, "HTTP file not found")                             \
  X(HTTP_STATUS_PROXY_AUTH_REQ, 407, "HTTP proxy authentication failure")          \
  X(HTTP_STATUS_RANGE_REQUEST_ERROR, 416, "HTTP range request error")              \
  X(HTTP_STATUS_EXPECTATION_FAILED, 417, "HTTP expectation failed")                \
  X(HTTP_STATUS_INTERNAL_SERVER_ERROR, 500, "HTTP internal server error")          \
  X(HTTP_STATUS_NOT_IMPLEMENTED, 501, "HTTP not implemented")                      \
  X(HTTP_STATUS_BAD_GATEWAY, 502, "HTTP bad gateway")                              \
  X(HTTP_STATUS_SERVICE_UNAVAILABLE, 503, "HTTP service unavailable")              \
  X(HTTP_STATUS_GATEWAY_TIMEOUT, 504, "HTTP gateway timeout")

// Turns a table row into a typed constant and ignores the text, which only quarnerror uses. A
// constexpr at namespace scope has internal linkage, so several source files can include this
// header without clashing definitions at link time, and the names can serve as case labels. The
// helper macro is undefined right after its single use, so it does not leak into files that
// include the header.
#define GK_DECLARE_ERROR_CODE(name, code, text) constexpr int name = code;
// Expands to one definition per row: X(ERR_NULL, -116, ...) becomes "constexpr int ERR_NULL =
// -116;". A new code therefore needs just one new row, with a name and a number not used by
// another row. Numbers skipped in the table, such as -141 and -177, have no constant, and
// quarnerror gives "Error -141" for the first. Own codes are negative and HTTP statuses positive,
// so one int result can carry either kind without a collision, and a plain nonzero test detects
// failure; a status without a row, such as 403, reads "Error 403".
GK_ERROR_CODES(GK_DECLARE_ERROR_CODE)
#undef GK_DECLARE_ERROR_CODE

// The text for `code`. Codes outside the table give "Error %d", formatted
// into a static buffer that the next such call overwrites (not thread-safe
// for those codes; use the text at once). Never returns null.
const char* quarnerror(int code);

#endif  // GK_SUPPORT_ERROR_NUMBERS_H
