/*
 * Finds an IPv4 address of this machine as dotted text: first the first up, non-loopback IPv4
 * interface from getifaddrs, otherwise by resolving the host name, where the last IPv4 address
 * listed wins.
 */
#include "engine/platform/local_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "engine/core/log.h"

bool local_ip_pick_interface(const ifaddrs* list, char* out, size_t cap) {
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
    std::snprintf(out, cap, "%s", text);
    return true;
  }
  return false;
}

bool http_client_get_local_ip(char* out, size_t cap) {
  if (!out || cap == 0) return false;
  // out is emptied first so every false return leaves an empty string.
  out[0] = '\0';
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) == 0) {
    const bool found = local_ip_pick_interface(interfaces, out, cap);
    freeifaddrs(interfaces);
    if (found) return true;
  }
  char host[255] = {};
  // The buffer is zeroed and one byte held back, so a truncated name still ends in a terminator.
  if (gethostname(host, sizeof host - 1) != 0) {
    log_errorf("Engine", "Failed to retrieve IP Address: socket error.");
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) {
    log_errorf("Engine", "Failed to retrieve IP Address: gethostbyname failed.");
    return false;
  }
  // Each address replaces the one before, so the list's last one is kept.
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || !a->ai_addr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) std::snprintf(out, cap, "%s", text);
  }
  freeaddrinfo(list);
  // Returns true also when no entry converted; out is then still empty.
  return true;
}
