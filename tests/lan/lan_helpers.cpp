#include "tests/lan/lan_helpers.hpp"

#include <sys/socket.h>

extern "C" int __real_socket(int domain, int type, int protocol);

// The program is linked with --wrap=socket so that tests can prove that a refused destination
// never reaches socket creation.
extern "C" int __wrap_socket(int domain, int type, int protocol) {
  quorvia::lantest::socketsCreated.fetch_add(1);
  return __real_socket(domain, type, protocol);
}

namespace quorvia::lantest {

std::atomic<int> socketsCreated{0};

void link(const testsupport::Netns& a, const std::string& aName, const testsupport::Netns& b,
          const std::string& bName) {
  a.ip("link add " + aName + " type veth peer name " + bName + " netns " + b.name());
  a.ip("link set " + aName + " up");
  b.ip("link set " + bName + " up");
}

std::vector<std::byte> bytes(const std::string& text) {
  std::vector<std::byte> out;
  for (char c : text) out.push_back(static_cast<std::byte>(c));
  return out;
}

}  // namespace quorvia::lantest

namespace quorvia::tavrel {
void PrintTo(const Network& n, std::ostream* os) {
  *os << "{" << n.Interface << " " << n.CIDR << " " << n.Address << "}";
}
}  // namespace quorvia::tavrel
