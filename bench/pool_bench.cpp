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

// Targets. Rates: the pool session at least this share of the ssh -R rate, for one stream and
// for kTargetStreams streams, each direction.
constexpr double kMinShareOfSsh = 0.8;
constexpr int kTargetStreams = 32;
// The connector's CPU time per GiB moved on a single stream, each direction.
constexpr double kMaxConnectorCpuPerGiB = 2.2;
// The connector's peak resident memory with kTargetStreams streams busy, and while idle with a
// session up and no stream.
constexpr double kMaxConnectorRSS = 16 * kMB;
constexpr double kMaxIdleRSS = 8 * kMB;
// The median round trip at most this multiple of the ssh -R one.
constexpr double kMaxRoundTripOfSsh = 1.2;
// The median time from starting quorvia-connect to its launch line, in milliseconds.
constexpr double kMaxLaunchMillis = 20;

const std::string kConnectProgram = QUORVIA_CONNECT_PROGRAM;

struct Options {
  std::uint64_t bytes = 1ULL << 30;  // one stream, each direction
  // Each of the parallel streams, each direction: by default the streams share one GiB, so
  // that a run stays within minutes; --parallel-bytes=1G moves a GiB on every stream.
  std::uint64_t parallelBytes = 32ULL << 20;
  int streams = kTargetStreams;
  int phaseLimit = 600;  // seconds
  std::uint64_t roundTrips = 10000;
  std::uint64_t setUps = 200;
  int starts = 20;
  std::set<std::string> paths{"tcp", "ssh", "pool"};
};

void usage() {
  std::cerr << "usage: pool_bench [--bytes=SIZE] [--parallel-bytes=SIZE] [--streams=N]\n"
               "                  [--round-trips=N] [--set-ups=N] [--starts=N]\n"
               "                  [--paths=tcp,ssh,pool] [--phase-limit=SECONDS]\n"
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

enum class Figure { rate, roundTripMedian, roundTripP99, setUpMedian, setUpP99, idleRSS, launch };

// One figure of one path: a measured phase (rate) or a single value.
struct Row {
  std::string path;
  Figure figure = Figure::rate;
  std::string fault;
  // rate
  int streams = 0;
  Direction direction = Direction::toDevice;
  std::uint64_t bytes = 0;  // all streams together
  double seconds = 0;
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
        return "MB";
      case Figure::launch:
        return "ms";
      default:
        return "us";
    }
  }
};

bool isLaunchLine(const std::string& line) {
  static const std::regex form(R"(^http://127\.0\.0\.1:[0-9]{1,5}/#[0-9a-f]{64}$)");
  return std::regex_match(line, form);
}

class Driver {
 public:
  Driver(Options o, std::string self) : o_(std::move(o)), self_(std::move(self)) {}

  int run() {
    prepareTLS();
    device_ = startRole("device", {"--role=device"}, {});
    devicePort_ = portOf(*device_, "port");
    bannerPort_ = portOf(*device_, "banner-port");
    relay_ = startRole("relay", {"--role=relay", "--tls=" + dir_.path()}, {});
    relayPort_ = portOf(*relay_, "port");

    if (o_.paths.count("tcp")) runTcp();
    if (o_.paths.count("ssh")) runSsh();
    if (o_.paths.count("pool")) runPool();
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

  // Runs one phase on the relay side: `verb` "tcp" connects to port directly, "pool" opens
  // pool streams to it.
  Row phase(const std::string& path, const std::string& verb, std::uint16_t port, int streams,
            Direction d, std::uint64_t bytesEach, Child* side) {
    Row r;
    r.path = path;
    r.streams = streams;
    r.direction = d;
    r.bytes = bytesEach * static_cast<std::uint64_t>(streams);
    std::fprintf(stderr, "%-14s %2d stream(s) %s ...", path.c_str(), streams, arrow(d));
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

  void phases(const std::string& path, const std::string& verb, std::uint16_t port, Child* side,
              const std::function<void()>& check) {
    for (const auto d : {Direction::toDevice, Direction::fromDevice}) {
      phase(path, verb, port, 1, d, o_.bytes, side);
      check();
    }
    for (const auto d : {Direction::toDevice, Direction::fromDevice}) {
      phase(path, verb, port, o_.streams, d, o_.parallelBytes, side);
      check();
    }
  }

  // Asks the relay side for a median and a 99th percentile ("rtt" or "setup") and keeps both.
  void timed(const std::string& path, const std::string& verb, const std::string& via,
             std::uint16_t port, std::uint64_t count, Figure median, Figure p99) {
    Row m;
    m.path = path;
    m.figure = median;
    Row q = m;
    q.figure = p99;
    std::fprintf(stderr, "%-14s %s x %llu ...", path.c_str(),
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

  void latencyAndSetUp(const std::string& path, const std::string& via, std::uint16_t echoPort,
                       std::uint16_t bannerPort, const std::function<void()>& check) {
    timed(path, "rtt", via, echoPort, o_.roundTrips, Figure::roundTripMedian, Figure::roundTripP99);
    check();
    timed(path, "setup", via, bannerPort, o_.setUps, Figure::setUpMedian, Figure::setUpP99);
    check();
  }

  // The resident memory of an idle device-side process.
  void idleRSS(const std::string& path, Child& side) {
    settle();
    Row r;
    r.path = path;
    r.figure = Figure::idleRSS;
    r.value = static_cast<double>(currentRSS(side.pid())) / kMB;
    if (r.value == 0) r.fault = "no VmRSS for " + side.name();
    // Mapped files (the program and its libraries) against the process's own memory.
    std::fprintf(stderr, "%-14s idle RSS %.1f MB: anonymous %.1f MB, files %.1f MB\n", path.c_str(),
                 r.value, static_cast<double>(statusBytes(side.pid(), "RssAnon")) / kMB,
                 static_cast<double>(statusBytes(side.pid(), "RssFile")) / kMB);
    rows_.push_back(r);
  }

  void runTcp() {
    phases("tcp loopback", "tcp", devicePort_, nullptr, [] {});
    latencyAndSetUp("tcp loopback", "tcp", devicePort_, bannerPort_, [] {});
  }

  void runSsh() {
    SshForward ssh(dir_.path(), {devicePort_, bannerPort_});
    sshCipher_ = ssh.cipher();
    const auto alive = [&] { ssh.checkAlive(); };
    idleRSS("ssh -R", ssh.client());
    phases("ssh -R", "tcp", ssh.port(0), &ssh.client(), alive);
    latencyAndSetUp("ssh -R", "tcp", ssh.port(0), ssh.port(1), alive);
  }

  void runPool() {
    auto connector =
        startRole("connector", {"--role=connector", "--relay-port=" + std::to_string(relayPort_)},
                  {"SSL_CERT_FILE=" + dir_.path() + "/ca.pem"});
    auto hello = connector->readLine(std::chrono::seconds(20));
    if (!hello || *hello != "ok") {
      throw Failure("connector: " + hello.value_or("no answer") + "\n" + connector->logTail());
    }
    const auto session = relay_->ask("session 10", std::chrono::seconds(20));
    if (session != "ok") throw Failure("relay: " + session);
    const auto alive = [&] {
      if (!connector->running()) {
        throw Failure("the connector ended during the run\n" + connector->logTail());
      }
    };
    idleRSS("pool session", *connector);
    phases("pool session", "pool", devicePort_, connector.get(), alive);
    latencyAndSetUp("pool session", "pool", devicePort_, bannerPort_, alive);
    const int status = connector->finish(std::chrono::seconds(5));
    connectorMaxRSS_ = static_cast<std::uint64_t>(connector->usage().ru_maxrss) * 1024;
    if (status != 0) {
      std::fprintf(stderr, "connector left with status %d\n%s", status,
                   connector->logTail().c_str());
    }
    launches();
  }

  // Starts quorvia-connect in interactive mode again and again with a HOME of the run's own;
  // the first start makes the identity there. Its management address is a loopback port where
  // nothing listens, so that nothing leaves the computer.
  void launches() {
    Row r;
    r.path = "pool session";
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

  static std::string fmt(double v, int decimals) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
  }

  const Row* find(const std::string& path, const std::string& label) const {
    for (const auto& r : rows_) {
      if (r.path == path && r.label() == label && r.fault.empty()) return &r;
    }
    return nullptr;
  }

  const Row* rate(const std::string& path, int streams, Direction d) const {
    Row key;
    key.streams = streams;
    key.direction = d;
    return find(path, key.label());
  }

  const Row* figure(const std::string& path, Figure f) const {
    Row key;
    key.figure = f;
    return find(path, key.label());
  }

  std::string ratio(const Row& r, const std::string& path) const {
    const Row* ref = find(path, r.label());
    if (!ref || !r.fault.empty() || r.path == path || ref->measure() <= 0) return "";
    return fmt(r.measure() / ref->measure(), 2);
  }

  void report() const {
    std::printf(
        "\nrelay-opened TCP streams on 127.0.0.1; %s per single stream, %s per stream "
        "with %d streams; %llu round trips of %zu bytes each way; %llu stream set-ups; "
        "%d starts\nMB = 10^6 bytes, us = microseconds\n",
        size(o_.bytes).c_str(), size(o_.parallelBytes).c_str(), o_.streams,
        static_cast<unsigned long long>(o_.roundTrips), kRequestSize,
        static_cast<unsigned long long>(o_.setUps), o_.starts);
    if (!sshCipher_.empty()) std::printf("ssh -R cipher: %s\n", sshCipher_.c_str());
    std::printf("\n%-13s %-25s %9s %-4s %7s %7s %14s %12s %15s\n", "path", "figure", "value",
                "unit", "vs ssh", "vs tcp", "side CPU s/GiB", "side peak MB", "relay CPU s/GiB");
    for (const auto& r : rows_) {
      const bool rated = r.figure == Figure::rate && r.fault.empty();
      std::string value = r.fault.empty() ? fmt(r.measure(), 1) : "FAILED";
      std::string cpu = rated && r.side ? fmt(r.sideCpuPerGiB(), 2) : "-";
      std::string peak = rated && r.side ? fmt(static_cast<double>(r.sidePeak) / kMB, 1) : "-";
      std::string relayCpu =
          rated ? fmt(r.relayCpu / (static_cast<double>(r.bytes) / kGiB), 2) : "-";
      std::printf("%-13s %-25s %9s %-4s %7s %7s %14s %12s %15s\n", r.path.c_str(),
                  r.label().c_str(), value.c_str(), r.unit(), ratio(r, "ssh -R").c_str(),
                  ratio(r, "tcp loopback").c_str(), cpu.c_str(), peak.c_str(), relayCpu.c_str());
    }
    for (const auto& r : rows_) {
      if (!r.fault.empty()) {
        std::printf("FAILED %s, %s: %s\n", r.path.c_str(), r.label().c_str(), r.fault.c_str());
      }
    }
    std::printf(
        "\"vs\" columns divide the figure by the same figure of that path (for times, below 1 "
        "is faster). \"side\" is the device-side process of the path: the connector\nfor the "
        "pool session, the ssh client for ssh -R; peak is VmHWM so far, idle RSS is VmRSS. "
        "\"relay CPU\" is the relay-side process: the lean relay for the\npool session, the "
        "TCP client otherwise.\n");
    targets();
    std::fflush(stdout);
  }

  static const char* verdict(bool met) { return met ? "met" : "MISSED"; }

  void shareTarget(const std::string& what, int streams, Direction d) const {
    const Row* pool = rate("pool session", streams, d);
    const Row* ssh = rate("ssh -R", streams, d);
    std::printf("  %s %s >= %.1f x ssh -R: ", what.c_str(), arrow(d), kMinShareOfSsh);
    if (!pool || !ssh) {
      std::printf("not measured\n");
      return;
    }
    const double share = pool->mbps() / ssh->mbps();
    std::printf("%.2f x  %s\n", share, verdict(share >= kMinShareOfSsh));
  }

  void cpuTarget(Direction d) const {
    const Row* pool = rate("pool session", 1, d);
    std::printf("  connector CPU, single stream %s <= %.1f s/GiB: ", arrow(d),
                kMaxConnectorCpuPerGiB);
    if (!pool) {
      std::printf("not measured\n");
      return;
    }
    const double perGiB = pool->sideCpuPerGiB();
    std::printf("%.2f s/GiB  %s\n", perGiB, verdict(perGiB <= kMaxConnectorCpuPerGiB));
  }

  void peakTarget() const {
    std::printf("  connector peak RSS with %d busy streams <= %.0f MB: ", kTargetStreams,
                kMaxConnectorRSS / kMB);
    std::uint64_t peak = 0;
    for (const auto d : {Direction::toDevice, Direction::fromDevice}) {
      if (const Row* r = rate("pool session", kTargetStreams, d))
        peak = std::max(peak, r->sidePeak);
    }
    if (peak == 0) {
      std::printf("not measured\n");
      return;
    }
    const double mb = static_cast<double>(peak) / kMB;
    std::printf("%.1f MB  %s\n", mb, verdict(static_cast<double>(peak) <= kMaxConnectorRSS));
  }

  void roundTripTarget() const {
    const Row* pool = figure("pool session", Figure::roundTripMedian);
    const Row* ssh = figure("ssh -R", Figure::roundTripMedian);
    std::printf("  round trip median <= %.1f x ssh -R: ", kMaxRoundTripOfSsh);
    if (!pool || !ssh || ssh->value <= 0) {
      std::printf("not measured\n");
      return;
    }
    const double share = pool->value / ssh->value;
    std::printf("%.2f x (%.1f us against %.1f us)  %s\n", share, pool->value, ssh->value,
                verdict(share <= kMaxRoundTripOfSsh));
  }

  // A pool figure against a fixed bound in the figure's unit.
  void boundTarget(Figure f, const char* what, double bound) const {
    const Row* pool = figure("pool session", f);
    std::printf("  %s <= %.0f %s: ", what, bound, pool ? pool->unit() : "");
    if (!pool) {
      std::printf("not measured\n");
      return;
    }
    std::printf("%.1f %s  %s\n", pool->value, pool->unit(), verdict(pool->value <= bound));
  }

  void targets() const {
    if (!o_.paths.count("pool")) return;
    std::printf("\ntargets\n");
    for (const auto d : {Direction::toDevice, Direction::fromDevice}) {
      shareTarget("single stream", 1, d);
    }
    for (const auto d : {Direction::toDevice, Direction::fromDevice}) {
      shareTarget(std::to_string(kTargetStreams) + " streams", kTargetStreams, d);
    }
    for (const auto d : {Direction::toDevice, Direction::fromDevice}) cpuTarget(d);
    peakTarget();
    roundTripTarget();
    boundTarget(Figure::idleRSS, "connector idle RSS, session up, no stream", kMaxIdleRSS / kMB);
    boundTarget(Figure::launch, "quorvia-connect exec->launch line, median", kMaxLaunchMillis);
    if (connectorMaxRSS_ > 0) {
      std::printf("  (getrusage of the connector at exit: max RSS %.1f MB)\n",
                  static_cast<double>(connectorMaxRSS_) / kMB);
    }
  }

  static std::string size(std::uint64_t b) {
    if (b % (1ULL << 30) == 0) return std::to_string(b >> 30) + " GiB";
    if (b % (1ULL << 20) == 0) return std::to_string(b >> 20) + " MiB";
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
  std::uint64_t connectorMaxRSS_ = 0;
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
