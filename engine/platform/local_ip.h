// The machine's own IPv4 address as the HTTP client reports it: the host
// name resolved through the system resolver, the last address of its list.
// POSIX sockets stand in for the Windows Sockets start-up, which is a no-op
// here.
#pragma once
#include <cstddef>

// Writes the dotted address into `out` (at most cap - 1 characters and a NUL).
// False, with an error line on "Engine", when the host name or its address
// cannot be found.
bool http_client_get_local_ip(char* out, size_t cap);
