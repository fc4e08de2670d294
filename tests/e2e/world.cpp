/*
 * Builds a small network for end-to-end tests and runs the program inside it. Three network
 * namespaces are joined by veth pairs with the site in the middle: the device on one side, and on
 * the other the cloud, which holds the relay double. The management double runs in the site's own
 * namespace. Constructing World sets all this up in order and stops at the first failure, leaving
 * the reason in problem_, so a test checks that before anything else. After that, tests set
 * answers on the doubles, start the program, and look at it through Socket, the HTTP helper and
 * /proc.
 */
#include "tests/e2e/world.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/json/parse.hpp>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "quorvia/build_settings.hpp"

namespace quorvia::e2e {

namespace {

// The path comes from the build, so the tests run the binary that was built along with them.
const std::string kProgram = QUORVIA_CONNECT_PROGRAM;
const std::string kInstance(32, 'a');
const std::string kSite(32, 'b');
// 2100-01-01, so that bindings stay valid for the test's lifetime.
constexpr std::int64_t kValidUntil = 4102444800;

// Never negative, because poll takes a negative timeout as "wait for ever". Less than one whole
// millisecond counts as 0.
milliseconds left(Clock::time_point deadline) {
  auto d = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return d.count() < 0 ? milliseconds(0) : d;
}

// Takes dotted IPv4 text only, as inet_pton resolves no names. The port is given in host order and
// stored in network order.
std::optional<sockaddr_in> endpoint(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return std::nullopt;
  return a;
}

// The socket API takes the generic address type.
const sockaddr* generic(const sockaddr_in& a) {
  return reinterpret_cast<const sockaddr*>(&a);
}

std::string describe(const sockaddr_in& a) {
  std::array<char, INET_ADDRSTRLEN> text{};
  ::inet_ntop(AF_INET, &a.sin_addr, text.data(), text.size());
  return std::string(text.data()) + ":" + std::to_string(ntohs(a.sin_port));
}

// Waits until fd is readable (or has an error) within the limit.
bool readable(int fd, milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

std::string ipProgram() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "ip";
}

}  // namespace

// pred runs before the clock is looked at, so it is tried at least once even with a limit of 0.
// The call can overrun the limit by one sleep of 20 ms plus the time pred takes.
bool eventually(const std::function<bool()>& pred, milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// ---- Socket ----

Socket::~Socket() {
  // A negative fd_ means that the object owns nothing, as after a failed accept or a move.
  if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this check a self-assignment would close the descriptor and then lose it.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // The source gives up ownership here; otherwise both destructors would close the same number,
    // which by then might belong to another file.
    o.fd_ = -1;
  }
  return *this;
}

bool Socket::connectTo(const std::string& address, std::uint16_t port) {
  auto a = endpoint(address, port);
  return fd_ >= 0 && a && ::connect(fd_, generic(*a), sizeof *a) == 0;
}

bool Socket::bindTo(const std::string& address, std::uint16_t port) {
  auto a = endpoint(address, port);
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return fd_ >= 0 && a && ::bind(fd_, generic(*a), sizeof *a) == 0;
}

bool Socket::sendAll(const std::string& bytes) {
  return testing::sendAll(fd_, bytes);
}

// An invalid Socket means that nobody connected within the limit or that accept4 failed. `peer` is
// written only on success.
Socket Socket::accept(milliseconds limit, std::string* peer) {
  if (!readable(fd_, limit)) return Socket();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // The socket API takes the generic address type.
  int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
  if (fd >= 0 && peer != nullptr) *peer = describe(a);
  return Socket(fd);
}

// `into` is appended to and not cleared, so bytes left from an earlier call count, and pred may
// hold without any read. On false, what did arrive is still in `into`.
bool Socket::readUntil(std::string& into, const std::function<bool(const std::string&)>& pred,
                       milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::array<char, 8192> buf{};
  while (!pred(into)) {
    if (Clock::now() >= deadline || !readable(fd_, left(deadline))) return false;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream or an error: nothing more will come, so pred gives the final answer.
    if (n <= 0) return pred(into);
    into.append(buf.data(), static_cast<std::size_t>(n));
  }
  return true;
}

// True only if the peer closed its side in an orderly way within the limit. A timeout or a reset
// gives false, with the bytes read so far kept in `into`.
bool Socket::readToEnd(std::string& into, milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::array<char, 8192> buf{};
  for (;;) {
    if (Clock::now() >= deadline || !readable(fd_, left(deadline))) return false;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    into.append(buf.data(), static_cast<std::size_t>(n));
  }
}

std::optional<std::string> Socket::receiveFrom(std::string& from, milliseconds limit) {
  if (!readable(fd_, limit)) return std::nullopt;
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short. An
  // empty datagram returns an empty string, which differs from nullopt.
  std::string buf(65536, '\0');
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // The socket API takes the generic address type.
  ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
  if (n < 0) return std::nullopt;
  from = describe(a);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

bool Socket::sendTo(const std::string& payload, const std::string& address, std::uint16_t port) {
  auto a = endpoint(address, port);
  return a && ::sendto(fd_, payload.data(), payload.size(), 0, generic(*a), sizeof *a) ==
                  static_cast<ssize_t>(payload.size());
}

// The peer reads end of stream while this side can still receive its answer.
bool Socket::shutdownWrite() {
  return ::shutdown(fd_, SHUT_WR) == 0;
}

// ---- Reply ----

std::string Reply::header(const std::string& name) const {
  // parseReply stores names in lower case, so `name` must be given in lower case too. A missing
  // header and an empty one both give "".
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Without a complete head or the "HTTP/1.1 " prefix, only `raw` is filled in. The body is kept as
// it came, with no transfer coding undone.
Reply parseReply(const std::string& raw) {
  Reply r;
  r.raw = raw;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.rfind("HTTP/1.1 ", 0) != 0) return r;
  // The prefix is 9 characters long, so for "HTTP/1.1 200 OK" atoi starts at "200" and stops at
  // the space.
  r.status = std::atoi(raw.c_str() + 9);
  r.body = raw.substr(end + 4);
  std::size_t at = raw.find("\r\n") + 2;
  // `end` is where the last header line stops. After that line `at` is end + 2 and the loop ends;
  // with no headers at all, `at` starts there already.
  while (at < end) {
    auto eol = raw.find("\r\n", at);
    std::string line = raw.substr(at, eol - at);
    at = eol + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace(name, value);
  }
  return r;
}

// ---- World ----

World::World() {
  if (auto why = testsupport::netnsUnavailableReason(); !why.empty()) {
    problem_ = why;
    return;
  }
  site_.emplace("e2es");
  device_.emplace("e2ed");
  cloud_.emplace("e2ec");
  if (!site_->ok() || !device_->ok() || !cloud_->ok()) {
    problem_ = "namespaces could not be made";
    return;
  }
  // The peer end of each veth pair is created directly in the other namespace, so site_ must make
  // the link before device_ or cloud_ can configure its end. The && chain stops at the first
  // command that fails.
  bool linked = site_->ip("link add eth0 type veth peer name lan0 netns " + device_->name()) &&
                site_->ip("link set eth0 up") && device_->ip("link set lan0 up") &&
                site_->ip(std::string("addr add ") + kSiteAddress + "/24 dev eth0") &&
                device_->ip(std::string("addr add ") + kDeviceAddress + "/24 dev lan0") &&
                site_->ip("link add wan0 type veth peer name wan1 netns " + cloud_->name()) &&
                site_->ip("link set wan0 up") && cloud_->ip("link set wan1 up") &&
                site_->ip("addr add 10.77.0.2/30 dev wan0") &&
                cloud_->ip(std::string("addr add ") + kRelayAddress + "/30 dev wan1");
  if (!linked) {
    problem_ = "the namespaces could not be linked";
    return;
  }

  // `ip netns exec` mounts /etc/netns/<name>/hosts over /etc/hosts; the folder goes with the
  // namespace (Netns removes it, as does its reaper after a crash).
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path etc = fs::path("/etc/netns") / site_->name();
  fs::create_directories(etc, ec);
  std::ofstream hosts(etc / "hosts");
  hosts << "127.0.0.1 localhost\n"
        << kRelayAddress << " " << settings::kPool01Host << " " << settings::kPool02Host << "\n";
  // Closed before the check, so that an error in flushing the buffer also shows in the stream's
  // state.
  hosts.close();
  if (ec || !hosts) {
    problem_ = "cannot write " + (etc / "hosts").string();
    return;
  }

  // Sockets keep the namespace they were made in, so each double is built inside its own.
  management_ = site_->run([] { return std::make_unique<testing::ManagementDouble>(); });
  relay_ = cloud_->run([this]() -> std::unique_ptr<testing::RelayDouble> {
    try {
      return std::make_unique<testing::RelayDouble>(
          ca_, std::vector<std::string>{settings::kPool01Host, settings::kPool02Host},
          kRelayAddress, kPool01Port);
    } catch (const std::exception& e) {
      // The exception is turned into a null relay here, inside the cloud's namespace; the check
      // below then keeps this more exact text.
      problem_ = std::string("relay double: ") + e.what();
      return nullptr;
    }
  });
  if (!management_ || !relay_) {
    if (problem_.empty()) problem_ = "the doubles did not start";
    return;
  }
  // The starting answers: not paired, with network reports accepted. Tests replace them path by
  // path as their story goes on.
  management_->answer("/api/device/profile", testing::Answer::json(R"({"state":"unpaired"})"));
  management_->answer("/api/device/network", testing::Answer::json(R"({"state":"ready"})"));
}

World::~World() {
  // The program first, so that nothing of it outlives the namespaces.
  program_.reset();
  // The doubles hold sockets made in the namespaces and the relay was built with ca_, so they go
  // before those members do.
  relay_.reset();
  management_.reset();
}

testing::Environment World::environment() const {
  testing::Environment env;
  // HOME lies in the test's folder and XDG_CONFIG_HOME is unset, so the user's own settings stay
  // out of the run. SSL_CERT_FILE is OpenSSL's variable for the CA file and here names the test
  // CA.
  env.set("HOME", tmp_ / "home");
  env.unset("XDG_CONFIG_HOME");
  env.set("SSL_CERT_FILE", ca_.certFile());
  env.unset("SSL_CERT_DIR");
  // A service manager that runs the tests must not hear from the program, nor its journal.
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM"}) {
    env.unset(name);
  }
  return env;
}

std::vector<std::string> World::command(const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"netns", "exec", site_->name()};
  // The order matters: each wrapper executes what follows it. prlimit comes before setpriv, so
  // limits are set while the privileges to raise them are still there.
  args.insert(args.end(), limits_.begin(), limits_.end());
  args.insert(args.end(), runAs_.begin(), runAs_.end());
  args.insert(args.end(), {kProgram, "-data", tmp_ / "data", "-dev-api", management_->origin()});
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Call it before start or runOnce, since command() reads runAs_ at that time. The chown covers the
// folder alone; entries already in it keep their owner. On failure problem_ is set and runAs_
// stays unchanged.
void World::runUnprivileged() {
  constexpr uid_t kNobody = 65534;
  namespace fs = std::filesystem;
  const fs::path data = tmp_ / "data";
  const fs::path ca = ca_.certFile();
  fs::create_directories(data);
  // Only the way through the test's folders is opened to others, not their listing.
  bool ready = ::chmod(tmp_.path().c_str(), 0711) == 0 && ::chmod(data.c_str(), 0700) == 0 &&
               ::chown(data.c_str(), kNobody, kNobody) == 0 &&
               ::chmod(ca.parent_path().c_str(), 0711) == 0 && ::chmod(ca.c_str(), 0644) == 0;
  if (!ready) {
    problem_ = "cannot hand the data folder to nobody: " + std::string(std::strerror(errno));
    return;
  }
  runAs_ = {"setpriv",         "--reuid=65534",       "--regid=65534", "--clear-groups",
            "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs"};
}

// Affects programs started afterwards. For example, (64, 128) gives "--nofile=64:128", and "--"
// ends prlimit's own options.
void World::limitDescriptors(unsigned soft, unsigned hard) {
  limits_ = {"prlimit", "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard), "--"};
}

void World::start(const std::vector<std::string>& extra) {
  program_ = std::make_unique<testing::Running>(ipProgram(), command(extra), environment());
}

// `adjust` is for values that depend on the new process's standard error, such as a JOURNAL_STREAM
// holding its device and inode. It works on environment()'s result, so it can set again what was
// unset there.
void World::start(const std::vector<std::string>& extra, const testing::Running::Adjust& adjust) {
  program_ = std::make_unique<testing::Running>(ipProgram(), command(extra), environment(), adjust);
}

// Leaves program_ alone but uses the same data folder, so a pairing made here is there for a later
// start().
testing::Outcome World::runOnce(const std::vector<std::string>& extra, milliseconds limit) {
  return testing::runProgram(ipProgram(), command(extra), environment(), limit);
}

std::optional<testing::Outcome> World::stop(milliseconds limit) {
  // `ip netns exec`, prlimit and setpriv replace themselves by exec, so the signal reaches the
  // program itself and the status is the program's own.
  if (!program_ || !program_->signal(SIGTERM)) return std::nullopt;
  return program_->wait(limit);
}

// Taken from the first recorded request whose body is a JSON object with a string connector_id.
// Empty until the program has sent one, so pair first.
std::string World::installation() const {
  for (const auto& r : management_->requests()) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object()) continue;
    if (auto* id = v.get_object().if_contains("connector_id"); id && id->is_string()) {
      return std::string(id->get_string());
    }
  }
  return {};
}

// `lan` is pasted in as raw JSON: pass null, or a CIDR with its quotes included. The profile
// carries installation()'s id, so the program must have made contact before this is called.
std::string World::readyStatus(std::int64_t version, const std::string& lan) const {
  const std::string policy = R"({"lan_cidr":)" + lan + R"(,"targets":[],"services":["web"]})";
  return R"({"state":"ready","profile":{"pool_id":"pool01","endpoint":"https://)" +
         std::string(settings::kPool01Host) + ":" + std::to_string(kPool01Port) +
         R"(","instance_id":")" + kInstance + R"(","site_id":")" + kSite + R"(","connector_id":")" +
         installation() + R"(","config_version":)" + std::to_string(version) + R"(,"policy":)" +
         policy + R"(,"valid_until":)" + std::to_string(kValidUntil) + "}}";
}

// Counts the entries of /proc/<pid>/fd. If the folder cannot be read the result is 0, not an
// exception.
std::size_t openDescriptors(pid_t pid) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

std::string descriptorLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string soft, hard;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // The limit's name contains spaces, so it is cut off first; the next two fields are then the
    // soft and the hard value, returned like "64 128".
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    fields >> soft >> hard;
  }
  return soft + " " + hard;
}

// /proc/<pid>/net/tcp lists the sockets of the whole namespace, not of one process. The inodes
// behind the process's own descriptors are therefore collected first and used as a filter.
TcpSockets tcpSockets(pid_t pid) {
  namespace fs = std::filesystem;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    auto target = fs::read_symlink(it->path(), ec).string();
    // A link reads like "socket:[12345]": 8 characters before the inode and one after, so
    // substr(8, 14 - 9) gives "12345".
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  TcpSockets found;
  // Columns: sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      if (!inodes.contains(inode)) continue;
      // The kernel writes the state in hex: 0A is LISTEN and 01 is ESTABLISHED.
      if (state == "0A") ++found.listening;
      if (state == "01") ++found.established;
    }
  }
  return found;
}

Socket World::loopback(std::uint16_t port) const {
  Socket s(site_->socket(AF_INET, SOCK_STREAM));
  if (!s.connectTo("127.0.0.1", port)) return Socket();
  return s;
}

// Reads until the server closes, so a connection kept open costs the full limit before what came
// is parsed. If connecting or sending fails, the reply is parsed from empty text.
Reply World::http(std::uint16_t port, const std::string& request, milliseconds limit) const {
  Socket s = loopback(port);
  std::string raw;
  if (s.valid() && s.sendAll(request)) s.readToEnd(raw, limit);
  return parseReply(raw);
}

Socket World::deviceSocket(int type, std::uint16_t port) const {
  Socket s(device_->socket(AF_INET, type));
  if (!s.bindTo(kDeviceAddress, port)) return Socket();
  // Only stream sockets listen; a datagram socket is ready once bound. On failure `s` closes its
  // descriptor and the caller gets an invalid Socket.
  if (type == SOCK_STREAM && ::listen(s.fd(), 4) != 0) return Socket();
  return s;
}

}  // namespace quorvia::e2e
