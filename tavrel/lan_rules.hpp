#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

// Platform decisions of the site-network path. The rules of every platform compile everywhere
// so that each can be checked on any build host; the platform file picks its own.
namespace quorvia::tavrel {

// macOS: wired and wireless LAN ports are en0, en1, ...
bool darwinSiteInterfaceName(std::string_view name);
// Linux: eth<N>, the predictable wired names (enp3s0, eno1, ens33, enx<MAC>, ...) and the
// wireless wl... names.
bool linuxSiteInterfaceName(std::string_view name);

// A socket option as set with setsockopt and an int value.
struct SocketOption {
  int level = 0;
  int name = 0;
  int value = 0;
};

// macOS binds a socket to one interface with IP_BOUND_IF (level IPPROTO_IP, option 25), whose
// value is the interface index.
inline constexpr int kDarwinBoundIfOption = 25;
SocketOption darwinBoundInterfaceOption(unsigned interfaceIndex);

// Hooks that the platform file (lan_linux.cpp, lan_darwin.cpp) defines.
bool siteInterfaceName(const std::string& name);
// Binds the socket to the named interface before it connects.
Error bindToInterface(int fd, const std::string& name, unsigned interfaceIndex);

}  // namespace quorvia::tavrel
