// Linux: the site interfaces are the wired and wireless LAN ports and bridges built on them.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tavrel/ethernet.hpp"
#include "tavrel/lan_rules.hpp"

namespace quorvia::tavrel {

bool siteInterfaceName(const std::string& name) {
  return linuxSiteInterfaceName(name);
}

Error bindToInterface(int fd, const std::string& name, unsigned /*interfaceIndex*/) {
  // Linux identifies the device by name, so the index goes unused.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                   static_cast<socklen_t>(name.size())) != 0) {
    return Error(std::strerror(errno));
  }
  return {};
}

bool physicalLANBridge(const std::string& name) {
  namespace fs = std::filesystem;
  // The name becomes one path component below; a slash or dot name would lead to another
  // directory.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return false;
  }
  const fs::path dev = fs::path("/sys/class/net") / name;
  std::error_code ec;
  // The kernel gives a bridge a "bridge" directory and lists its ports under "brif".
  if (!fs::exists(dev / "bridge", ec)) return false;
  for (fs::directory_iterator it(dev / "brif", ec), end; !ec && it != end; it.increment(ec)) {
    // One site port is enough: br0 with eth0 and tap3 qualifies, with tap3 alone it does not. An
    // unreadable directory counts as no match.
    if (linuxSiteInterfaceName(it->path().filename().string())) return true;
  }
  return false;
}

}  // namespace quorvia::tavrel
