/*
 * Finds the private IPv4 networks attached to this machine and opens TCP or UDP connections to
 * hosts inside one of them. Networks enumerates the candidates; DetectNetwork chooses one to
 * report, and ApproveLAN turns a match with the profile into an immutable Approval. A dial through
 * that Approval first passes allowedDestination, which enumerates the interfaces again, and then
 * dialLAN, which ties a socket to the interface and connects within a time limit. No list of
 * networks is cached, so an unplugged network is refused at the next dial.
 */
#include "tavrel/lan.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "internal/base/socket_conn.hpp"
#include "internal/base/unique_fd.hpp"
#include "tavrel/ethernet.hpp"
#include "tavrel/lan_rules.hpp"

namespace quorvia::tavrel {

namespace {

using AddressV4 = asio::ip::address_v4;

// Length of a contiguous netmask, or nullopt when the mask has holes.
std::optional<int> maskBits(std::uint32_t mask) {
  // Counts the leading ones and shifts them out; a one left over means a hole. 0xffffff00 gives 24
  // with nothing left, while 0xff00ff00 gives 8 and leaves 0x00ff0000.
  int bits = std::countl_one(mask);
  if (bits < 32 && (mask << bits) != 0) return std::nullopt;
  return bits;
}

std::uint32_t hostMask(int bits) {
  // Ones in the host part: 24 bits give 0x000000ff. 32 is handled apart because shifting a 32-bit
  // value by its full width is undefined.
  return bits >= 32 ? 0u : 0xffffffffu >> bits;
}

std::uint32_t hostOrder(const sockaddr* sa) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
}

bool eligible(const ifaddrs& ifa, const BridgeRule& isBridge) {
  if ((ifa.ifa_flags & IFF_UP) == 0 || (ifa.ifa_flags & IFF_LOOPBACK) != 0) return false;
  std::string name = ifa.ifa_name;
  return siteInterfaceName(name) || (isBridge && isBridge(name));
}

// The entry for one interface address, or nullopt when the address does not qualify.
std::optional<Network> candidate(const ifaddrs& ifa) {
  if (ifa.ifa_addr == nullptr || ifa.ifa_netmask == nullptr) return std::nullopt;
  if (ifa.ifa_addr->sa_family != AF_INET) return std::nullopt;
  auto bits = maskBits(hostOrder(ifa.ifa_netmask));
  // A /31 or /32 has no host address between its network and broadcast addresses; a /30 still has
  // two.
  if (!bits || *bits > 30) return std::nullopt;
  AddressV4 address(hostOrder(ifa.ifa_addr));
  if (!isPrivateIPv4(address.to_string())) return std::nullopt;
  AddressV4 net(address.to_uint() & ~hostMask(*bits));
  return Network{ifa.ifa_name, net.to_string() + "/" + std::to_string(*bits), address.to_string()};
}

// The local address the system would use towards the public internet. A connected UDP socket
// only selects a route; nothing is sent.
std::optional<std::string> defaultRouteAddress() {
  // Marked close-on-exec separately: macOS has no SOCK_CLOEXEC.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  if (fd.get() < 0) return std::nullopt;
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(443);
  to.sin_addr.s_addr = htonl(0x01010101);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return std::nullopt;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Connecting made the system choose a source address; this reads it back.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  return AddressV4(ntohl(local.sin_addr.s_addr)).to_string();
}

bool attached(const Network& n) {
  for (const auto& current : Networks()) {
    if (current == n) return true;
  }
  return false;
}

std::optional<asio::ip::address> parseAddress(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports bad text without throwing. IPv6 passes here, so callers that
  // need IPv4 must check before to_v4, which throws on the other family.
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

bool contains(const Prefix& p, const AddressV4& host) {
  std::uint32_t mask = ~hostMask(p.bits);
  return (p.address.to_v4().to_uint() & mask) == (host.to_uint() & mask);
}

bool allowedDestination(const Network& n, const std::string& host, std::int64_t port,
                        const std::string& protocol) {
  // Checked on each dial, since an approval outlives the moment it was made and the network may
  // have gone since.
  if (!attached(n)) return false;
  auto prefix = parsePrefix(n.CIDR);
  auto address = parseAddress(host);
  if (!prefix || !address) return false;
  if (!prefix->address.is_v4() || !address->is_v4()) return false;
  auto v4 = address->to_v4();
  if (!isPrivateIPv4(v4.to_string())) return false;
  if (!contains(*prefix, v4)) return false;
  AddressV4 net(prefix->address.to_v4().to_uint() & ~hostMask(prefix->bits));
  if (v4 == net || broadcast(*prefix, *address)) return false;
  // The port is still 64 bits wide here, so 65616 is refused instead of wrapping to 80 in a
  // narrower type.
  if (port < 1 || port > 65535) return false;
  return protocol == "tcp" || protocol == "udp";
}

struct Destination {
  AddressV4 address;
  unsigned short port = 0;
};

std::optional<Destination> splitDestination(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = parseAddress(text.substr(0, colon));
  unsigned short port = 0;
  auto digits = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // An empty port or one above 65535 sets ec, and trailing characters leave end short of the text.
  // Port 0 is accepted here; allowedDestination is what excludes it.
  if (!address || !address->is_v4() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return Destination{address->to_v4(), port};
}

Error systemError(int err) {
  return Error(std::strerror(err));
}

// Opens a socket of the protocol, binds it to the interface, then to the local address.
template <class Socket>
Error prepare(Socket& sock, const Network& network, unsigned index) {
  using Endpoint = typename Socket::endpoint_type;
  boost::system::error_code ec;
  sock.open(Socket::protocol_type::v4(), ec);
  if (ec) return Error(ec.message());
  // Binding the address alone would fix only the source address; this also keeps the traffic on
  // the site interface when the routing table prefers another.
  if (auto e = bindToInterface(sock.native_handle(), network.Interface, index)) return e;
  if (auto local = parseAddress(network.Address)) {
    // Port 0 lets the system pick a free local port.
    sock.bind(Endpoint(*local, 0), ec);
    if (ec) return Error(ec.message());
  }
  return {};
}

// Keepalive with the short timings above; the system's defaults would wait two hours.
Error keepAlive(asio::ip::tcp::socket& sock, const SiteTiming& timing) {
  // Raises zero or negative times to one second, as the socket options need a positive value.
  auto seconds = [](std::chrono::seconds d) { return std::max(1, static_cast<int>(d.count())); };
#ifdef __APPLE__
  const int idleOption = TCP_KEEPALIVE;
#else
  const int idleOption = TCP_KEEPIDLE;
#endif
  struct Option {
    int level, name, value;
  };
  const Option options[] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                            {IPPROTO_TCP, idleOption, seconds(timing.keepAliveIdle)},
                            {IPPROTO_TCP, TCP_KEEPINTVL, seconds(timing.keepAliveInterval)},
                            {IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes}};
  for (const Option& o : options) {
    if (::setsockopt(sock.native_handle(), o.level, o.name, &o.value, sizeof o.value) != 0) {
      return systemError(errno);
    }
  }
  return {};
}

template <class Socket>
asio::awaitable<Error> connect(Socket& sock, const Context& ctx, const Destination& to,
                               Clock::duration limit) {
  auto limited = ctx.withTimeout(limit);
  CancelOn cancel(limited);
  typename Socket::endpoint_type ep(to.address, to.port);
  auto [ec] = co_await sock.async_connect(ep, cancel.bind(asio::as_tuple(asio::use_awaitable)));
  if (!ec) co_return Error{};
  // The caller's context is tested before the derived one, so that its cancellation is reported as
  // such and not as a timeout of this connect.
  if (ctx.done()) co_return ctx.err();
  if (limited.done()) co_return errTimeout;
  co_return Error(ec.message());
}

}  // namespace

std::vector<Network> Networks(const BridgeRule& isBridge) {
  std::vector<Network> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // Frees the list on every way out, including an exception while entries are copied.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if (!eligible(*ifa, isBridge)) continue;
    // An interface with several qualifying addresses yields one entry for each.
    if (auto n = candidate(*ifa)) out.push_back(std::move(*n));
  }
  return out;
}

Result<Network> DetectNetwork(const std::optional<Profile>& profile, std::string_view preferred) {
  auto nets = Networks();
  if (!preferred.empty()) {
    for (const auto& n : nets) {
      if (n.Interface + "|" + n.CIDR == preferred) return n;
    }
    // An explicit choice that is no longer attached fails; falling through could silently report
    // another network.
    return Error(kPreferredGoneText);
  }
  // A sole candidate is reported even if the profile names a different LAN; ApproveLAN makes that
  // comparison.
  if (nets.size() == 1) return nets.front();
  if (profile && profile->Policy.LAN) {
    const Network* match = nullptr;
    std::size_t count = 0;
    for (const auto& n : nets) {
      if (n.CIDR == *profile->Policy.LAN) {
        match = &n;
        ++count;
      }
    }
    if (count == 1) return *match;
  }
  // When the default route leaves through an interface that is not a candidate, such as a VPN, no
  // address matches and the user is asked to choose.
  if (auto local = defaultRouteAddress()) {
    for (const auto& n : nets) {
      if (n.Address == *local) return n;
    }
  }
  return Error(kChooseNetworkText);
}

Result<ApprovalPtr> ApproveLAN(const std::string& interfaceName, const std::string& cidr,
                               const Profile& profile) {
  if (!profile.Policy.LAN || *profile.Policy.LAN != cidr) return Error(kLANMismatchText);
  for (const auto& n : Networks()) {
    if (n.Interface == interfaceName && n.CIDR == cidr) {
      // The constructor is public for make_shared, but its Key type is private and named only by
      // this friend.
      return ApprovalPtr(std::make_shared<const Approval>(Approval::Key{}, profile, n));
    }
  }
  return Error(kLANMismatchText);
}

asio::awaitable<Result<ConnPtr>> Approval::DialNetwork(Context ctx, std::string host,
                                                       std::int64_t port, std::string protocol,
                                                       SiteTiming timing) const {
  if (!allowedDestination(Network, host, port, protocol)) {
    co_return Error(kDestinationRefusedText);
  }
  // The address is written out again from its parsed form, and the "4" suffix below gives dialLAN
  // the kind it expects, "tcp4" or "udp4".
  auto destination = parseAddress(host)->to_string() + ":" + std::to_string(port);
  co_return co_await dialLAN(std::move(ctx), Network, std::move(destination), protocol + "4",
                             timing);
}

asio::awaitable<Result<ConnPtr>> DialNetwork(ApprovalPtr approval, Context ctx, std::string host,
                                             std::int64_t port, std::string protocol,
                                             SiteTiming timing) {
  if (!approval) co_return Error(kNotYetApprovedText);
  // The approval parameter lives in this coroutine's frame and keeps the object alive while its
  // member coroutine is suspended.
  co_return co_await approval->DialNetwork(std::move(ctx), std::move(host), port,
                                           std::move(protocol), timing);
}

std::optional<Prefix> parsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parseAddress(text.substr(0, slash));
  auto digits = text.substr(slash + 1);
  // Refuses "/024" but accepts "/0". Host bits in the address are kept, so users of the prefix
  // mask them themselves.
  if (!address || digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  int bits = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (bits < 0 || bits > (address->is_v4() ? 32 : 128)) return std::nullopt;
  return Prefix{*address, bits};
}

bool broadcast(const Prefix& prefix, const asio::ip::address& address) {
  // Answering true for other families makes allowedDestination refuse them.
  if (!prefix.address.is_v4() || !address.is_v4()) return true;
  std::uint32_t host = hostMask(prefix.bits);
  std::uint32_t net = prefix.address.to_v4().to_uint() & ~host;
  return address.to_v4().to_uint() == (net | host);
}

asio::awaitable<Result<ConnPtr>> dialLAN(Context ctx, Network network, std::string destination,
                                         std::string kind, SiteTiming timing) {
  // Cleared so that an error left by an earlier call is not taken for the cause of a failed
  // lookup.
  errno = 0;
  unsigned index = ::if_nametoindex(network.Interface.c_str());
  // Not every system sets errno here; a missing interface is what the failure means.
  if (index == 0) co_return systemError(errno != 0 ? errno : ENXIO);
  // Only the form of the destination is checked here; whether it lies inside the network is
  // decided by allowedDestination before Approval::DialNetwork calls this.
  auto to = splitDestination(destination);
  if (!to) co_return Error("invalid destination address " + destination);
  if (kind != "tcp4" && kind != "udp4") co_return Error("unknown network " + kind);
  if (ctx.done()) co_return ctx.err();
  const auto& ex = ctx.executor();
  if (kind == "tcp4") {
    asio::ip::tcp::socket sock(ex);
    if (auto e = prepare(sock, network, index)) co_return e;
    // Set before connecting, so the connection has keepalive from its start. Any early return
    // destroys the local socket, which closes it.
    if (auto e = keepAlive(sock, timing)) co_return e;
    if (auto e = co_await connect(sock, ctx, *to, timing.connect)) co_return e;
    co_return ConnPtr(std::make_unique<TcpConn>(std::move(sock)));
  }
  asio::ip::udp::socket sock(ex);
  if (auto e = prepare(sock, network, index)) co_return e;
  // Connecting UDP only fixes the peer address, so success does not show that the device is there.
  if (auto e = co_await connect(sock, ctx, *to, timing.connect)) co_return e;
  co_return ConnPtr(std::make_unique<UdpConn>(std::move(sock)));
}

}  // namespace quorvia::tavrel
