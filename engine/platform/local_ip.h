// The machine's own IPv4 address as the HTTP client reports it: the first
// network interface that is up, is not the loopback and has an IPv4 address;
// without one, the host name resolved through the system resolver (the last
// address of its list). On Linux the host name usually resolves to the
// loopback, so the interfaces come first.
#pragma once
#include <cstddef>

struct ifaddrs;

// Writes the dotted address into `out` (at most cap - 1 characters and a NUL).
// False, with an error line on "Engine", when neither way finds an address.
bool http_client_get_local_ip(char* out, size_t cap);

// The first entry of an interface list that is up, not the loopback and IPv4,
// written as above; false when the list has none.
bool local_ip_pick_interface(const ifaddrs* list, char* out, size_t cap);
