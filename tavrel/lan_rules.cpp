#include "tavrel/lan_rules.hpp"

#include <netinet/in.h>

#include <regex>

namespace quorvia::tavrel {

bool darwinSiteInterfaceName(std::string_view name) {
  static const std::regex re("^en[0-9]+$");
  return std::regex_match(name.begin(), name.end(), re);
}

bool linuxSiteInterfaceName(std::string_view name) {
  // The second "en" form follows the kernel-independent naming scheme: a type letter (onboard,
  // slot, PCI, MAC, ...) and its location digits or MAC address.
  static const std::regex re("^(eth[0-9]+|en[0-9]+|en[abcdiopsvxP][0-9a-zA-Z]+|wl[0-9a-zA-Z]+)$");
  return std::regex_match(name.begin(), name.end(), re);
}

SocketOption darwinBoundInterfaceOption(unsigned interfaceIndex) {
  return SocketOption{IPPROTO_IP, kDarwinBoundIfOption, static_cast<int>(interfaceIndex)};
}

}  // namespace quorvia::tavrel
