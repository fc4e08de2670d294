#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "internal/base/unique_fd.hpp"
#include "tests/e2e/world.hpp"

// The headless program as the device service runs it: the service manager's notification
// socket (a real AF_UNIX datagram socket that the test binds) and the journal's stream (the
// pipe that is standard error, named in JOURNAL_STREAM).
namespace quorvia::e2e {
namespace {

using testing::Answer;
using testing::Outgoing;

const std::string kCode(64, 'c');
constexpr milliseconds kWatchdog{600};

// One datagram from the program and when it came.
struct Note {
  Clock::time_point at;
  std::string text;
};

// The service manager's side of the notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    // The socket API takes the generic address type.
    bound_ = fd_.valid() && ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // Reads what comes until pred holds for what was read so far or the limit passes.
  bool readUntil(const std::function<bool(const std::vector<Note>&)>& pred, milliseconds limit) {
    const auto end = Clock::now() + limit;
    std::array<char, 4096> buf{};
    while (!pred(notes)) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n > 0)
        notes.push_back({Clock::now(), std::string(buf.data(), static_cast<std::size_t>(n))});
    }
    return true;
  }
  bool readUntilStatus(const std::string& text, milliseconds limit) {
    return readUntil([&](const auto&) { return lastStatus() == text; }, limit);
  }

  // The STATUS= values in the order they came.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& n : notes) {
      for (const auto& line : lines(n.text)) {
        if (line.starts_with("STATUS=")) out.push_back(line.substr(7));
      }
    }
    return out;
  }
  std::string lastStatus() const {
    auto all = statuses();
    return all.empty() ? std::string() : all.back();
  }
  // When each datagram that holds `line` came.
  std::vector<Clock::time_point> times(const std::string& line) const {
    std::vector<Clock::time_point> out;
    for (const auto& n : notes) {
      auto ls = lines(n.text);
      if (std::find(ls.begin(), ls.end(), line) != ls.end()) out.push_back(n.at);
    }
    return out;
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
      auto nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }

  std::vector<Note> notes;

 private:
  std::string path_;
  UniqueFd fd_{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  bool bound_ = false;
};

std::string devIno(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "0:0";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVIA_REQUIRE_NETNS();
    world_.emplace();
    ASSERT_EQ(world_->problem(), "");
    notify_.emplace(tmp_ / "notify");
    ASSERT_TRUE(notify_->bound());
    World& w = *world_;
    w.management().answer("/api/device/start",
                          Answer::json(R"({"state":"pending","code":")" + kCode + R"("})"));
    testing::Outcome pair = w.runOnce({"-pair"}, 20s);
    ASSERT_EQ(pair.status, 0) << pair.err;
  }

  // The program headless under a service manager with a watchdog; `journal` is what
  // JOURNAL_STREAM says, given standard error's own "device:inode".
  void startHeadless(const std::function<std::string(const std::string&)>& journal) {
    world_->start({"-headless"}, [&](testing::Environment& env, const std::string& err) {
      env.set("NOTIFY_SOCKET", notify_->path());
      env.set("WATCHDOG_USEC", std::to_string(kWatchdog.count() * 1000));
      env.set("JOURNAL_STREAM", journal(err));
    });
  }

  testing::TempDir tmp_;
  std::optional<World> world_;
  std::optional<NotifySocket> notify_;
};

// Pairing, the network report, approval and the session, as the service manager and the journal
// see them; then a relay that breaks the protocol, and the end.
TEST_F(Service, ReadyStatusWatchdogAndJournalThroughPairingAndApproval) {
  World& w = *world_;
  startHeadless([](const std::string& err) { return err; });
  NotifySocket& n = *notify_;
  ASSERT_TRUE(n.readUntilStatus("Noch nicht gekoppelt", 10s))
      << ::testing::PrintToString(n.statuses());
  w.management().answer("/api/device/profile", Answer::json(R"({"state":"pending"})"));
  ASSERT_TRUE(n.readUntilStatus("Bestätigung im Kundenportal ausstehend", 10s));
  w.management().answer("/api/device/profile", Answer::json(w.readyStatus(7, "null")));
  ASSERT_TRUE(n.readUntilStatus("Kundennetz wird automatisch verbunden …", 10s));
  w.management().answer("/api/device/profile",
                        Answer::json(w.readyStatus(8, std::string("\"") + kSiteCIDR + "\"")));
  ASSERT_TRUE(n.readUntilStatus("Direkt mit dem Pool verbunden", 10s));

  const std::vector<std::string> shown = {
      "Client im Kundenportal verbinden.",
      "Noch nicht gekoppelt",
      "Bestätigung im Kundenportal ausstehend",
      "Kundennetz wird automatisch verbunden …",
      "Instanz bereit",
      "Direkt mit dem Pool verbunden",
  };
  EXPECT_EQ(n.statuses(), shown);
  ASSERT_FALSE(n.notes.empty());
  EXPECT_EQ(n.notes[0].text, "READY=1\nSTATUS=Client im Kundenportal verbinden.\n");
  EXPECT_EQ(n.times("READY=1").size(), 1u);

  // The watchdog at half its limit, from the event loop, for a while.
  const auto from = Clock::now();
  n.readUntil([&](const auto&) { return Clock::now() - from >= 3s; }, 4s);
  std::vector<Clock::time_point> pings;
  for (auto t : n.times("WATCHDOG=1")) {
    if (t >= from) pings.push_back(t);
  }
  EXPECT_GE(pings.size(), 7u) << "pings every 300 ms for 3 s";
  EXPECT_LE(pings.size(), 13u);
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_LT(pings[i] - pings[i - 1], kWatchdog) << "ping " << i << " later than the limit";
  }

  // A relay that breaks the protocol ends the session; the next cycle starts another.
  const std::size_t before = n.statuses().size();
  ASSERT_TRUE(w.relay().send(Outgoing{"not json"}));
  ASSERT_TRUE(n.readUntil(
      [&](const auto&) {
        return n.statuses().size() > before && n.lastStatus() == "Direkt mit dem Pool verbunden";
      },
      15s));
  const auto all = n.statuses();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::string>{"Instanz bereit", "Direkt mit dem Pool verbunden"}));
  EXPECT_EQ(w.relay().connections(), 2);

  auto end = w.stop(5s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, 0);
  n.readUntil([](const auto& notes) { return notes.back().text == "STOPPING=1\n"; }, 2s);
  EXPECT_EQ(n.notes.back().text, "STOPPING=1\n");

  const std::string net = std::string("eth0 ") + kSiteCIDR;
  EXPECT_EQ(end->err,
            "<6>Kopplungsstatus: Bestätigung im Kundenportal ausstehend\n"
            "<6>Kopplungsstatus: Instanz bereit\n"
            "<6>Standortnetz gemeldet, Freigabe ausstehend: " +
                net +
                "\n"
                "<6>Standortnetz freigegeben: " +
                net +
                "\n"
                "<6>Poolsitzung aktiv\n"
                "<3>Poolsitzung beendet: Das Pool-Relay hat gegen das Protokoll verstoßen\n"
                "<6>Poolsitzung aktiv\n"
                "<6>Poolsitzung beendet: Dienst wird beendet\n");
  EXPECT_EQ(end->err.find(w.installation()), std::string::npos);
  EXPECT_EQ(end->out, "");
}

// JOURNAL_STREAM that names another file than standard error: standard error stays empty.
TEST_F(Service, AJournalStreamThatIsNotStandardErrorGetsNothing) {
  World& w = *world_;
  w.management().answer("/api/device/profile",
                        Answer::json(w.readyStatus(7, std::string("\"") + kSiteCIDR + "\"")));
  const std::string other = devIno(notify_->path());
  startHeadless([&](const std::string& err) {
    EXPECT_NE(other, err);
    return other;
  });
  NotifySocket& n = *notify_;
  ASSERT_TRUE(n.readUntilStatus("Direkt mit dem Pool verbunden", 10s));
  ASSERT_TRUE(w.relay().send(Outgoing{"not json"}));
  ASSERT_TRUE(w.relay().waitFor([](const auto& rd) { return rd.connections() == 2; }, 10s));
  auto end = w.stop(5s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, 0);
  EXPECT_EQ(end->err, "");
}

}  // namespace
}  // namespace quorvia::e2e
