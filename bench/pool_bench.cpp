// Throughput and memory of the pool session against the reference paths. See README.md.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "bench/process.hpp"
#include "bench/roles.hpp"
#include "bench/ssh_forward.hpp"
#include "bench/stats.hpp"
#include "bench/transfer.hpp"
#include "quorvia/build_settings.hpp"
#include "tests/support/test_ca.hpp"

namespace quorvia::bench {
namespace {

constexpr double kMB = 1e6;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// The paths; the pool session runs twice, once with the window every relay gives and once
// with the window the relay agrees to in the upgrade.
const std::string kTcp = "tcp loopback";
const std::string kSsh = "ssh -R";
const std::string kFixed = "pool fixed";
const std::string kNegotiated = "pool negotiated";

// Targets, from the figures of one run. The fixed window at least this share of its
// ceiling (window / round trip) on a single stream, each direction, at these round trips.
constexpr double kMinShareOfCeiling = 0.9;
constexpr int kCeilingRtts[] = {10, 25, 50};
// On loopback the fixed window no worse than before: its share of the ssh -R rate at least
// this part of the share in the output of an earlier run (--before), which absorbs the noise
// of a busy machine.
constexpr double kBeforeTolerance = 0.9;
// The negotiated window at least this share of the ssh -R rate: a single stream at these round
// trips, and kTargetStreams streams at kParallelRtt, each direction.
constexpr double kMinShareOfSsh = 0.8;
constexpr int kSshRtts[] = {0, 25};
constexpr int kParallelRtt = 25;
constexpr int kTargetStreams = 32;
// The connector's CPU time per GiB moved on a single stream on loopback with the negotiated
// window, each direction.
constexpr double kMaxConnectorCpuPerGiB = 2.2;
// The connector's peak resident memory with kTargetStreams streams busy.
constexpr double kMaxNegotiatedPeak = 32 * kMB;
constexpr double kMaxFixedPeak = 16 * kMB;
// The connector's private memory while idle at most this multiple of the ssh client's.
constexpr double kMaxIdleUssOfSsh = 1.2;

// Bytes per phase on an emulated link: what a stream moves in this many seconds at the rate its
// window allows over the round trip, within --bytes and --parallel-bytes (README).
constexpr double kSteadySeconds = 3;
constexpr std::uint64_t kMinPhaseBytes = 1ULL << 20;
// What one forwarded channel of OpenSSH may have in flight (its default channel window).
constexpr std::uint64_t kSshWindow = 2ULL << 20;
constexpr std::uint64_t kFixedWindow = 65536;
// Round trips and set-ups on an emulated link: about this long each, within the options.
constexpr double kTimedSeconds = 2;

const std::string kConnectProgram = QUORVIA_CONNECT_PROGRAM;

struct Options {
  std::uint64_t bytes = 512ULL << 20;  // one stream, each direction
  // Each of the parallel streams, each direction: by default the streams share 512 MiB, so
  // that a run stays within minutes.
  std::uint64_t parallelBytes = 16ULL << 20;
  std::vector<int> rtts{0, 10, 25, 50};  // milliseconds
  std::uint64_t rate = 0;                // bytes per second each way on emulated links; 0: none
  int streams = kTargetStreams;
  int phaseLimit = 600;  // seconds
  std::uint64_t roundTrips = 10000;
  std::uint64_t setUps = 200;
  int starts = 20;
  std::set<std::string> paths{"tcp", "ssh", "pool"};
  std::string before;  // the output of an earlier run, for the loopback figures before
};

void usage() {
  std::cerr << "usage: pool_bench [--bytes=SIZE] [--parallel-bytes=SIZE] [--streams=N]\n"
               "                  [--round-trips=N] [--set-ups=N] [--starts=N]\n"
               "                  [--paths=tcp,ssh,pool] [--phase-limit=SECONDS]\n"
               "                  [--rtts=MS,...] [--rate=SIZE] [--before=FILE]\n"
               "SIZE is a number with an optional K, M or G (binary units).\n";
}

// A whole number within [low, high].
std::optional<std::uint64_t> parseCount(const std::string& text, std::uint64_t low,
                                        std::uint64_t high) {
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || p != end || n < low || n > high) return std::nullopt;
  return n;
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto eq = a.find('=');
    const std::string key = a.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
    if (key == "--bytes" || key == "--parallel-bytes") {
      auto n = parseSize(value);
      if (!n) return std::nullopt;
      (key == "--bytes" ? o.bytes : o.parallelBytes) = *n;
    } else if (key == "--before") {
      if (value.empty()) return std::nullopt;
      o.before = value;
    } else if (key == "--rate") {
      auto n = parseSize(value);
      if (!n) return std::nullopt;
      o.rate = *n;
    } else if (key == "--rtts") {
      o.rtts.clear();
      std::stringstream s(value);
      for (std::string t; std::getline(s, t, ',');) {
        auto ms = parseCount(t, 0, 1000);
        if (!ms) return std::nullopt;
        o.rtts.push_back(static_cast<int>(*ms));
      }
      if (o.rtts.empty()) return std::nullopt;
      std::sort(o.rtts.begin(), o.rtts.end());
      o.rtts.erase(std::unique(o.rtts.begin(), o.rtts.end()), o.rtts.end());
    } else if (key == "--streams") {
      o.streams = std::atoi(value.c_str());
      if (o.streams < 1 || o.streams > 32) return std::nullopt;
    } else if (key == "--round-trips" || key == "--set-ups") {
      auto n = parseCount(value, 1, 1000000);
      if (!n) return std::nullopt;
      (key == "--round-trips" ? o.roundTrips : o.setUps) = *n;
    } else if (key == "--starts") {
      auto n = parseCount(value, 1, 1000);
      if (!n) return std::nullopt;
      o.starts = static_cast<int>(*n);
    } else if (key == "--phase-limit") {
      o.phaseLimit = std::atoi(value.c_str());
      if (o.phaseLimit < 1) return std::nullopt;
    } else if (key == "--paths") {
      o.paths.clear();
      std::stringstream s(value);
      for (std::string p; std::getline(s, p, ',');) {
        if (p != "tcp" && p != "ssh" && p != "pool") return std::nullopt;
        o.paths.insert(p);
      }
      if (o.paths.empty()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

const char* arrow(Direction d) {
  return d == Direction::toDevice ? "relay->device" : "device->relay";
}

enum class Figure {
  rate,
  roundTripMedian,
  roundTripP99,
  setUpMedian,
  setUpP99,
  idleRSS,
  idleUSS,
  launch
};

// One path at one round trip (0: loopback, no emulated link).
struct Leg {
  std::string path;
  int rtt = 0;
  // What one stream may have in flight, which bounds its rate on the link.
  std::uint64_t window = 0;
  // The window is the protocol's, so window / rtt is the ceiling to show beside the rates.
  bool ceiling = false;
};

// One figure of one path: a measured phase (rate) or a single value.
struct Row {
  std::string path;
  int rtt = 0;
  Figure figure = Figure::rate;
  std::string fault;
  // rate
  int streams = 0;
  Direction direction = Direction::toDevice;
  std::uint64_t bytes = 0;  // all streams together
  double seconds = 0;
  double ceiling = 0;  // MB/s; 0: none
  // every other figure, in its unit
  double value = 0;
  // rate: the device-side process of the path (the connector, the ssh client), when it has one
  bool side = false;
  double sideCpu = 0;
  std::uint64_t sidePeak = 0;
  double relayCpu = 0;  // the relay-side process (lean relay or TCP client)

  double mbps() const { return fault.empty() ? static_cast<double>(bytes) / kMB / seconds : 0; }
  double measure() const { return figure == Figure::rate ? mbps() : value; }
  double sideCpuPerGiB() const { return sideCpu / (static_cast<double>(bytes) / kGiB); }

  std::string label() const {
    switch (figure) {
      case Figure::rate:
        return std::to_string(streams) + (streams == 1 ? " stream " : " streams ") +
               arrow(direction);
      case Figure::roundTripMedian:
        return "round trip median";
      case Figure::roundTripP99:
        return "round trip p99";
      case Figure::setUpMedian:
        return "stream set-up median";
      case Figure::setUpP99:
        return "stream set-up p99";
      case Figure::idleRSS:
        return "idle RSS";
      case Figure::idleUSS:
        return "idle USS (private)";
      case Figure::launch:
        return "exec->launch line median";
    }
    return "";
  }

  const char* unit() const {
    switch (figure) {
      case Figure::rate:
        return "MB/s";
      case Figure::idleRSS:
      case Figure::idleUSS:
        return "MB";
      case Figure::launch:
        return "ms";
      default:
        return "us";
    }
  }
};

// The loopback rates of the pool session in an earlier run's table, as shares of ssh -R by
// figure ("1 stream relay->device"): the rows of "pool session" (before the extension) or of
// the fixed window at 0 ms.
std::map<std::string, double> sharesBefore(const std::string& text) {
  static const std::regex row(R"(^(?:pool session|\s*0 pool fixed)\s+((?:1 stream|[0-9]+ streams) )"
                              R"((?:relay->device|device->relay))\s+[0-9.]+ MB/s\s+([0-9.]+))");
  std::map<std::string, double> shares;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) shares[m[1].str()] = std::stod(m[2].str());
  }
  return shares;
}

bool isLaunchLine(const std::string& line) {
  static const std::regex form(R"(^http://127\.0\.0\.1:[0-9]{1,5}/#[0-9a-f]{64}$)");
  return std::regex_match(line, form);
}

std::string fmt(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

class Driver {
 public:
  Driver(Options o, std::string self)
      : o_(std::move(o)), self_(std::move(self)), start_(std::chrono::steady_clock::now()) {}

  int run() {
    if (!o_.before.empty()) {
      before_ = sharesBefore(readFile(o_.before));
      if (before_.empty()) throw Failure("no loopback pool rates in " + o_.before);
    }
    prepareTLS();
    device_ = startRole("device", {"--role=device"}, {});
    devicePort_ = portOf(*device_, "port");
    bannerPort_ = portOf(*device_, "banner-port");
    relay_ = startRole("relay", {"--role=relay", "--tls=" + dir_.path()}, {});
    relayPort_ = portOf(*relay_, "port");

    for (const int rtt : o_.rtts) {
      if (rtt == 0 && o_.paths.count("tcp")) runTcp();
      if (o_.paths.count("ssh")) runSsh(rtt);
      if (o_.paths.count("pool")) {
        runPool(rtt, false);
        runPool(rtt, true);
      }
    }
    if (o_.paths.count("pool")) launches();
    report();
    relay_->finish(std::chrono::seconds(5));
    device_->finish(std::chrono::seconds(5));
    for (const auto& r : rows_) {
      if (!r.fault.empty()) return 1;
    }
    return 0;
  }

 private:
  void prepareTLS() {
    testing::TestCA ca;
    const auto leaf = ca.issue({settings::kPool01Host});
    writeFile(dir_.path() + "/ca.pem", ca.certPem());
    writeFile(dir_.path() + "/leaf.pem", leaf.certPem);
    writeFile(dir_.path() + "/leaf.key", leaf.keyPem);
  }

  std::unique_ptr<Child> startRole(const std::string& name, std::vector<std::string> args,
                                   std::vector<std::string> env) {
    args.insert(args.begin(), self_);
    return Child::spawn({args, env, dir_.path() + "/" + name + ".log", true, {}});
  }

  // The emulated link in front of `target`; it prints its own port.
  std::unique_ptr<Child> startLink(const std::string& name, std::uint16_t target, int rtt,
                                   std::uint16_t& port) {
    auto link = startRole(name,
                          {"--role=delay", "--target=" + std::to_string(target),
                           "--rtt=" + std::to_string(rtt), "--rate=" + std::to_string(o_.rate)},
                          {});
    port = portOf(*link, "port");
    return link;
  }

  // The next line of `c`, which must be "KEY PORT".
  static std::uint16_t portOf(Child& c, const std::string& key) {
    auto line = c.readLine(std::chrono::seconds(15));
    if (!line || line->rfind(key + " ", 0) != 0) {
      throw Failure(c.name() + " did not start\n" + c.logTail());
    }
    return static_cast<std::uint16_t>(std::stoi(line->substr(key.size() + 1)));
  }

  void settle() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (interrupted()) throw Failure("interrupted");
  }

  // Bytes each stream of a phase moves: all of `cap` on loopback; on a link what the stream
  // moves in kSteadySeconds at the rate its window (and the link's rate) allows.
  std::uint64_t bytesFor(std::uint64_t cap, const Leg& leg, int streams) const {
    if (leg.rtt == 0) return cap;
    double perStream = static_cast<double>(leg.window) * 1000.0 / leg.rtt;
    if (o_.rate != 0) perStream = std::min(perStream, static_cast<double>(o_.rate) / streams);
    const auto b = static_cast<std::uint64_t>(perStream * kSteadySeconds);
    return std::clamp(b, std::min(cap, kMinPhaseBytes), cap);
  }

  // Round trips and set-ups: all of `count` on loopback, about kTimedSeconds' worth on a link.
  static std::uint64_t countFor(std::uint64_t count, int rtt, double rttsEach) {
    if (rtt == 0) return count;
    const auto fit = static_cast<std::uint64_t>(kTimedSeconds * 1000.0 / (rtt * rttsEach));
    return std::clamp<std::uint64_t>(fit, 1, count);
  }

  // Runs one phase on the relay side: `verb` "tcp" connects to port directly, "pool" opens
  // pool streams to it.
  Row phase(const Leg& leg, const std::string& verb, std::uint16_t port, int streams, Direction d,
            std::uint64_t bytesEach, Child* side) {
    Row r;
    r.path = leg.path;
    r.rtt = leg.rtt;
    r.streams = streams;
    r.direction = d;
    r.bytes = bytesEach * static_cast<std::uint64_t>(streams);
    if (leg.ceiling && leg.rtt > 0) {
      r.ceiling = static_cast<double>(leg.window) * streams * 1000.0 / leg.rtt / kMB;
    }
    std::fprintf(stderr, "%3d ms %-15s %2d stream(s) %s, %s each ...", leg.rtt, leg.path.c_str(),
                 streams, arrow(d), size(bytesEach).c_str());
    std::fflush(stderr);
    const double cpuBefore = side ? cpuSeconds(side->pid()) : 0;
    const double relayBefore = cpuSeconds(relay_->pid());
    const std::string cmd = verb + " " + std::to_string(port) + " " + std::to_string(streams) +
                            (d == Direction::toDevice ? " to " : " from ") +
                            std::to_string(bytesEach) + " " + std::to_string(++phase_) + " " +
                            std::to_string(o_.phaseLimit);
    const auto answer = relay_->ask(cmd, std::chrono::seconds(o_.phaseLimit + 30));
    if (answer.rfind("ok ", 0) == 0) {
      r.seconds = std::stod(answer.substr(3));
    } else {
      r.fault = answer.rfind("fail ", 0) == 0 ? answer.substr(5) : answer;
    }
    r.relayCpu = cpuSeconds(relay_->pid()) - relayBefore;
    if (side) {
      r.side = true;
      r.sideCpu = cpuSeconds(side->pid()) - cpuBefore;
      r.sidePeak = peakRSS(side->pid());
    }
    std::fprintf(
        stderr, " %s\n",
        r.fault.empty() ? (fmt(r.mbps(), 1) + " MB/s").c_str() : ("FAILED: " + r.fault).c_str());
    rows_.push_back(r);
    // Lets both ends forget the finished streams before the next phase opens new ones.
    settle();
    return r;
  }

  void phases(const Leg& leg, const std::string& verb, std::uint16_t port, Child* side,
              const std::function<void()>& check) {
    for (const auto d : {Direction::toDevice, Direction::fromDevice}) {
      phase(leg, verb, port, 1, d, bytesFor(o_.bytes, leg, 1), side);
      check();
    }
    for (const auto d : {Direction::toDevice, Direction::fromDevice}) {
      phase(leg, verb, port, o_.streams, d, bytesFor(o_.parallelBytes, leg, o_.streams), side);
      check();
    }
  }

  // Asks the relay side for a median and a 99th percentile ("rtt" or "setup") and keeps both.
  void timed(const Leg& leg, const std::string& verb, const std::string& via, std::uint16_t port,
             std::uint64_t count, Figure median, Figure p99) {
    Row m;
    m.path = leg.path;
    m.rtt = leg.rtt;
    m.figure = median;
    Row q = m;
    q.figure = p99;
    std::fprintf(stderr, "%3d ms %-15s %s x %llu ...", leg.rtt, leg.path.c_str(),
                 verb == "rtt" ? "round trip" : "stream set-up",
                 static_cast<unsigned long long>(count));
    std::fflush(stderr);
    const std::string cmd = verb + " " + via + " " + std::to_string(port) + " " +
                            std::to_string(count) + " " + std::to_string(++phase_) + " " +
                            std::to_string(o_.phaseLimit);
    const auto answer = relay_->ask(cmd, std::chrono::seconds(o_.phaseLimit + 30));
    std::istringstream in(answer);
    std::string ok;
    in >> ok >> m.value >> q.value;
    if (ok != "ok" || !in) {
      m.fault = answer.rfind("fail ", 0) == 0 ? answer.substr(5) : answer;
      q.fault = m.fault;
      std::fprintf(stderr, " FAILED: %s\n", m.fault.c_str());
    } else {
      std::fprintf(stderr, " median %.1f us, p99 %.1f us\n", m.value, q.value);
    }
    rows_.push_back(m);
    rows_.push_back(q);
    settle();
  }

  // A set-up takes about two round trips: open to ready and banner, then the ends.
  void latencyAndSetUp(const Leg& leg, const std::string& via, std::uint16_t echoPort,
                       std::uint16_t bannerPort, const std::function<void()>& check) {
    timed(leg, "rtt", via, echoPort, countFor(o_.roundTrips, leg.rtt, 1), Figure::roundTripMedian,
          Figure::roundTripP99);
    check();
    timed(leg, "setup", via, bannerPort, countFor(o_.setUps, leg.rtt, 2), Figure::setUpMedian,
          Figure::setUpP99);
    check();
  }

  // The memory of an idle device-side process: resident, and its own (private) part.
  void idleMemory(const std::string& path, Child& side) {
    settle();
    Row r;
    r.path = path;
    r.figure = Figure::idleRSS;
    r.value = static_cast<double>(currentRSS(side.pid())) / kMB;
    if (r.value == 0) r.fault = "no VmRSS for " + side.name();
    Row u = r;
    u.figure = Figure::idleUSS;
    u.value = static_cast<double>(privateBytes(side.pid())) / kMB;
    u.fault = u.value == 0 ? "no smaps_rollup for " + side.name() : "";
    // Mapped files (the program and its libraries) against the process's own memory.
    std::fprintf(stderr,
                 "  0 ms %-15s idle RSS %.1f MB: anonymous %.1f MB, files %.1f MB; private "
                 "%.1f MB\n",
                 path.c_str(), r.value,
                 static_cast<double>(statusBytes(side.pid(), "RssAnon")) / kMB,
                 static_cast<double>(statusBytes(side.pid(), "RssFile")) / kMB, u.value);
    rows_.push_back(r);
    rows_.push_back(u);
  }

  void runTcp() {
    const Leg leg{kTcp, 0, 0, false};
    phases(leg, "tcp", devicePort_, nullptr, [] {});
    latencyAndSetUp(leg, "tcp", devicePort_, bannerPort_, [] {});
  }

  void runSsh(int rtt) {
    std::unique_ptr<Child> link;
    SshForward::Route route;
    if (rtt > 0) {
      route = [&](std::uint16_t sshdPort) {
        std::uint16_t port = 0;
        link = startLink("link-ssh-" + std::to_string(rtt), sshdPort, rtt, port);
        return port;
      };
    }
    SshForward ssh(dir_.path() + "/rtt" + std::to_string(rtt), {devicePort_, bannerPort_}, route);
    if (sshCipher_.empty()) sshCipher_ = ssh.cipher();
    const auto alive = [&] {
      ssh.checkAlive();
      if (link && !link->running()) throw Failure("the emulated link ended\n" + link->logTail());
    };
    if (rtt == 0) idleMemory(kSsh, ssh.client());
    const Leg leg{kSsh, rtt, kSshWindow, false};
    phases(leg, "tcp", ssh.port(0), &ssh.client(), alive);
    latencyAndSetUp(leg, "tcp", ssh.port(0), ssh.port(1), alive);
  }

  // A pool session through the emulated link at `rtt`, with the relay agreeing to the
  // extension or not.
  void runPool(int rtt, bool extension) {
    const std::string& path = extension ? kNegotiated : kFixed;
    const auto expected =
        relay_->ask(extension ? "expect on" : "expect off", std::chrono::seconds(5));
    if (expected != "ok") throw Failure("relay: " + expected);
    std::unique_ptr<Child> link;
    std::uint16_t port = relayPort_;
    const std::string name = (extension ? "negotiated-" : "fixed-") + std::to_string(rtt);
    if (rtt > 0) link = startLink("link-" + name, relayPort_, rtt, port);
    auto connector =
        startRole("connector-" + name, {"--role=connector", "--relay-port=" + std::to_string(port)},
                  {"SSL_CERT_FILE=" + dir_.path() + "/ca.pem"});
    auto hello = connector->readLine(std::chrono::seconds(20));
    if (!hello || *hello != "ok") {
      throw Failure("connector: " + hello.value_or("no answer") + "\n" + connector->logTail());
    }
    const auto session = relay_->ask("session 10", std::chrono::seconds(20));
    if (session.rfind("ok ", 0) != 0) throw Failure("relay: " + session);
    const auto window = std::stoull(session.substr(3));
    agreed_[path] = window;
    const auto alive = [&] {
      if (!connector->running()) {
        throw Failure("the connector ended during the run\n" + connector->logTail());
      }
      if (link && !link->running()) throw Failure("the emulated link ended\n" + link->logTail());
    };
    if (rtt == 0) idleMemory(path, *connector);
    const Leg leg{path, rtt, window, true};
    phases(leg, "pool", devicePort_, connector.get(), alive);
    latencyAndSetUp(leg, "pool", devicePort_, bannerPort_, alive);
    const int status = connector->finish(std::chrono::seconds(5));
    auto& peak = connectorMaxRSS_[path];
    peak = std::max(peak, static_cast<std::uint64_t>(connector->usage().ru_maxrss) * 1024);
    if (status != 0) {
      std::fprintf(stderr, "connector left with status %d\n%s", status,
                   connector->logTail().c_str());
    }
  }

  // Starts quorvia-connect in interactive mode again and again with a HOME of the run's own;
  // the first start makes the identity there. Its management address is a loopback port where
  // nothing listens, so that nothing leaves the computer.
  void launches() {
    Row r;
    r.path = "quorvia-connect";
    r.figure = Figure::launch;
    std::fprintf(stderr, "%-14s exec->launch line x %d ...", r.path.c_str(), o_.starts);
    std::fflush(stderr);
    const std::string home = dir_.path() + "/launch-home";
    std::filesystem::create_directories(home);
    const std::string api = "http://127.0.0.1:" + std::to_string(freePort());
    std::vector<double> millis;
    for (int i = 0; i < o_.starts && r.fault.empty(); ++i) r.fault = launchOnce(home, api, millis);
    r.value = nearestRank(millis, 0.5);
    std::fprintf(stderr, " %s\n",
                 r.fault.empty() ? ("median " + fmt(r.value, 1) + " ms").c_str()
                                 : ("FAILED: " + r.fault).c_str());
    rows_.push_back(r);
  }

  // One start, from just before the driver forks to the whole launch line; stopped with
  // SIGTERM, which must end it with status 0.
  std::string launchOnce(const std::string& home, const std::string& api,
                         std::vector<double>& millis) {
    const auto start = std::chrono::steady_clock::now();
    auto c = Child::spawn({{kConnectProgram, "-dev-api", api},
                           {"HOME=" + home, "XDG_CONFIG_HOME="},
                           dir_.path() + "/launch.log",
                           true,
                           {}});
    const auto line = c->readLine(std::chrono::seconds(10));
    const auto end = std::chrono::steady_clock::now();
    const int status = c->terminate(std::chrono::seconds(5));
    if (interrupted()) throw Failure("interrupted");
    if (!line || !isLaunchLine(*line)) {
      return "no launch line (\"" + line.value_or("") + "\")\n" + c->logTail();
    }
    if (status != 0) {
      return "quorvia-connect left with status " + std::to_string(status) + " after SIGTERM\n" +
             c->logTail();
    }
    millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    return "";
  }

  const Row* find(const std::string& path, int rtt, const std::string& label) const {
    for (const auto& r : rows_) {
      if (r.path == path && r.rtt == rtt && r.label() == label && r.fault.empty()) return &r;
    }
    return nullptr;
  }

  const Row* rate(const std::string& path, int rtt, int streams, Direction d) const {
    Row key;
    key.streams = streams;
    key.direction = d;
    return find(path, rtt, key.label());
  }

  const Row* figure(const std::string& path, Figure f) const {
    Row key;
    key.figure = f;
    return find(path, 0, key.label());
  }

  std::string ratio(const Row& r, const std::string& path) const {
    const Row* ref = find(path, r.rtt, r.label());
    if (!ref || !r.fault.empty() || r.path == path || ref->measure() <= 0) return "";
    return fmt(r.measure() / ref->measure(), 2);
  }

  void report() const {
    std::printf(
        "\nrelay-opened TCP streams on 127.0.0.1; on loopback %s per single stream, %s per "
        "stream with %d streams; on an emulated link what %.0f s at window / RTT moves, within "
        "those; %llu round trips of %zu bytes each way; %llu stream set-ups (on a link about "
        "%.0f s of each); %d starts\n",
        size(o_.bytes).c_str(), size(o_.parallelBytes).c_str(), o_.streams, kSteadySeconds,
        static_cast<unsigned long long>(o_.roundTrips), kRequestSize,
        static_cast<unsigned long long>(o_.setUps), kTimedSeconds, o_.starts);
    std::printf(
        "emulated link: delay relay of RTT/2 each way%s; MB = 10^6 bytes, us = "
        "microseconds\n",
        o_.rate == 0 ? ", no rate limit" : (", at most " + size(o_.rate) + "/s each way").c_str());
    for (const auto& [path, window] : agreed_) {
      std::printf("%s: stream window %llu bytes%s\n", path.c_str(),
                  static_cast<unsigned long long>(window),
                  path == kNegotiated && window == kFixedWindow
                      ? " (the connector offered no extension: fixed rules)"
                      : "");
    }
    if (!sshCipher_.empty()) std::printf("ssh -R cipher: %s\n", sshCipher_.c_str());
    table();
    matrix();
    targets();
    std::printf("\nthe run took %.0f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    std::fflush(stdout);
  }

  void table() const {
    std::printf("\n%3s %-15s %-25s %9s %-4s %6s %6s %8s %7s %9s %5s %9s %9s %5s\n", "rtt", "path",
                "figure", "value", "unit", "vs ssh", "vs tcp", "ceiling", "vs ceil", "side CPU",
                "busy", "side peak", "relay CPU", "busy");
    std::printf("%3s %-15s %-25s %9s %-4s %6s %6s %8s %7s %9s %5s %9s %9s %5s\n", "ms", "", "", "",
                "", "", "", "MB/s", "", "s/GiB", "cores", "MB", "s/GiB", "cores");
    for (const auto& r : rows_) {
      const bool rated = r.figure == Figure::rate && r.fault.empty();
      const std::string value = r.fault.empty() ? fmt(r.measure(), 1) : "FAILED";
      const std::string cpu = rated && r.side ? fmt(r.sideCpuPerGiB(), 2) : "-";
      const std::string peak =
          rated && r.side ? fmt(static_cast<double>(r.sidePeak) / kMB, 1) : "-";
      const std::string relayCpu =
          rated ? fmt(r.relayCpu / (static_cast<double>(r.bytes) / kGiB), 2) : "-";
      // CPU seconds over the phase's seconds: a process near 1 was busy on one core throughout.
      const std::string sideBusy = rated && r.side ? fmt(r.sideCpu / r.seconds, 2) : "-";
      const std::string relayBusy = rated ? fmt(r.relayCpu / r.seconds, 2) : "-";
      const bool capped = rated && r.ceiling > 0;
      std::printf("%3d %-15s %-25s %9s %-4s %6s %6s %8s %7s %9s %5s %9s %9s %5s\n", r.rtt,
                  r.path.c_str(), r.label().c_str(), value.c_str(), r.unit(),
                  ratio(r, kSsh).c_str(), ratio(r, kTcp).c_str(),
                  capped ? fmt(r.ceiling, 1).c_str() : "",
                  capped ? fmt(r.mbps() / r.ceiling, 2).c_str() : "", cpu.c_str(), sideBusy.c_str(),
                  peak.c_str(), relayCpu.c_str(), relayBusy.c_str());
    }
    for (const auto& r : rows_) {
      if (!r.fault.empty()) {
        std::printf("FAILED %d ms %s, %s: %s\n", r.rtt, r.path.c_str(), r.label().c_str(),
                    r.fault.c_str());
      }
    }
    std::printf(
        "\"vs\" columns divide the figure by the same figure of that path at the same round trip "
        "(for times, below 1 is faster); the ceiling is the pool\npath's stream window over the "
        "round trip (times the streams). \"side\" is the device-side process of the path: the "
        "connector for the pool session,\nthe ssh client for ssh -R; peak is VmHWM of that "
        "process so far, idle RSS is VmRSS, idle USS its Private_Clean + Private_Dirty. "
        "\"relay CPU\"\nis the relay-side process: the lean relay for the pool session, the TCP "
        "client otherwise. \"busy\" is the process's CPU seconds over the phase's seconds (1: one "
        "core all the time).\n");
  }

  // The rates again, one line per path and round trip.
  void matrix() const {
    std::printf("\nMB/s        %-15s %9s %9s %9s %9s %9s %9s\n", "rtt ms / path", "1 r->d",
                "1 d->r", "32 r->d", "32 d->r", "ceil 1", "ceil 32");
    for (const int rtt : o_.rtts) {
      for (const auto& path : {kTcp, kSsh, kFixed, kNegotiated}) {
        const Row* one = rate(path, rtt, 1, Direction::toDevice);
        const Row* many = rate(path, rtt, o_.streams, Direction::toDevice);
        if (!one && !many) continue;
        auto cell = [&](int streams, Direction d) {
          const Row* r = rate(path, rtt, streams, d);
          return r ? fmt(r->mbps(), 1) : std::string("-");
        };
        auto ceil = [](const Row* r) {
          return r && r->ceiling > 0 ? fmt(r->ceiling, 1) : std::string("-");
        };
        std::printf("%11d %-15s %9s %9s %9s %9s %9s %9s\n", rtt, path.c_str(),
                    cell(1, Direction::toDevice).c_str(), cell(1, Direction::fromDevice).c_str(),
                    cell(o_.streams, Direction::toDevice).c_str(),
                    cell(o_.streams, Direction::fromDevice).c_str(), ceil(one).c_str(),
                    ceil(many).c_str());
      }
    }
  }

  static const char* verdict(bool met) { return met ? "met" : "MISSED"; }

  void ceilingTarget(int rtt, Direction d) const {
    const Row* pool = rate(kFixed, rtt, 1, d);
    std::printf("  fixed window, %d ms, single stream %s >= %.1f x ceiling: ", rtt, arrow(d),
                kMinShareOfCeiling);
    if (!pool || pool->ceiling <= 0) {
      std::printf("not measured\n");
      return;
    }
    const double share = pool->mbps() / pool->ceiling;
    // Three places, so that a share just under the bar does not print as the bar.
    std::printf("%.3f x (%.2f of %.2f MB/s)  %s\n", share, pool->mbps(), pool->ceiling,
                verdict(share >= kMinShareOfCeiling));
  }

  void shareTarget(const std::string& path, int rtt, int streams, Direction d, double least) const {
    const Row* pool = rate(path, rtt, streams, d);
    const Row* ssh = rate(kSsh, rtt, streams, d);
    std::printf("  %s, %d ms, %d %s %s >= %.1f x ssh -R: ", path.c_str(), rtt, streams,
                streams == 1 ? "stream" : "streams", arrow(d), least);
    if (!pool || !ssh) {
      std::printf("not measured\n");
      return;
    }
    const double share = pool->mbps() / ssh->mbps();
    std::printf("%.3f x (%.1f against %.1f MB/s)  %s\n", share, pool->mbps(), ssh->mbps(),
                verdict(share >= least));
  }

  void beforeTarget(int streams, Direction d) const {
    Row key;
    key.streams = streams;
    key.direction = d;
    const Row* pool = rate(kFixed, 0, streams, d);
    const Row* ssh = rate(kSsh, 0, streams, d);
    std::printf("  pool fixed, loopback, %s no worse than before: ", key.label().c_str());
    const auto then = before_.find(key.label());
    if (!pool || !ssh || then == before_.end() || then->second <= 0) {
      std::printf(o_.before.empty() ? "not judged (no --before)\n" : "not measured\n");
      return;
    }
    const double share = pool->mbps() / ssh->mbps();
    std::printf("%.2f x ssh -R against %.2f x before (at least %.1f of it)  %s\n", share,
                then->second, kBeforeTolerance, verdict(share >= kBeforeTolerance * then->second));
  }

  void cpuTarget(Direction d) const {
    const Row* pool = rate(kNegotiated, 0, 1, d);
    std::printf("  connector CPU, negotiated, loopback, single stream %s <= %.1f s/GiB: ", arrow(d),
                kMaxConnectorCpuPerGiB);
    if (!pool) {
      std::printf("not measured\n");
      return;
    }
    const double perGiB = pool->sideCpuPerGiB();
    std::printf("%.2f s/GiB  %s\n", perGiB, verdict(perGiB <= kMaxConnectorCpuPerGiB));
  }

  // The highest VmHWM of the connector after a phase of kTargetStreams streams, at any round
  // trip.
  void peakTarget(const std::string& path, double most) const {
    std::printf("  connector peak RSS, %s, %d busy streams <= %.0f MB: ", path.c_str(),
                kTargetStreams, most / kMB);
    std::uint64_t peak = 0;
    int at = 0;
    for (const auto& r : rows_) {
      if (r.path == path && r.figure == Figure::rate && r.fault.empty() &&
          r.streams == kTargetStreams && r.sidePeak > peak) {
        peak = r.sidePeak;
        at = r.rtt;
      }
    }
    if (peak == 0) {
      std::printf("not measured\n");
      return;
    }
    const double mb = static_cast<double>(peak) / kMB;
    std::printf("%.1f MB (at %d ms)  %s\n", mb, at, verdict(static_cast<double>(peak) <= most));
  }

  void ussTarget() const {
    const Row* pool = figure(kNegotiated, Figure::idleUSS);
    const Row* ssh = figure(kSsh, Figure::idleUSS);
    std::printf("  connector idle USS <= %.1f x the ssh client's: ", kMaxIdleUssOfSsh);
    if (!pool || !ssh || ssh->value <= 0) {
      std::printf("not measured\n");
      return;
    }
    const double share = pool->value / ssh->value;
    std::printf("%.2f x (%.1f MB against %.1f MB)  %s\n", share, pool->value, ssh->value,
                verdict(share <= kMaxIdleUssOfSsh));
  }

  void targets() const {
    if (!o_.paths.count("pool")) return;
    std::printf("\ntargets\n");
    for (const int rtt : kCeilingRtts) {
      for (const auto d : {Direction::toDevice, Direction::fromDevice}) ceilingTarget(rtt, d);
    }
    for (const int streams : {1, o_.streams}) {
      for (const auto d : {Direction::toDevice, Direction::fromDevice}) beforeTarget(streams, d);
    }
    for (const int rtt : kSshRtts) {
      for (const auto d : {Direction::toDevice, Direction::fromDevice}) {
        shareTarget(kNegotiated, rtt, 1, d, kMinShareOfSsh);
      }
    }
    for (const auto d : {Direction::toDevice, Direction::fromDevice}) {
      shareTarget(kNegotiated, kParallelRtt, kTargetStreams, d, kMinShareOfSsh);
    }
    for (const auto d : {Direction::toDevice, Direction::fromDevice}) cpuTarget(d);
    peakTarget(kNegotiated, kMaxNegotiatedPeak);
    peakTarget(kFixed, kMaxFixedPeak);
    ussTarget();
    for (const auto& [path, rss] : connectorMaxRSS_) {
      std::printf("  (getrusage of the %s connectors at exit: max RSS %.1f MB)\n", path.c_str(),
                  static_cast<double>(rss) / kMB);
    }
  }

  static std::string size(std::uint64_t b) {
    if (b % (1ULL << 30) == 0) return std::to_string(b >> 30) + " GiB";
    if (b % (1ULL << 20) == 0) return std::to_string(b >> 20) + " MiB";
    if (b % (1ULL << 10) == 0) return std::to_string(b >> 10) + " KiB";
    return std::to_string(b) + " bytes";
  }

  Options o_;
  std::string self_;
  TempDir dir_;
  std::unique_ptr<Child> device_;
  std::unique_ptr<Child> relay_;
  std::uint16_t devicePort_ = 0;
  std::uint16_t bannerPort_ = 0;
  std::uint16_t relayPort_ = 0;
  std::uint64_t phase_ = 0;
  std::vector<Row> rows_;
  std::string sshCipher_;
  std::map<std::string, std::uint64_t> agreed_;
  std::map<std::string, double> before_;
  std::chrono::steady_clock::time_point start_;
  std::map<std::string, std::uint64_t> connectorMaxRSS_;
};

std::string selfPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Failure("cannot find the program's own path");
  return p.string();
}

int role(const std::string& name, int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    const auto eq = a.find('=');
    if (eq != std::string::npos) args[a.substr(0, eq)] = a.substr(eq + 1);
  }
  if (name == "device") return runDevice();
  if (name == "relay") return runRelay(args["--tls"]);
  if (name == "delay") {
    const int target = std::atoi(args["--target"].c_str());
    const int rtt = std::atoi(args["--rtt"].c_str());
    const auto rate = parseCount(args["--rate"], 0, 1ULL << 40);
    if (target < 1 || target > 65535 || rtt < 1 || rtt > 1000 || !rate) return 2;
    return runDelay(static_cast<std::uint16_t>(target), rtt, *rate);
  }
  if (name == "connector") {
    const int port = std::atoi(args["--relay-port"].c_str());
    if (port < 1 || port > 65535) return 2;
    return runConnector(static_cast<std::uint16_t>(port));
  }
  return 2;
}

}  // namespace
}  // namespace quorvia::bench

int main(int argc, char** argv) {
  using namespace quorvia::bench;
  if (argc > 1 && std::strncmp(argv[1], "--role=", 7) == 0) return role(argv[1] + 7, argc, argv);
  auto o = parseOptions(argc, argv);
  if (!o) {
    usage();
    return 2;
  }
  catchInterrupts();
  try {
    Driver d(*o, selfPath());
    return d.run();
  } catch (const Failure& f) {
    std::fprintf(stderr, "pool_bench: %s\n", f.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pool_bench: %s\n", e.what());
    return 1;
  }
}
