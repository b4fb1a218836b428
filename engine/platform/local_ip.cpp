#include "engine/platform/local_ip.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "engine/core/log.h"

bool http_client_get_local_ip(char* out, size_t cap) {
  if (!out || cap == 0) return false;
  out[0] = '\0';
  char host[255] = {};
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
  return true;
}
