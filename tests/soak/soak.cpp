// pool_soak: one pool session against the relay double (real TLS on 127.0.0.1, in this
// process), then many relay-opened streams to a TCP device on 127.0.0.1, with random aborts,
// half-closes and resets at both ends. After every round of 1000 streams the process's open
// descriptors, its resident memory and the session's census (registered streams, live Stream
// objects, running coroutines) are sampled and held to fixed bounds; every byte that arrives
// is checked against the pattern it was sent from. A program, not a unit test: CTest runs a
// short version (soak.short). The full run, in a release build:
//
//   cmake --preset release && nice cmake --build --preset release -j2 --target pool_soak
//   build/release/tests/soak/pool_soak --streams 100000 --seconds 1800
//
// A run is repeated with the seed it prints (--seed).

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/base/socket_conn.hpp"
#include "quorvia/build_settings.hpp"
#include "tavrel/session.hpp"
#include "tests/support/pool_binding.hpp"
#include "tests/support/relay_double.hpp"
#include "tests/support/test_ca.hpp"

namespace quorvia::soak {
namespace {

using namespace std::chrono_literals;
using quorvia::testing::RelayDouble;
using quorvia::testing::StreamState;
using tavrel::Census;
using tcp = asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// ---- Bounds ----
constexpr std::uint64_t kRound = 1000;               // streams between two samples
constexpr long kFdSlack = 4;                         // descriptors either side of the baseline
constexpr std::int64_t kRssGrowthBytes = 2ll << 20;  // above the post-warm-up sample
constexpr Clock::duration kStreamLimit = 20s;        // one stream, from "open" to its end
constexpr Clock::duration kIdleLimit = 5s;           // the session back to idle after a round
constexpr std::uint64_t kMaxSeconds = 7 * 24 * 3600;
constexpr std::size_t kHeaderBytes = 8;  // the stream's number, first on the wire
// AddressSanitizer keeps freed memory in quarantine, so resident memory grows by design there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRssChecked = false;
#else
constexpr bool kRssChecked = true;
#endif

struct Options {
  std::uint64_t streams = 100000;
  std::chrono::seconds seconds{1800};
  std::uint64_t seed = 0;
  std::size_t concurrency = 16;
  std::uint64_t warmup = 5000;
  bool help = false;
};

void usage(std::FILE* out) {
  std::fprintf(
      out,
      "usage: pool_soak [--streams N] [--seconds S] [--seed X] [--concurrency K] "
      "[--warmup W]\n"
      "  --streams N      relay-opened streams in total (default 100000)\n"
      "  --seconds S      overall time bound; the run stops after the round in "
      "progress (default 1800)\n"
      "  --seed X         seed of the streams' random plans (default: from the clock; "
      "always printed)\n"
      "  --concurrency K  streams in flight at once, 1..32 (default 16)\n"
      "  --warmup W       streams before the baseline sample (default 5000)\n"
      "Bounds, checked after every round of %" PRIu64
      " streams:\n"
      "  - the session returns to its idle census (registered streams, live Stream\n"
      "    objects, running coroutines) within %lld s;\n"
      "  - after the warm-up, open descriptors stay within %ld of the baseline (the first\n"
      "    sample after the warm-up) and resident memory grows at most %lld KiB above "
      "it%s;\n"
      "  - every stream reaches the device and ends within %lld s, every byte that\n"
      "    arrives matches its pattern, and a stream whose ends both ended in order\n"
      "    carries every byte;\n"
      "  - once the session is closed, its census is zero and the event loop runs dry.\n"
      "Exit status 0 when every bound held, 1 when one broke, 2 on an option error.\n",
      kRound,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kIdleLimit).count()),
      kFdSlack, static_cast<long long>(kRssGrowthBytes / 1024),
      kRssChecked ? "" : " (not checked under AddressSanitizer)",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::seconds>(kStreamLimit).count()));
}

std::optional<std::uint64_t> number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') return std::nullopt;
  return v;
}

// nullopt after an error, which has been printed.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  o.seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      o.help = true;
      return o;
    }
    std::optional<std::uint64_t> v = i + 1 < argc ? number(argv[i + 1]) : std::nullopt;
    if (!v) {
      std::fprintf(stderr, "pool_soak: %s needs a number\n", flag.c_str());
      return std::nullopt;
    }
    ++i;
    if (flag == "--streams" && *v > 0) {
      o.streams = *v;
    } else if (flag == "--seconds" && *v > 0 && *v <= kMaxSeconds) {
      o.seconds = std::chrono::seconds(*v);
    } else if (flag == "--seed") {
      o.seed = *v;
    } else if (flag == "--concurrency" && *v >= 1 && *v <= tavrel::kMaxStreams) {
      o.concurrency = static_cast<std::size_t>(*v);
    } else if (flag == "--warmup") {
      o.warmup = *v;
    } else {
      std::fprintf(stderr, "pool_soak: bad option %s %s\n", flag.c_str(), argv[i]);
      return std::nullopt;
    }
  }
  return o;
}

// ---- Plans: what each stream does, from the seed and its number alone ----

// SplitMix64: cheap, and the same sequence for the same seed on every platform.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
};

enum class Ending { clean, relayClose, deviceClose, deviceReset };
constexpr const char* kEndingNames[] = {"clean", "relay-close", "device-close", "device-reset"};

struct Plan {
  Ending ending = Ending::clean;
  std::uint64_t relayBytes = 0;   // pattern bytes the relay sends after the header, then "end"
  std::uint64_t deviceBytes = 0;  // pattern bytes the device sends
  // relay-close: pattern bytes sent before "close"; device-close/-reset: bytes read before
  // the device aborts.
  std::uint64_t cut = 0;
  bool closeAtOnce = false;      // relay-close: "close" right after "open", before "ready"
  bool deviceEndsFirst = false;  // clean: the device sends and shuts its side before reading
};

// Mostly short streams, now and then one that needs several credit windows.
std::uint64_t size(Random& r) {
  const auto kind = r.below(100);
  if (kind < 40) return r.below(1025);
  if (kind < 92) return 1024 + r.below(15 * 1024);
  return 16 * 1024 + r.below(144 * 1024);
}

Plan planFor(std::uint64_t seed, std::uint64_t k) {
  Random r{seed ^ (k * 0xD1B54A32D192ED03ull)};
  Plan p;
  const auto e = r.below(10);
  p.ending = e < 4   ? Ending::clean
             : e < 6 ? Ending::relayClose
             : e < 8 ? Ending::deviceClose
                     : Ending::deviceReset;
  p.relayBytes = size(r);
  p.deviceBytes = size(r);
  p.cut = r.below(p.relayBytes + 1);
  p.closeAtOnce = r.below(4) == 0;
  p.deviceEndsFirst = r.below(2) == 0;
  return p;
}

// Where in the bulk pattern stream k's device bytes start, so that streams differ.
std::uint64_t deviceOffset(std::uint64_t k) {
  return (k * 7919) % (1u << 24);
}

std::string header(std::uint64_t k) {
  std::string h(kHeaderBytes, '\0');
  for (std::size_t i = 0; i < kHeaderBytes; ++i) h[i] = static_cast<char>((k >> (8 * i)) & 0xff);
  return h;
}

std::uint64_t headerValue(const std::array<unsigned char, kHeaderBytes>& h) {
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < kHeaderBytes; ++i) k |= std::uint64_t{h[i]} << (8 * i);
  return k;
}

// ---- Samples ----

long openDescriptors() {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

std::int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

struct Sample {
  std::uint64_t streams = 0;
  double seconds = 0;
  long fds = 0;
  std::int64_t rss = 0;
  Census census;
  std::size_t device = 0;  // device connections still open
};

void printHeading() {
  std::printf("%8s %8s %5s %9s %10s %8s %6s %7s\n", "streams", "seconds", "fds", "rss_kib",
              "registered", "streams", "tasks", "device");
}

void print(const Sample& s) {
  std::printf("%8" PRIu64 " %8.1f %5ld %9lld %10zu %8zu %6zu %7zu\n", s.streams, s.seconds, s.fds,
              static_cast<long long>(s.rss / 1024), s.census.registered, s.census.streams,
              s.census.tasks, s.device);
  std::fflush(stdout);
}

std::string describe(const Census& c) {
  return std::to_string(c.registered) + " registered, " + std::to_string(c.streams) +
         " Stream objects, " + std::to_string(c.tasks) + " tasks";
}

// ---- The world: relay, device and the bookkeeping both sides share ----

struct Counts {
  std::uint64_t endings[4] = {};
  std::uint64_t refused = 0;   // closed by the connector before reaching the device
  std::uint64_t noHeader = 0;  // device connections ended before the header (relay-close)
  std::uint64_t relayToDevice = 0;
  std::uint64_t deviceToRelay = 0;
};

struct World {
  World(std::uint64_t s, RelayDouble& r, Context c) : seed(s), relay(r), root(std::move(c)) {}

  std::uint64_t seed = 0;
  RelayDouble& relay;
  Context root;
  std::uint16_t devicePort = 0;
  std::size_t deviceOpen = 0;
  std::size_t inFlight = 0;
  std::map<std::uint64_t, std::string> cleanResults;  // device verdicts of clean streams
  std::optional<std::string> failure;
  Counts tally;

  void fail(std::string text) {
    if (!failure) failure = std::move(text);
  }
};

std::string streamName(std::uint64_t k, const Plan& p) {
  return "stream " + std::to_string(k) + " (" + kEndingNames[static_cast<int>(p.ending)] +
         ", relay " + std::to_string(p.relayBytes) + " B, device " + std::to_string(p.deviceBytes) +
         " B, cut " + std::to_string(p.cut) + ")";
}

// Counts one open device connection while it lives.
class DeviceHold {
 public:
  explicit DeviceHold(World& w) : w_(w) { ++w_.deviceOpen; }
  ~DeviceHold() { --w_.deviceOpen; }
  DeviceHold(const DeviceHold&) = delete;
  DeviceHold& operator=(const DeviceHold&) = delete;

 private:
  World& w_;
};

asio::awaitable<void> pause(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(tuple);
}

// Polls every millisecond until pred holds; false once the deadline passed.
asio::awaitable<bool> until(const std::function<bool()>& pred, Clock::time_point deadline) {
  while (!pred()) {
    if (Clock::now() >= deadline) co_return false;
    co_await pause(1ms);
  }
  co_return true;
}

// ---- Device ----

struct ReadOutcome {
  std::uint64_t bytes = 0;
  bool eof = false;
};

// Reads pattern bytes from stream offset `from` until `limit` bytes, the end or an error,
// checking each against the pattern; a mismatch fails the run.
asio::awaitable<ReadOutcome> readChecked(World& w, tcp::socket& s, std::uint64_t from,
                                         std::uint64_t limit, const std::string& name) {
  ReadOutcome out;
  std::vector<char> buf(64 * 1024);
  while (out.bytes < limit) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - out.bytes));
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), want), tuple);
    if (ec) {
      out.eof = ec == asio::error::eof;
      break;
    }
    const std::string expected = testing::bulkPattern(from + out.bytes, n);
    if (std::memcmp(buf.data(), expected.data(), n) != 0) {
      w.fail(name + ": relay bytes arrived corrupted at the device near offset " +
             std::to_string(from + out.bytes));
      break;
    }
    out.bytes += n;
  }
  w.tally.relayToDevice += out.bytes;
  co_return out;
}

asio::awaitable<bool> writePattern(tcp::socket& s, std::uint64_t k, std::uint64_t n) {
  const std::string bytes = testing::bulkPattern(deviceOffset(k), static_cast<std::size_t>(n));
  auto [ec, written] = co_await asio::async_write(s, asio::buffer(bytes), tuple);
  co_return !ec;
}

// An abort: a plain close, or a reset (SO_LINGER 0, then close) that drops unsent bytes.
void abortDevice(tcp::socket& s, bool reset) {
  boost::system::error_code ignored;
  if (reset) s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

asio::awaitable<void> serveClean(World& w, tcp::socket& s, std::uint64_t k, const Plan& p,
                                 const std::string& name) {
  boost::system::error_code ignored;
  bool wrote = true;
  if (p.deviceEndsFirst) {
    wrote = co_await writePattern(s, k, p.deviceBytes);
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }
  const auto got = co_await readChecked(w, s, kHeaderBytes, UINT64_MAX, name);
  if (!p.deviceEndsFirst) {
    wrote = co_await writePattern(s, k, p.deviceBytes);
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }
  std::string verdict;
  if (!got.eof || got.bytes != p.relayBytes) {
    verdict = "device read " + std::to_string(got.bytes) + " B" + (got.eof ? " and the end" : "") +
              ", expected " + std::to_string(p.relayBytes) + " B and the end";
  } else if (!wrote) {
    verdict = "device could not write its bytes";
  }
  w.cleanResults[k] = verdict;
  s.close(ignored);
}

asio::awaitable<void> serveDevice(World& w, tcp::socket s) {
  DeviceHold open(w);
  // A device that waits longer than a stream may take is a stall; closing its socket ends it.
  auto limit = w.root.withTimeout(kStreamLimit);
  auto stop = limit.onDone([&s] {
    boost::system::error_code ignored;
    s.close(ignored);
  });
  std::array<unsigned char, kHeaderBytes> h{};
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(h), tuple);
  if (ec) {
    ++w.tally.noHeader;
    co_return;
  }
  const std::uint64_t k = headerValue(h);
  const Plan p = planFor(w.seed, k);
  const std::string name = streamName(k, p);
  switch (p.ending) {
    case Ending::clean:
      co_await serveClean(w, s, k, p, name);
      break;
    case Ending::relayClose:
      co_await writePattern(s, k, p.deviceBytes);
      co_await readChecked(w, s, kHeaderBytes, UINT64_MAX, name);
      break;
    case Ending::deviceClose:
    case Ending::deviceReset:
      co_await writePattern(s, k, p.deviceBytes);
      co_await readChecked(w, s, kHeaderBytes, p.cut, name);
      abortDevice(s, p.ending == Ending::deviceReset);
      break;
  }
  if (limit.deadlineExceeded() && !w.root.done()) {
    w.fail(name + ": stalled at the device for " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStreamLimit).count()) +
           " s");
  }
}

asio::awaitable<void> acceptDevices(World& w, tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(tuple);
    if (ec) {
      if (ec != asio::error::operation_aborted && acceptor.is_open()) {
        w.fail("device accept failed: " + ec.message());
      }
      co_return;
    }
    asio::co_spawn(acceptor.get_executor(), serveDevice(w, std::move(s)), asio::detached);
  }
}

// ---- Streams, as the relay drives them ----

// The relay has nothing more to expect from the connector on this stream.
bool relayDone(const StreamState& st) {
  return st.closeSent || st.connectorClosed || (st.connectorEnded && st.endSent);
}

std::string relayView(const std::optional<StreamState>& st) {
  if (!st) return "relay has no record";
  return "relay: ready " + std::to_string(st->ready) + ", sent " + std::to_string(st->sentBytes) +
         " B, end sent " + std::to_string(st->endSent) + ", close sent " +
         std::to_string(st->closeSent) + ", received " + std::to_string(st->receivedBytes) +
         " B, connector end " + std::to_string(st->connectorEnded) + ", connector close " +
         std::to_string(st->connectorClosed);
}

// The device's bytes as the relay received them: a prefix of the pattern, and all of it when
// both ends ended in order.
void checkRelaySide(World& w, std::uint64_t k, const Plan& p, const StreamState& st,
                    const std::string& name) {
  w.tally.deviceToRelay += st.receivedBytes;
  const bool prefix =
      st.receivedBytes <= p.deviceBytes &&
      st.receivedSum == testing::checksum(testing::bulkPattern(
                            deviceOffset(k), static_cast<std::size_t>(st.receivedBytes)));
  if (!prefix) w.fail(name + ": device bytes arrived corrupted at the relay; " + relayView(st));
  if (p.ending != Ending::clean) return;
  if (st.connectorClosed) {
    w.fail(name + ": the connector aborted a stream that both ends ended in order; " +
           relayView(st));
  } else if (st.receivedBytes != p.deviceBytes) {
    w.fail(name + ": the relay received " + std::to_string(st.receivedBytes) + " of " +
           std::to_string(p.deviceBytes) + " device bytes");
  }
}

asio::awaitable<void> runStream(World& w, std::uint64_t k) {
  const Plan p = planFor(w.seed, k);
  const std::string name = streamName(k, p);
  const auto deadline = Clock::now() + kStreamLimit;
  ++w.tally.endings[static_cast<int>(p.ending)];
  const std::string id = w.relay.openBulk("127.0.0.1", w.devicePort, "tcp", p.relayBytes);
  // Queued before "ready" can arrive, so it leaves ahead of the pattern bytes.
  w.relay.write(id, header(k));
  std::optional<StreamState> st;
  auto sees = [&](const std::function<bool(const StreamState&)>& pred) {
    return [&, pred] {
      st = w.relay.stream(id);
      return st && pred(*st);
    };
  };
  if (p.ending == Ending::relayClose) {
    if (!p.closeAtOnce) {
      co_await until(sees([&](const StreamState& s) {
                       return relayDone(s) || s.sentBytes >= kHeaderBytes + p.cut;
                     }),
                     deadline);
    }
    w.relay.closeStream(id);
  }
  if (!co_await until(sees(relayDone), deadline)) {
    w.fail(name + ": stalled, unfinished after " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStreamLimit).count()) +
           " s; " + relayView(st));
  } else if (st->connectorClosed && !st->ready && !st->closeSent) {
    // The driver leaves room for every stream and the device accepts every dial.
    ++w.tally.refused;
    w.fail(name + ": closed by the connector before it reached the device; " + relayView(st));
  } else {
    checkRelaySide(w, k, p, *st, name);
    if (p.ending == Ending::clean) {
      if (!co_await until([&] { return w.cleanResults.contains(k); }, deadline)) {
        w.fail(name + ": the device never finished");
      } else if (!w.cleanResults[k].empty()) {
        w.fail(name + ": " + w.cleanResults[k]);
      }
      w.cleanResults.erase(k);
    }
  }
  w.relay.forget(id);
  --w.inFlight;
}

// ---- The run ----

struct Outcome {
  std::vector<Sample> samples;
  std::uint64_t streams = 0;
  bool timeBound = false;
};

Sample sample(const World& w, const tavrel::Session& s, std::uint64_t streams,
              Clock::time_point start) {
  return {streams,           std::chrono::duration<double>(Clock::now() - start).count(),
          openDescriptors(), residentBytes(),
          s.census(),        w.deviceOpen};
}

// After the warm-up, holds a sample to the baseline.
void checkBounds(World& w, const Sample& base, const Sample& s) {
  if (s.fds > base.fds + kFdSlack || s.fds < base.fds - kFdSlack) {
    w.fail("open descriptors at " + std::to_string(s.streams) +
           " streams: " + std::to_string(s.fds) + ", outside the baseline " +
           std::to_string(base.fds) + " ± " + std::to_string(kFdSlack));
  }
  if (kRssChecked && s.rss - base.rss > kRssGrowthBytes) {
    w.fail("resident memory at " + std::to_string(s.streams) +
           " streams: " + std::to_string(s.rss / 1024) + " KiB, more than " +
           std::to_string(kRssGrowthBytes / 1024) + " KiB above the baseline " +
           std::to_string(base.rss / 1024) + " KiB");
  }
}

// Starts the streams of one round, at most `concurrency` in flight and never more than the
// session has room for: streams it still holds count against that room too.
asio::awaitable<void> runRound(World& w, const tavrel::Session& s, std::uint64_t from,
                               std::uint64_t to, std::size_t concurrency) {
  for (std::uint64_t k = from; k < to && !w.failure; ++k) {
    const bool room = co_await until(
        [&] {
          return w.inFlight < concurrency &&
                 w.inFlight + s.census().registered < tavrel::kMaxStreams;
        },
        Clock::now() + kStreamLimit);
    if (!room) {
      w.fail("no room for stream " + std::to_string(k) +
             " within the stream limit: " + describe(s.census()));
      break;
    }
    ++w.inFlight;
    asio::co_spawn(w.root.executor(), runStream(w, k), asio::detached);
  }
  // Every stream ends by itself within its limit.
  co_await until([&] { return w.inFlight == 0; }, Clock::time_point::max());
}

asio::awaitable<Outcome> run(World& w, tavrel::Session& s, const Options& o) {
  Outcome out;
  const auto start = Clock::now();
  const Census idle = s.census();
  out.samples.push_back(sample(w, s, 0, start));
  printHeading();
  print(out.samples.back());
  std::optional<Sample> base;
  for (std::uint64_t done = 0; done < o.streams && !w.failure;) {
    if (Clock::now() - start >= o.seconds) {
      out.timeBound = true;
      break;
    }
    const std::uint64_t to = std::min(done + kRound, o.streams);
    co_await runRound(w, s, done, to, o.concurrency);
    done = to;
    out.streams = done;
    if (w.failure) break;
    const bool settled = co_await until([&] { return s.census() == idle && w.deviceOpen == 0; },
                                        Clock::now() + kIdleLimit);
    out.samples.push_back(sample(w, s, done, start));
    print(out.samples.back());
    if (!settled) {
      w.fail("not idle " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kIdleLimit).count()) +
             " s after " + std::to_string(done) + " streams: " + describe(s.census()) + " (idle: " +
             describe(idle) + "), " + std::to_string(w.deviceOpen) + " device connections open");
      break;
    }
    if (!base && done >= o.warmup) base = out.samples.back();
    if (base) checkBounds(w, *base, out.samples.back());
  }
  co_return out;
}

// The session, the device and the rounds; the session must leave nothing running behind.
asio::awaitable<Outcome> soak(World& w, const Options& o) {
  tcp::acceptor acceptor(w.root.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  w.devicePort = acceptor.local_endpoint().port();
  asio::co_spawn(w.root.executor(), acceptDevices(w, acceptor), asio::detached);
  Outcome out;
  tavrel::Seams seams;
  seams.route = testing::pool01At(w.relay.port());
  auto s = co_await tavrel::connect(w.root, testing::kPoolInstallation, std::string(64, 'e'), {},
                                    testing::dialLoopback, {}, testing::poolBinding("pool01", 24h),
                                    seams);
  if (!s.ok()) {
    w.fail("no pool session: " + s.err.message());
  } else {
    out = co_await run(w, *s.value, o);
    s.value->Close();
    const bool ended =
        co_await until([&] { return s.value->census() == Census{}; }, Clock::now() + kIdleLimit);
    if (!ended && !w.failure) {
      w.fail("after Close the session still holds " + describe(s.value->census()));
    }
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  co_return out;
}

void summary(const World& w, const Options& o, const Outcome& out) {
  const double seconds = out.samples.empty() ? 0 : out.samples.back().seconds;
  const auto& t = w.tally;
  std::printf("endings: clean %" PRIu64 ", relay-close %" PRIu64 ", device-close %" PRIu64
              ", device-reset %" PRIu64 "; refused %" PRIu64
              "; device connections closed "
              "before the header %" PRIu64 "; relay->device %.1f MiB, device->relay %.1f MiB\n",
              t.endings[0], t.endings[1], t.endings[2], t.endings[3], t.refused, t.noHeader,
              static_cast<double>(t.relayToDevice) / (1 << 20),
              static_cast<double>(t.deviceToRelay) / (1 << 20));
  if (w.failure) {
    std::printf("pool_soak: FAILED after %" PRIu64 " streams: %s (seed %" PRIu64
                "; repeat with --seed %" PRIu64 ")\n",
                out.streams, w.failure->c_str(), o.seed, o.seed);
    return;
  }
  long fdMin = LONG_MAX, fdMax = 0;
  std::int64_t rssMin = INT64_MAX, rssMax = 0;
  for (const auto& s : out.samples) {
    if (s.streams < o.warmup) continue;
    fdMin = std::min(fdMin, s.fds);
    fdMax = std::max(fdMax, s.fds);
    rssMin = std::min(rssMin, s.rss);
    rssMax = std::max(rssMax, s.rss);
  }
  std::printf(
      "pool_soak: ok: %" PRIu64 " streams in %.1f s (%.0f streams/s), seed %" PRIu64
      ", concurrency %zu%s; after the warm-up fds %ld..%ld (bound ±%ld), rss %.1f..%.1f "
      "MiB (bound +%.1f MiB%s), idle census at every round\n",
      out.streams, seconds, seconds > 0 ? static_cast<double>(out.streams) / seconds : 0.0, o.seed,
      o.concurrency, out.timeBound ? " (stopped by --seconds)" : "", fdMin == LONG_MAX ? 0 : fdMin,
      fdMax, kFdSlack, rssMin == INT64_MAX ? 0.0 : static_cast<double>(rssMin) / (1 << 20),
      static_cast<double>(rssMax) / (1 << 20), static_cast<double>(kRssGrowthBytes) / (1 << 20),
      kRssChecked ? "" : ", not checked under AddressSanitizer");
}

int runProgram(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    usage(stderr);
    return 2;
  }
  const Options& o = *options;
  if (o.help) {
    usage(stdout);
    return 0;
  }
  std::printf("pool_soak: %" PRIu64 " streams, seed %" PRIu64 ", concurrency %zu, warm-up %" PRIu64
              ", time bound %llds\n",
              o.streams, o.seed, o.concurrency, o.warmup,
              static_cast<long long>(o.seconds.count()));

  testing::TestCA ca;
  testing::ScopedCertFile certFile(ca.certFile());
  RelayDouble relay(ca, {settings::kPool01Host});
  relay.keepStreamFrames(false);

  asio::io_context io;
  World w{o.seed, relay, Context::background(io.get_executor())};
  Outcome out;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out = co_await soak(w, o);
        finished = true;
        w.root.cancel();
      },
      asio::detached);
  // Every stream and every round is bounded on its own; this bounds the rest.
  const auto bound = Clock::now() + o.seconds + 2 * kStreamLimit + 2 * kIdleLimit + 30s;
  while (!finished && !io.stopped() && Clock::now() < bound) io.run_one_until(bound);
  if (!finished) w.fail("the run did not finish within its time bound");
  // With the session closed and the root ended, every task must end by itself.
  io.run_for(kIdleLimit);
  if (finished && !io.stopped()) w.fail("tasks still running after the session and root ended");
  summary(w, o, out);
  return w.failure ? 1 : 0;
}

}  // namespace
}  // namespace quorvia::soak

int main(int argc, char** argv) {
  return quorvia::soak::runProgram(argc, argv);
}
