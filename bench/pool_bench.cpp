// Throughput and memory of the pool session against the reference paths. See README.md.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "bench/process.hpp"
#include "bench/roles.hpp"
#include "bench/ssh_forward.hpp"
#include "bench/transfer.hpp"
#include "quorvia/build_settings.hpp"
#include "tests/support/test_ca.hpp"

namespace quorvia::bench {
namespace {

constexpr double kMB = 1e6;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// Targets: a single pool stream at least this share of the ssh -R rate, and the connector's
// peak resident memory with the parallel streams busy.
constexpr double kMinShareOfSsh = 0.5;
constexpr double kMaxConnectorRSS = 24 * kMB;

struct Options {
  std::uint64_t bytes = 1ULL << 30;  // one stream, each direction
  // Each of the parallel streams, each direction: by default the streams share one GiB, so
  // that a run stays within minutes; --parallel-bytes=1G moves a GiB on every stream.
  std::uint64_t parallelBytes = 32ULL << 20;
  int streams = 32;
  int phaseLimit = 600;  // seconds
  std::set<std::string> paths{"tcp", "ssh", "pool"};
};

void usage() {
  std::cerr << "usage: pool_bench [--bytes=SIZE] [--parallel-bytes=SIZE] [--streams=N]\n"
               "                  [--paths=tcp,ssh,pool] [--phase-limit=SECONDS]\n"
               "SIZE is a number with an optional K, M or G (binary units).\n";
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

// One measured phase.
struct Row {
  std::string path;
  int streams = 0;
  Direction direction = Direction::toDevice;
  std::uint64_t bytes = 0;  // all streams together
  double seconds = 0;
  std::string fault;
  // The device-side process of the path (the connector, the ssh client), when it has one.
  bool side = false;
  double sideCpu = 0;
  std::uint64_t sidePeak = 0;
  double relayCpu = 0;  // the relay-side process (lean relay or TCP client)

  double mbps() const { return fault.empty() ? static_cast<double>(bytes) / kMB / seconds : 0; }
};

const char* arrow(Direction d) {
  return d == Direction::toDevice ? "relay->device" : "device->relay";
}

class Driver {
 public:
  Driver(Options o, std::string self) : o_(std::move(o)), self_(std::move(self)) {}

  int run() {
    prepareTLS();
    device_ = startRole("device", {"--role=device"}, {});
    devicePort_ = portOf(*device_);
    relay_ = startRole("relay", {"--role=relay", "--tls=" + dir_.path()}, {});
    relayPort_ = portOf(*relay_);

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

  static std::uint16_t portOf(Child& c) {
    auto line = c.readLine(std::chrono::seconds(15));
    if (!line || line->rfind("port ", 0) != 0) {
      throw Failure(c.name() + " did not start\n" + c.logTail());
    }
    return static_cast<std::uint16_t>(std::stoi(line->substr(5)));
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
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (interrupted()) throw Failure("interrupted");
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

  void runTcp() {
    phases("tcp loopback", "tcp", devicePort_, nullptr, [] {});
  }

  void runSsh() {
    SshForward ssh(dir_.path(), devicePort_);
    sshCipher_ = ssh.cipher();
    phases("ssh -R", "tcp", ssh.port(), &ssh.client(), [&] { ssh.checkAlive(); });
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
    const double startCpu = cpuSeconds(connector->pid());
    phases("pool session", "pool", devicePort_, connector.get(), [&] {
      if (!connector->running()) {
        throw Failure("the connector ended during the run\n" + connector->logTail());
      }
    });
    idleCpu_ = startCpu;
    const int status = connector->finish(std::chrono::seconds(5));
    connectorMaxRSS_ = static_cast<std::uint64_t>(connector->usage().ru_maxrss) * 1024;
    if (status != 0) {
      std::fprintf(stderr, "connector left with status %d\n%s", status,
                   connector->logTail().c_str());
    }
  }

  static std::string fmt(double v, int decimals) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
  }

  const Row* find(const std::string& path, int streams, Direction d) const {
    for (const auto& r : rows_) {
      if (r.path == path && r.streams == streams && r.direction == d && r.fault.empty()) return &r;
    }
    return nullptr;
  }

  std::string ratio(const Row& r, const std::string& path) const {
    const Row* ref = find(path, r.streams, r.direction);
    if (!ref || !r.fault.empty() || r.path == path) return "";
    return fmt(r.mbps() / ref->mbps(), 2);
  }

  void report() const {
    std::printf(
        "\nrelay-opened TCP streams on 127.0.0.1; %s per single stream, %s per stream "
        "with %d streams; MB = 10^6 bytes\n",
        size(o_.bytes).c_str(), size(o_.parallelBytes).c_str(), o_.streams);
    if (!sshCipher_.empty()) std::printf("ssh -R cipher: %s\n", sshCipher_.c_str());
    std::printf("\n%-13s %7s  %-13s %9s %7s %7s %14s %12s %15s\n", "path", "streams", "direction",
                "MB/s", "vs ssh", "vs tcp", "side CPU s/GiB", "side peak MB", "relay CPU s/GiB");
    for (const auto& r : rows_) {
      std::string rate = r.fault.empty() ? fmt(r.mbps(), 1) : "FAILED";
      std::string cpu = r.side && r.fault.empty()
                            ? fmt(r.sideCpu / (static_cast<double>(r.bytes) / kGiB), 2)
                            : "-";
      std::string peak = r.side ? fmt(static_cast<double>(r.sidePeak) / kMB, 1) : "-";
      std::string relayCpu =
          r.fault.empty() ? fmt(r.relayCpu / (static_cast<double>(r.bytes) / kGiB), 2) : "-";
      std::printf("%-13s %7d  %-13s %9s %7s %7s %14s %12s %15s\n", r.path.c_str(), r.streams,
                  arrow(r.direction), rate.c_str(), ratio(r, "ssh -R").c_str(),
                  ratio(r, "tcp loopback").c_str(), cpu.c_str(), peak.c_str(), relayCpu.c_str());
    }
    for (const auto& r : rows_) {
      if (!r.fault.empty()) {
        std::printf("FAILED %s, %d stream(s), %s: %s\n", r.path.c_str(), r.streams,
                    arrow(r.direction), r.fault.c_str());
      }
    }
    std::printf(
        "\"side\" is the device-side process of the path: the connector for the pool "
        "session, the ssh client for ssh -R; peak is VmHWM so far. \"relay CPU\" is the\n"
        "relay-side process: the lean relay for the pool session, the TCP client otherwise.\n");
    targets();
    std::fflush(stdout);
  }

  void targets() const {
    if (!o_.paths.count("pool")) return;
    std::printf("\ntargets\n");
    for (const auto d : {Direction::toDevice, Direction::fromDevice}) {
      const Row* pool = find("pool session", 1, d);
      const Row* ssh = find("ssh -R", 1, d);
      if (!pool || !ssh) {
        std::printf("  single stream %s >= %.1f x ssh -R: not measured\n", arrow(d),
                    kMinShareOfSsh);
        continue;
      }
      const double share = pool->mbps() / ssh->mbps();
      std::printf("  single stream %s >= %.1f x ssh -R: %.2f x  %s\n", arrow(d), kMinShareOfSsh,
                  share, share >= kMinShareOfSsh ? "met" : "MISSED");
    }
    std::uint64_t peak = 0;
    bool measured = false;
    for (const auto& r : rows_) {
      if (r.path == "pool session" && r.streams == o_.streams && r.fault.empty()) {
        measured = true;
        peak = std::max(peak, r.sidePeak);
      }
    }
    if (!measured) {
      std::printf("  connector peak RSS with %d busy streams <= 24 MB: not measured\n", o_.streams);
    } else {
      std::printf("  connector peak RSS with %d busy streams <= 24 MB: %.1f MB  %s\n", o_.streams,
                  static_cast<double>(peak) / kMB,
                  static_cast<double>(peak) <= kMaxConnectorRSS ? "met" : "MISSED");
    }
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
  std::uint16_t relayPort_ = 0;
  std::uint64_t phase_ = 0;
  std::vector<Row> rows_;
  std::string sshCipher_;
  double idleCpu_ = 0;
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
