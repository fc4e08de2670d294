#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/management_double.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/relay_double.hpp"
#include "tests/support/running.hpp"
#include "tests/support/test_ca.hpp"

// The built program in a small world of network namespaces that the test makes:
//
//   cloud  wan1 10.77.0.1/30  -- veth --  wan0 10.77.0.2/30  site  eth0 192.168.77.2/24
//          relay double on 10.77.0.1:9441                          |  veth
//                                                      lan0 192.168.77.10/24  device
//
// The program runs in the site namespace, where /etc/hosts (bind-mounted by `ip netns exec`)
// names the relay for both pool hosts and the management double listens on 127.0.0.1. Its
// uplink wan0 does not count as a site interface, so eth0 is the one site network.
namespace quorvia::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline constexpr const char* kSiteAddress = "192.168.77.2";
inline constexpr const char* kSiteCIDR = "192.168.77.0/24";
inline constexpr const char* kDeviceAddress = "192.168.77.10";
inline constexpr const char* kRelayAddress = "10.77.0.1";
inline constexpr std::uint16_t kPool01Port = 9441;

// Polls pred every 20 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& pred, milliseconds limit);

// A TCP or UDP socket of a namespace, closed with the object; blocking calls take a limit.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  bool connectTo(const std::string& address, std::uint16_t port);
  bool bindTo(const std::string& address, std::uint16_t port);
  bool sendAll(const std::string& bytes);
  // Waits for a connection on a listening socket.
  Socket accept(milliseconds limit, std::string* peer = nullptr);
  // Appends what arrives to `into` until pred(into) holds, the peer ends its side, or the limit
  // passes; true when pred held.
  bool readUntil(std::string& into, const std::function<bool(const std::string&)>& pred,
                 milliseconds limit);
  // Reads until the peer ends its side; false when the limit passes first.
  bool readToEnd(std::string& into, milliseconds limit);
  // One datagram and its sender ("address:port"), or nothing when the limit passes.
  std::optional<std::string> receiveFrom(std::string& from, milliseconds limit);
  bool sendTo(const std::string& payload, const std::string& address, std::uint16_t port);
  bool shutdownWrite();

 private:
  int fd_ = -1;
};

// What a process has open, read from /proc as root may.
// Descriptors open now.
std::size_t openDescriptors(pid_t pid);
// The soft and hard limit on open descriptors, as /proc/PID/limits states them ("256 256").
std::string descriptorLimits(pid_t pid);
// The process's TCP sockets (IPv4 and IPv6) by state, as seen in its network namespace.
struct TcpSockets {
  int listening = 0;
  int established = 0;
};
TcpSockets tcpSockets(pid_t pid);

// An HTTP/1.1 answer read to the end of the connection.
struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string raw;
  std::string header(const std::string& name) const;
};
Reply parseReply(const std::string& raw);

// The namespaces, the doubles and the program; everything goes on every way out.
class World {
 public:
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Empty when the world stands; otherwise what failed.
  const std::string& problem() const { return problem_; }

  const testsupport::Netns& site() const { return *site_; }
  const testsupport::Netns& device() const { return *device_; }
  testing::ManagementDouble& management() { return *management_; }
  testing::RelayDouble& relay() { return *relay_; }

  // Starts the program in the site namespace with its own data folder and the management
  // double as its management origin; `extra` follows (for example "-headless").
  void start(const std::vector<std::string>& extra = {});
  // The same, with the environment completed by `adjust` once standard error's pipe exists.
  void start(const std::vector<std::string>& extra, const testing::Running::Adjust& adjust);
  // From here on, runs the program as the device service runs it: as an unprivileged user
  // (nobody) without any capability, not even in the bounding set, and with no_new_privs. The
  // data folder becomes that user's; the authority's certificate file stays readable.
  void runUnprivileged();
  // From here on, starts the program with these limits on open descriptors.
  void limitDescriptors(unsigned soft, unsigned hard);
  // Runs the program the same way to its end (killed after `limit`).
  testing::Outcome runOnce(const std::vector<std::string>& extra, milliseconds limit);
  testing::Running& program() { return *program_; }
  // SIGTERM, then an orderly end within `limit`; the outcome, or nothing when it did not end.
  std::optional<testing::Outcome> stop(milliseconds limit);

  // The installation identifier the program sent to the management double (empty before).
  std::string installation() const;

  // A management status with a binding for this installation. `lan` is the "lan_cidr" value
  // as JSON text ("null" for none).
  std::string readyStatus(std::int64_t version, const std::string& lan) const;

  // Sends `request` to 127.0.0.1:port inside the site namespace and reads to the end.
  Reply http(std::uint16_t port, const std::string& request, milliseconds limit = 10s) const;
  // A connected TCP socket to 127.0.0.1:port inside the site namespace.
  Socket loopback(std::uint16_t port) const;
  // A socket of the device namespace bound to the device address.
  Socket deviceSocket(int type, std::uint16_t port) const;

 private:
  std::vector<std::string> command(const std::vector<std::string>& extra) const;
  testing::Environment environment() const;

  std::string problem_;
  testing::TestCA ca_;
  testing::TempDir tmp_;
  std::optional<testsupport::Netns> site_, device_, cloud_;
  std::unique_ptr<testing::ManagementDouble> management_;
  std::unique_ptr<testing::RelayDouble> relay_;
  std::unique_ptr<testing::Running> program_;
  std::vector<std::string> runAs_;   // put before the program, e.g. setpriv and its options
  std::vector<std::string> limits_;  // before runAs_: prlimit and its options
};

}  // namespace quorvia::e2e
