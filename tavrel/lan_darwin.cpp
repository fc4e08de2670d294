// macOS: the site interfaces are en0, en1, ...; sockets are tied to one with IP_BOUND_IF.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "tavrel/lan_rules.hpp"

namespace quorvia::tavrel {

// The option number is kept in lan_rules.hpp so that it is tested on every platform; here the
// SDK's own constant confirms it.
#ifdef IP_BOUND_IF
static_assert(IP_BOUND_IF == kDarwinBoundIfOption);
#endif

bool siteInterfaceName(const std::string& name) {
  return darwinSiteInterfaceName(name);
}

Error bindToInterface(int fd, const std::string& /*name*/, unsigned interfaceIndex) {
  SocketOption opt = darwinBoundInterfaceOption(interfaceIndex);
  if (::setsockopt(fd, opt.level, opt.name, &opt.value, sizeof opt.value) != 0) {
    return Error(std::strerror(errno));
  }
  return {};
}

}  // namespace quorvia::tavrel
