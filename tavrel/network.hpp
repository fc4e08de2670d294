#pragma once

#include <string>

namespace quorvia::tavrel {

// One candidate site network; two are equal when all three fields are equal as text.
struct Network {
  std::string Interface;  // interface name
  std::string CIDR;       // canonical network, host bits zero, e.g. 192.168.1.0/24
  std::string Address;    // this computer's own IPv4 address on it
  friend bool operator==(const Network&, const Network&) = default;
};

}  // namespace quorvia::tavrel
