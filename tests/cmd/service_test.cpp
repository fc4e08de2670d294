/*
 * Checks how settings from the environment become a socket address, then datagrams, and how
 * changes of a view become status texts and journal lines. The notification tests bind a receiver
 * first and then send to it through a notifier, directly or by way of the report. The receiver
 * reads without waiting, so a datagram that was not sent shows up as an empty optional instead of
 * a hang. The report keeps state between calls, which makes the order of calls in its tests part
 * of what they check. Texts and entries are compared from tables, without any socket.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quorvia-connect/journal.hpp"
#include "cmd/quorvia-connect/service_notify.hpp"
#include "cmd/quorvia-connect/service_report.hpp"
#include "cmd/quorvia-connect/startup.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/unique_fd.hpp"
#include "tests/support/process.hpp"

// The service manager's notification protocol and the journal's lines, against real sockets
// and pipes.
namespace quorvia::connect {
namespace {

using std::chrono::microseconds;
using namespace std::chrono_literals;

// Stands for a variable that is absent, which the tables keep apart from one that is set but
// empty.
const std::optional<std::string> unset;

// Builds "device:inode" in decimal, the form in which JOURNAL_STREAM names a stream. A failed
// fstat is reported, but the function still returns the zeroed numbers.
std::string devIno(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// A datagram socket that the test reads, bound to a path or an abstract name.
class Receiver {
 public:
  // The address comes from the same function the notifier's tests cover, so paths and abstract
  // names need no separate handling here. If it yields nothing, bound_ stays false and the tests
  // stop at their assertion.
  explicit Receiver(const std::string& name)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    auto a = notifyAddress(name);
    EXPECT_TRUE(a.has_value()) << name;
    // The exact length matters for abstract names: every byte within it belongs to the name, so
    // binding with the whole structure's size would add trailing zeros and make a different name.
    if (a) bound_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a->addr), a->length) == 0;
  }
  bool bound() const { return bound_; }
  // The next datagram, or nothing when none is waiting.
  std::optional<std::string> next() const {
    // One call takes one datagram; anything beyond 4096 bytes of it would be cut off. Every
    // receive error counts as nothing waiting, while an empty datagram comes back as an empty
    // string.
    std::array<char, 4096> buf{};
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf.data(), static_cast<std::size_t>(n));
  }
  // Empties the queue so that a sender that was refused can get through again.
  void drain() const {
    while (next()) {
    }
  }

 private:
  UniqueFd fd_;
  bool bound_ = false;
};

// The random part keeps test processes that run at the same time apart, since abstract names are
// shared within a network namespace. They leave no file behind.
std::string abstractName() {
  return "@quorvia-test-" + randomHex(8).value;
}

TEST(ServiceNotifyTest, SettingsFromTheEnvironment) {
  // A fixed pid passed in as the process's own, so the cases can name it as "4242" and a stranger
  // as "4243".
  const pid_t self = 4242;
  struct Case {
    const char* name;
    std::optional<std::string> socket, usec, pid;
    std::string wantSocket;
    std::optional<microseconds> wantWatchdog;
  };
  // Without a socket the interval is ignored, even when it is valid. With one, a bad interval or a
  // foreign or unreadable pid only switches the watchdog off; the socket stays usable for the
  // other messages. The twenty nines are more than 64 bits can hold and must not turn into some
  // smaller interval.
  const std::vector<Case> cases = {
      {"no socket, no service manager", unset, "400000", unset, "", std::nullopt},
      {"empty socket", "", "400000", unset, "", std::nullopt},
      {"socket without watchdog", "/run/n", unset, unset, "/run/n", std::nullopt},
      {"watchdog for any process", "/run/n", "400000", unset, "/run/n", microseconds(400000)},
      {"watchdog for this process", "@n", "30000000", "4242", "@n", microseconds(30000000)},
      {"watchdog for another process", "/run/n", "400000", "4243", "/run/n", std::nullopt},
      {"unreadable pid", "/run/n", "400000", "42x", "/run/n", std::nullopt},
      {"zero interval", "/run/n", "0", unset, "/run/n", std::nullopt},
      {"negative interval", "/run/n", "-400000", unset, "/run/n", std::nullopt},
      {"interval with junk", "/run/n", "400000us", unset, "/run/n", std::nullopt},
      {"empty interval", "/run/n", "", unset, "/run/n", std::nullopt},
      {"interval beyond range", "/run/n", "99999999999999999999", unset, "/run/n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parseNotifySettings(c.socket, c.usec, c.pid, self);
    EXPECT_EQ(s.socket, c.wantSocket);
    EXPECT_EQ(s.watchdog, c.wantWatchdog);
  }
  // Pinging at half the interval, 200 ms for 400 ms, leaves room for a late ping before the
  // service manager gives up.
  EXPECT_EQ(pingInterval(microseconds(400000)), microseconds(200000));
}

TEST(ServiceNotifyTest, SocketAddresses) {
  // The address length is counted from the start of the structure, so the bytes ahead of sun_path
  // are part of it. On Linux these are 2, with room for 108 bytes of path.
  constexpr std::size_t kHead = offsetof(sockaddr_un, sun_path);
  constexpr std::size_t kRoom = sizeof(sockaddr_un{}.sun_path);
  struct Case {
    const char* name;
    std::string socket;
    std::optional<std::string> wantPath;  // sun_path's bytes as they count in the length
  };
  // With 108 bytes of room this is 107 characters. A path of that length fits with its closing
  // zero, and one more character leaves no place for it. An abstract name has no closing zero: its
  // "@" becomes the leading zero byte, so "@" plus 107 characters fills the room exactly.
  const std::string longest(kRoom - 1, 'p');
  // The abstract name is given with its length, 15, because a string built from the bare literal
  // would end at the leading zero.
  const std::vector<Case> cases = {
      {"path", "/run/systemd/notify", std::string("/run/systemd/notify") + '\0'},
      {"abstract", "@quorvia/notify", std::string("\0quorvia/notify", 15)},
      {"longest path", "/" + longest.substr(1), "/" + longest.substr(1) + '\0'},
      {"path one too long", "/" + longest, std::nullopt},
      {"longest abstract", "@" + longest, '\0' + longest},
      {"abstract one too long", "@" + longest + "p", std::nullopt},
      {"empty", "", std::nullopt},
      {"bare at", "@", std::nullopt},
      {"relative", "run/notify", std::nullopt},
      {"another family", "vsock:2:1234", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = notifyAddress(c.socket);
    ASSERT_EQ(a.has_value(), c.wantPath.has_value());
    if (!a) continue;
    EXPECT_EQ(a->addr.sun_family, AF_UNIX);
    // For "/run/systemd/notify" that is 19 characters and the closing zero, 20 bytes, after the
    // head.
    ASSERT_EQ(a->length, kHead + c.wantPath->size());
    EXPECT_EQ(std::string(a->addr.sun_path, c.wantPath->size()), *c.wantPath);
  }
}

TEST(ServiceNotifyTest, DatagramsReachPathAndAbstractSockets) {
  quorvia::testing::TempDir tmp;
  for (const std::string& name : std::vector<std::string>{tmp / "notify", abstractName()}) {
    SCOPED_TRACE(name);
    Receiver r(name);
    ASSERT_TRUE(r.bound());
    auto n = ServiceNotifier::Open(name);
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->Send("READY=1\nSTATUS=Instanz bereit\n"));
    EXPECT_EQ(r.next(), "READY=1\nSTATUS=Instanz bereit\n");
  }
  // An unusable address already fails at Open, whereas a missing receiver only shows when
  // something is sent.
  EXPECT_FALSE(ServiceNotifier::Open("relative/notify"));
  auto nobody = ServiceNotifier::Open(tmp / "nobody");
  ASSERT_TRUE(nobody) << "the socket is made before anything listens";
  EXPECT_FALSE(nobody->Send("WATCHDOG=1\n"));
}

// A service manager that reads nothing: sending fails at once once its queue is full.
TEST(ServiceNotifyTest, AFullSocketRefusesInsteadOfWaiting) {
  const std::string name = abstractName();
  Receiver r(name);
  ASSERT_TRUE(r.bound());
  auto n = ServiceNotifier::Open(name);
  ASSERT_TRUE(n);
  // The cap ends the loop if Send never refuses. The checks after it rule out both a socket that
  // took nothing and one that never filled.
  int sent = 0;
  while (sent < 100000 && n->Send("WATCHDOG=1\n")) ++sent;
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, 100000) << "never full";
  // The refused sends did not disturb what was queued before them.
  EXPECT_EQ(r.next(), "WATCHDOG=1\n");
}

TEST(JournalTest, StreamIsStandardErrorOnlyWhenDeviceAndInodeMatch) {
  std::array<int, 2> p{};
  ASSERT_EQ(::pipe2(p.data(), O_CLOEXEC), 0);
  UniqueFd read(p[0]), write(p[1]);
  // Linux reports the same device for all pipes, so this second one differs from the first only in
  // its inode. A comparison of devices alone would take it for the same stream.
  std::array<int, 2> q{};
  ASSERT_EQ(::pipe2(q.data(), O_CLOEXEC), 0);
  UniqueFd otherRead(q[0]), otherWrite(q[1]);
  const std::string mine = devIno(write.get());
  const std::string dev = mine.substr(0, mine.find(':'));
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool want;
  };
  // Both numbers have to be there, unsigned and with nothing after them. Anything else counts as
  // no match rather than as an error.
  const std::vector<Case> cases = {
      {"its own pipe", mine, true},
      {"another pipe", devIno(otherWrite.get()), false},
      {"unset", unset, false},
      {"empty", "", false},
      {"device only", dev, false},
      {"device and empty inode", dev + ":", false},
      {"not numbers", "a:b", false},
      {"three fields", mine + ":1", false},
      {"signed inode", dev + ":-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(namesStream(c.value, write.get()), c.want);
  }
  // Through the service settings, with the rest of the environment.
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "JOURNAL_STREAM") return mine;
    if (name == "NOTIFY_SOCKET") return "@n";
    return std::nullopt;
  };
  auto s = serviceSettings(env, 7, write.get());
  EXPECT_TRUE(s.journal);
  EXPECT_EQ(s.notify.socket, "@n");
  // The same environment with another descriptor: the variable is inherited, so it may still be
  // set when standard error leads somewhere else. Prefixes would then end up in that output.
  EXPECT_FALSE(serviceSettings(env, 7, otherWrite.get()).journal);
}

TEST(JournalTest, LinesCarryThePrefixAndStayOneLine) {
  EXPECT_EQ(journalLine(Priority::info, "Poolsitzung aktiv"), "<6>Poolsitzung aktiv\n");
  // Each line break becomes one space, since the journal would take the rest as an entry of its
  // own without the priority.
  EXPECT_EQ(journalLine(Priority::warning, "a\nb\rc"), "<4>a b c\n");
  EXPECT_EQ(journalLine(Priority::error, "x"), "<3>x\n");
  // "ä" is two bytes; a cut that would split it leaves it out whole.
  const std::string text = std::string(kMaxJournalText - 1, 'a') + "ä" + "b";
  // The text is two bytes over the limit, and a cut at the limit would fall between the two bytes
  // of "ä". The line therefore keeps one byte less than the limit allows.
  EXPECT_EQ(journalLine(Priority::info, text),
            "<6>" + std::string(kMaxJournalText - 1, 'a') + "\n");

  std::array<int, 2> p{};
  ASSERT_EQ(::pipe2(p.data(), O_CLOEXEC), 0);
  UniqueFd read(p[0]), write(p[1]);
  Journal journal(write.get());
  journal.Write(Priority::warning, "Standortnetz-Freigabe entzogen: eth0 192.168.77.0/24");
  std::array<char, 256> buf{};
  ssize_t n = ::read(read.get(), buf.data(), buf.size());
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf.data(), static_cast<std::size_t>(n)),
            "<4>Standortnetz-Freigabe entzogen: eth0 192.168.77.0/24\n");
}

// A journal that reads nothing: a line is dropped whole and the writer does not wait for it
// (a blocking write would hang this test).
TEST(JournalTest, AFullStreamDropsTheLine) {
  std::array<int, 2> p{};
  ASSERT_EQ(::pipe2(p.data(), O_CLOEXEC), 0);
  UniqueFd read(p[0]), write(p[1]);
  const int flags = ::fcntl(write.get(), F_GETFL);
  // Filling the pipe needs a non-blocking descriptor, or the write that finds it full would hang
  // the test. The old flags are kept so that blocking mode can be put back before the journal
  // writes.
  ASSERT_EQ(::fcntl(write.get(), F_SETFL, flags | O_NONBLOCK), 0);
  const std::string filler(4096, 'f');
  std::size_t filled = 0;
  // A default Linux pipe holds 65536 bytes and is full after 16 of these writes. The loop's own
  // limit is only a stop for the case that writing never fails.
  for (int i = 0; i < 10000; ++i) {
    ssize_t n = ::write(write.get(), filler.data(), filler.size());
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Standard error as the journal has it: blocking.
  ASSERT_EQ(::fcntl(write.get(), F_SETFL, flags), 0);
  Journal(write.get()).Write(Priority::info, "Poolsitzung aktiv");
  // Closes the last writing end. Without this, the read loop below would wait for more data
  // instead of seeing the end of the stream.
  write.reset();
  std::string all;
  std::array<char, 65536> buf{};
  for (ssize_t n; (n = ::read(read.get(), buf.data(), buf.size())) > 0;) {
    all.append(buf.data(), static_cast<std::size_t>(n));
  }
  // The size shows that nothing was added, not even part of a line. Journal lines start with "<"
  // and the filler has none, so the second check would also find a line that took the place of
  // filler.
  EXPECT_EQ(all.size(), filled);
  EXPECT_EQ(all.find('<'), std::string::npos);
}

// Builds a view with just the fields the status depends on; the others keep their defaults.
// Message and state are both strings, so swapping them would go unnoticed by the compiler.
poolapp::View view(std::string message, std::string state,
                   poolapp::SessionPhase session = poolapp::SessionPhase::none) {
  poolapp::View v;
  v.message = std::move(message);
  v.state = std::move(state);
  v.session = session;
  return v;
}

TEST(ServiceReportTest, StatusIsThePagesText) {
  using poolapp::SessionPhase;
  struct Case {
    poolapp::View view;
    std::string want;
  };
  // A message wins over everything, even over an active session. Without one, an active session
  // replaces the text for "ready", while standby does not. A state with no text of its own, such
  // as "migrating", is shown as it is.
  const std::vector<Case> cases = {
      {view("Client im Kundenportal verbinden.", "unpaired"), "Client im Kundenportal verbinden."},
      {view("", "unpaired"), "Noch nicht gekoppelt"},
      {view("", "pending"), "Bestätigung im Kundenportal ausstehend"},
      {view("", "reserved"), "Instanz wird vorbereitet"},
      {view("", "provisioning"), "Instanz wird eingerichtet"},
      {view("", "ready"), "Instanz bereit"},
      {view("", "ready", SessionPhase::standby), "Instanz bereit"},
      {view("", "ready", SessionPhase::active), "Direkt mit dem Pool verbunden"},
      {view("Kundennetz wird automatisch verbunden …", "ready"),
       "Kundennetz wird automatisch verbunden …"},
      {view("Lokaler Oberflächenzugang konnte nicht gestartet werden", "ready",
            SessionPhase::active),
       "Lokaler Oberflächenzugang konnte nicht gestartet werden"},
      {view("", "expired"), "Aktivierung abgelaufen"},
      {view("", "migrating"), "migrating"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(statusText(c.view), c.want);
  }
}

TEST(ServiceReportTest, JournalEntriesPerChange) {
  using poolapp::SessionEnd;
  using poolapp::SessionPhase;
  // Only the first two values appear in the expected entries; the third, the address within the
  // network, does not.
  const tavrel::Network eth0{"eth0", "192.168.77.0/24", "192.168.77.2"};
  const tavrel::Network eth1{"eth1", "10.1.0.0/16", "10.1.0.9"};
  // Takes the view by value and returns the changed copy, so the view it starts from can serve as
  // the before state of the same case.
  auto with = [](poolapp::View v, auto change) {
    change(v);
    return v;
  };
  const poolapp::View ready = view("", "ready");
  const auto approved = with(ready, [&](auto& v) { v.approved = eth0; });
  const auto active = with(approved, [](auto& v) { v.session = SessionPhase::active; });
  // The session is back at its default here while the network stays approved, so these cases yield
  // an entry about the session and none about the approval.
  auto endedBy = [&](SessionEnd kind, std::string reason) {
    return with(approved, [&](auto& v) {
      v.ended = kind;
      v.endReason = reason;
    });
  };
  struct Case {
    const char* name;
    poolapp::View before, after;
    std::vector<JournalEntry> want;
  };
  // A pairing entry follows the state's text, so a new message alone logs nothing. When the
  // network changes, the withdrawal comes before the new approval. A lost session is a warning
  // with its reason; a broken rule is an error with a fixed text in place of the reason; a session
  // closed on purpose is only information.
  const std::vector<Case> cases = {
      {"nothing changed", active, active, {}},
      {"message only", ready, view("Verwaltung nicht erreichbar", "ready"), {}},
      {"paired", view("", "pending"), ready, {{Priority::info, "Kopplungsstatus: Instanz bereit"}}},
      {"unpaired by the portal",
       ready,
       view("", "unpaired"),
       {{Priority::warning, "Kopplungsstatus: Noch nicht gekoppelt"}}},
      {"waiting for approval",
       ready,
       with(ready, [&](auto& v) { v.reported = eth0; }),
       {{Priority::info, "Standortnetz gemeldet, Freigabe ausstehend: eth0 192.168.77.0/24"}}},
      {"approved",
       with(ready, [&](auto& v) { v.reported = eth0; }),
       approved,
       {{Priority::info, "Standortnetz freigegeben: eth0 192.168.77.0/24"}}},
      {"withdrawn",
       approved,
       ready,
       {{Priority::warning, "Standortnetz-Freigabe entzogen: eth0 192.168.77.0/24"}}},
      {"moved to another network",
       approved,
       with(ready, [&](auto& v) { v.approved = eth1; }),
       {{Priority::warning, "Standortnetz-Freigabe entzogen: eth0 192.168.77.0/24"},
        {Priority::info, "Standortnetz freigegeben: eth1 10.1.0.0/16"}}},
      {"active", approved, active, {{Priority::info, "Poolsitzung aktiv"}}},
      {"standby",
       approved,
       with(approved, [](auto& v) { v.session = SessionPhase::standby; }),
       {{Priority::info, "Poolsitzung im Standby"}}},
      {"lost",
       active,
       endedBy(SessionEnd::lost, "Poolverbindung geschlossen oder Berechtigung abgelaufen"),
       {{Priority::warning,
         "Poolsitzung verloren: Poolverbindung geschlossen oder Berechtigung abgelaufen"}}},
      {"relay rule break",
       active,
       endedBy(SessionEnd::ruleBreak, "Poolverbindung geschlossen oder Berechtigung abgelaufen"),
       {{Priority::error,
         "Poolsitzung beendet: Das Pool-Relay hat gegen das Protokoll verstoßen"}}},
      {"closed by the controller",
       active,
       with(ready,
            [](auto& v) {
              v.ended = SessionEnd::closed;
              v.endReason = "Standortnetz nicht mehr freigegeben";
            }),
       {{Priority::warning, "Standortnetz-Freigabe entzogen: eth0 192.168.77.0/24"},
        {Priority::info, "Poolsitzung beendet: Standortnetz nicht mehr freigegeben"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The entries are compared as a list, so their order counts as well.
    EXPECT_EQ(journalEntries(c.before, c.after), c.want);
  }
}

TEST(ServiceReportTest, ReadyOnceWithTheFirstStatusAndPingsBetween) {
  const std::string name = abstractName();
  Receiver r(name);
  ASSERT_TRUE(r.bound());
  ServiceReport report(ServiceNotifier::Open(name), std::nullopt);
  // Nothing may go out yet: the report stays silent until the first status has announced
  // readiness.
  report.Ping();
  EXPECT_EQ(r.next(), std::nullopt) << "a ping before the controller runs";
  report.Changed(view("Client im Kundenportal verbinden.", "unpaired"));
  EXPECT_EQ(r.next(), "READY=1\nSTATUS=Client im Kundenportal verbinden.\n");
  // Readiness was announced with the first status, so this datagram carries the new text alone.
  report.Changed(view("", "unpaired"));
  EXPECT_EQ(r.next(), "STATUS=Noch nicht gekoppelt\n");
  auto reported = view("", "unpaired");
  reported.reported = tavrel::Network{"eth0", "192.168.77.0/24", "192.168.77.2"};
  report.Changed(reported);
  // The view did change, but its text did not, and the report decides by the text.
  EXPECT_EQ(r.next(), std::nullopt) << "the same text again";
  report.Ping();
  EXPECT_EQ(r.next(), "WATCHDOG=1\n");
  report.Stopping();
  EXPECT_EQ(r.next(), "STOPPING=1\n");
}

// A status that the full socket could not take goes with the next datagram that gets through.
TEST(ServiceReportTest, AnUndeliveredStatusGoesWithTheNextPing) {
  const std::string name = abstractName();
  Receiver r(name);
  ASSERT_TRUE(r.bound());
  // A second sender to the same receiver. It fills the queue they share without touching the state
  // of the report under test.
  auto filler = ServiceNotifier::Open(name);
  ServiceReport report(ServiceNotifier::Open(name), std::nullopt);
  report.Changed(view("", "ready"));
  EXPECT_EQ(r.next(), "READY=1\nSTATUS=Instanz bereit\n");
  int sent = 0;
  while (sent < 100000 && filler->Send("x")) ++sent;
  ASSERT_LT(sent, 100000);
  report.Changed(view("", "ready", poolapp::SessionPhase::active));
  // This ping is refused too, and the status must outlast it: a failed attempt may not count as
  // delivered.
  report.Ping();
  r.drain();
  report.Ping();
  // The waiting status and the ping share one datagram. The next ping is plain again, which shows
  // that the status is dropped once it got through.
  EXPECT_EQ(r.next(), "STATUS=Direkt mit dem Pool verbunden\nWATCHDOG=1\n");
  report.Ping();
  EXPECT_EQ(r.next(), "WATCHDOG=1\n");
}

}  // namespace
}  // namespace quorvia::connect
