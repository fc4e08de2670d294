#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/conn.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "tavrel/ethernet.hpp"
#include "tavrel/manager_profile.hpp"
#include "tavrel/network.hpp"

// The one site network the relay may reach: finding it, approving it for a binding, and dialling
// hosts inside it from the site interface.
namespace quorvia::tavrel {

inline constexpr const char* kPreferredGoneText =
    "Das ausgewählte Standortnetz ist nicht mehr angeschlossen";
inline constexpr const char* kChooseNetworkText =
    "Bitte einmal das Standortnetz auswählen; keine Geräte oder Ports einzeln freigeben";
inline constexpr const char* kLANMismatchText =
    "Standortnetz und tatsächlich angeschlossenes LAN stimmen nicht überein";
inline constexpr const char* kNotYetApprovedText = "Standortnetz wird noch verbunden";
inline constexpr const char* kDestinationRefusedText =
    "Ziel liegt nicht im tatsächlich angeschlossenen Kundennetz";

inline constexpr std::chrono::seconds kConnectTimeout{3};

// A device that vanishes without a reset (unplugged, powered off) is noticed by TCP keepalive on
// its site connection: the first probe after 30 s of silence, then one every 10 s, and the
// connection fails after 3 unanswered probes. So a dead device's stream ends, and frees its
// slot, about a minute after the device went, instead of when the relay gives up.
inline constexpr std::chrono::seconds kKeepAliveIdle{30};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 3;

// The time limits of a site connection: the fixed ones above unless the caller passes others.
struct SiteTiming {
  Clock::duration connect = kConnectTimeout;
  std::chrono::seconds keepAliveIdle = kKeepAliveIdle;
  std::chrono::seconds keepAliveInterval = kKeepAliveInterval;
};

// Decides whether an interface is a bridge of the physical LAN.
using BridgeRule = std::function<bool(const std::string&)>;

// The current candidate networks, enumerated afresh; empty (never absent) when none qualifies.
// Besides the site interfaces by name, the bridges that `isBridge` accepts qualify.
std::vector<Network> Networks(const BridgeRule& isBridge = physicalLANBridge);

// Picks the network to report. `preferred` is empty or Interface + "|" + CIDR.
Result<Network> DetectNetwork(const std::optional<Profile>& profile, std::string_view preferred);

using ConnPtr = std::unique_ptr<Conn>;

// A validated binding whose site network is attached. Made only by ApproveLAN; never changed.
class Approval {
  struct Key {};

 public:
  Approval(Key, tavrel::Profile p, tavrel::Network n)
      : Profile(std::move(p)), Network(std::move(n)) {}

  const tavrel::Profile Profile;
  const tavrel::Network Network;

  // Connects to host:port inside the approved network from its interface; "tcp" gives a TCP
  // connection, "udp" a connected UDP socket.
  asio::awaitable<Result<ConnPtr>> DialNetwork(Context ctx, std::string host, std::int64_t port,
                                               std::string protocol, SiteTiming timing = {}) const;

  friend Result<std::shared_ptr<const Approval>> ApproveLAN(const std::string& interfaceName,
                                                            const std::string& cidr,
                                                            const tavrel::Profile& profile);
};

using ApprovalPtr = std::shared_ptr<const Approval>;

// Approves the named network for the binding if it is attached and "lan_cidr" names it exactly.
Result<ApprovalPtr> ApproveLAN(const std::string& interfaceName, const std::string& cidr,
                               const Profile& profile);

// As Approval::DialNetwork, for the controller's current approval, which may be absent.
asio::awaitable<Result<ConnPtr>> DialNetwork(ApprovalPtr approval, Context ctx, std::string host,
                                             std::int64_t port, std::string protocol,
                                             SiteTiming timing = {});

// An IP prefix: an address and a prefix length.
struct Prefix {
  asio::ip::address address;
  int bits = 0;
};

// Parses "address/bits" strictly (no leading zeros in bits, bits within the family's width).
std::optional<Prefix> parsePrefix(std::string_view text);

// True when `address` is the broadcast address of `prefix`, or when either is not IPv4.
bool broadcast(const Prefix& prefix, const asio::ip::address& address);

// Connects from the given site network; kind is "tcp4" or "udp4", destination "a.b.c.d:port".
asio::awaitable<Result<ConnPtr>> dialLAN(Context ctx, Network network, std::string destination,
                                         std::string kind, SiteTiming timing = {});

}  // namespace quorvia::tavrel
