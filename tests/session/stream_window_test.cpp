#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrel/stream_window.hpp"

// The negotiation of the stream window and the receiver's window: how credit goes back, when
// the window grows and what bounds it. Times are made up, so every step is exact.
namespace quorvia::tavrel {
namespace {

using namespace std::chrono_literals;

TEST(StreamWindowOffer, OnlyAnOfferAboveTheFixedWindowIsSent) {
  EXPECT_EQ(streamWindowOfferLine(4194304), "Tavrel-Stream-Window: 4194304\r\n");
  EXPECT_EQ(streamWindowOfferLine(65537), "Tavrel-Stream-Window: 65537\r\n");
  EXPECT_EQ(streamWindowOfferLine(65536), "");
  EXPECT_EQ(streamWindowOfferLine(0), "");
}

TEST(StreamWindowOffer, OnlyAPlainValueWithinTheOfferAgreesAWindow) {
  struct Case {
    std::optional<std::string> answer;
    std::int64_t offered;
    std::optional<std::int64_t> agreed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 4194304, std::nullopt},  // a relay that does not know the header
      {"4194304", 4194304, 4194304},
      {"1048576", 4194304, 1048576},  // the relay may agree less than offered
      {"65537", 4194304, 65537},
      {"65536", 4194304, std::nullopt},    // no larger than the fixed window
      {"4194305", 4194304, std::nullopt},  // more than offered
      {"99999999999999999999", 4194304, std::nullopt},
      {"+1048576", 4194304, std::nullopt},
      {"01048576", 4194304, std::nullopt},
      {"1048576 ", 4194304, std::nullopt},
      {"1 048 576", 4194304, std::nullopt},
      {"0x100000", 4194304, std::nullopt},
      {"-1", 4194304, std::nullopt},
      {"", 4194304, std::nullopt},
      {"1048576", 0, std::nullopt},  // nothing offered: an answer cannot agree anything
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> answer;
    if (c.answer) answer = *c.answer;
    EXPECT_EQ(agreedStreamWindow(answer, c.offered), c.agreed)
        << (c.answer ? *c.answer : "(none)") << " for " << c.offered;
  }
}

// Feeds a receiver as a sender would: chunks within its credit, each read at once.
struct Receiver {
  explicit Receiver(std::int64_t max, std::int64_t budget = 1 << 30) : window(max), pool(budget) {}

  // n bytes arrive and are read at `now`; returns the credit given back.
  std::int64_t deliver(std::int64_t n, Clock::time_point now, bool caughtUp = true) {
    EXPECT_TRUE(window.arrived(n));
    return window.consumed(n, caughtUp, now, kRoundTrip, pool);
  }

  static constexpr Clock::duration kRoundTrip = 10ms;
  ReceiveWindow window;
  WindowBudget pool;
  Clock::time_point t0{};
};

TEST(ReceiveWindowTest, TheFixedWindowGivesEveryReadBackAtOnce) {
  Receiver r(kStreamWindow);
  EXPECT_EQ(r.window.queueCapacity(), 65u);
  EXPECT_EQ(r.deliver(100, r.t0), 100);
  EXPECT_EQ(r.deliver(8192, r.t0 + 1ms), 8192);
  // However fast the reader, the window stays: no growth without the negotiated window.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(r.deliver(8192, r.t0 + 1s + i * 20ms), 8192);
  EXPECT_EQ(r.window.size(), kStreamWindow);
  EXPECT_EQ(r.window.credit(), kStreamWindow);
  EXPECT_FALSE(r.window.arrived(kStreamWindow + 1));
  EXPECT_TRUE(r.window.arrived(kStreamWindow));
  EXPECT_FALSE(r.window.arrived(1));
}

// The first data widens the window to a quarter MiB at once; from then on credit goes back in
// batches of an eighth of the window, and what waits to go back is always less than that.
TEST(ReceiveWindowTest, TheNegotiatedWindowWidensAtOnceAndGivesCreditBackInBatches) {
  Receiver r(4194304);
  std::int64_t given = 0;
  std::vector<std::int64_t> frames;
  // 1000-byte reads, slower than half a window per round trip: no doubling, only batching.
  for (int i = 0; i < 100; ++i) {
    const auto g = r.deliver(1000, r.t0 + i * 5ms);
    if (g > 0) frames.push_back(g);
    given += g;
  }
  EXPECT_EQ(r.window.size(), kFirstGrownWindow);
  EXPECT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames.at(0), 1000 + kFirstGrownWindow - kStreamWindow);
  // Every later batch is the first multiple of the reads at or above an eighth of the window.
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], 33000);
  const auto unreturned = 100 * 1000 - (given - (kFirstGrownWindow - kStreamWindow));
  EXPECT_EQ(r.window.credit(), r.window.size() - unreturned);
  EXPECT_LT(unreturned, r.window.size() / 8);
}

// A path of a fixed round trip and rate between a sender that sends whenever it has credit
// and a receiver whose reader takes every chunk on arrival, in steps of one chunk time.
struct Path {
  static constexpr std::int64_t kChunk = 8192;
  static constexpr Clock::duration kStep = 50us;
  static constexpr int kStepsPerRoundTrip = 192;  // 9.6 ms; the rate is 1.5 MiB per round trip
  static constexpr Clock::duration kRoundTrip = kStep * kStepsPerRoundTrip;

  explicit Path(std::int64_t max) : window(max) {}

  // Runs `roundTrips` round trips; returns the bytes read in the last one.
  std::int64_t run(int roundTrips) {
    std::int64_t lastRound = 0;
    for (int i = 0; i < roundTrips * kStepsPerRoundTrip; ++i, ++step) {
      const auto now = Clock::time_point{} + step * kStep;
      while (!credits.empty() && credits.front().first <= step) {
        senderCredit += credits.front().second;
        credits.pop_front();
      }
      while (!chunks.empty() && chunks.front().first <= step) {
        const auto n = chunks.front().second;
        chunks.pop_front();
        EXPECT_TRUE(window.arrived(n));
        read += n;
        if (i >= (roundTrips - 1) * kStepsPerRoundTrip) lastRound += n;
        const auto size = window.size();
        if (const auto g = window.consumed(n, true, now, kRoundTrip, pool); g > 0) {
          credits.emplace_back(step + kStepsPerRoundTrip / 2, g);
        }
        if (window.size() != size) growth.push_back(step);
      }
      if (const auto n = std::min(kChunk, senderCredit); n > 0) {
        senderCredit -= n;
        chunks.emplace_back(step + kStepsPerRoundTrip / 2, n);
      }
      // The sender's credit and what is on its way never exceed the receiver's window.
      EXPECT_LE(window.credit(), window.size());
    }
    return lastRound;
  }

  ReceiveWindow window;
  WindowBudget pool{1 << 30};
  std::int64_t senderCredit = kStreamWindow;
  std::deque<std::pair<std::int64_t, std::int64_t>> chunks, credits;  // arrival step, bytes
  std::vector<std::int64_t> growth;  // steps at which the window grew
  std::int64_t step = 0, read = 0;
};

TEST(ReceiveWindowTest, TheFixedWindowMovesOneWindowPerRoundTrip) {
  Path path(kStreamWindow);
  const auto lastRound = path.run(20);
  EXPECT_EQ(path.window.size(), kStreamWindow);
  EXPECT_TRUE(path.growth.empty());
  EXPECT_EQ(lastRound, kStreamWindow);
}

// The window widens with the first data, then doubles while it limits the stream, at most once
// per round trip, and stops at the first size of at least twice what the path holds (1.5 MiB):
// 4 MiB, below the agreed 16 MiB. Then the path, not the window, sets the rate.
TEST(ReceiveWindowTest, ANegotiatedWindowGrowsUntilThePathSetsThePace) {
  Path path(16 * 1024 * 1024);
  const auto lastRound = path.run(60);
  EXPECT_EQ(path.window.size(), 4 * 1024 * 1024);
  EXPECT_EQ(path.growth.size(), 5u);  // widened to 256 KiB, then doubled four times
  for (std::size_t i = 1; i < path.growth.size(); ++i) {
    EXPECT_GE(path.growth[i] - path.growth[i - 1], Path::kStepsPerRoundTrip);
  }
  EXPECT_EQ(lastRound, Path::kChunk * Path::kStepsPerRoundTrip);
  // Everything read was given back, but for less than an eighth of the window.
  const auto outstanding = path.window.size() - path.window.credit();
  EXPECT_GE(outstanding, 0);
  EXPECT_LT(outstanding - static_cast<std::int64_t>(path.chunks.size()) * Path::kChunk,
            path.window.size() / 8);

  Path capped(1048576);
  capped.run(60);
  EXPECT_EQ(capped.window.size(), 1048576);
  EXPECT_EQ(capped.window.queueCapacity(), 1048576u / 1024 + 1);
}

TEST(ReceiveWindowTest, NoGrowthWhenTheReaderOrThePathSetsThePace) {
  // The reader falls behind: chunks wait unread at every read, from the first on.
  Receiver behind(4194304);
  for (int i = 0; i < 400; ++i) behind.deliver(8192, behind.t0 + i * 1ms, false);
  EXPECT_EQ(behind.window.size(), kStreamWindow);

  // The path is slow: a sixteenth of the widened window per round trip.
  Receiver slow(4194304);
  for (int i = 0; i < 400; ++i) slow.deliver(4096, slow.t0 + i * 2500us);
  EXPECT_EQ(slow.window.size(), kFirstGrownWindow);
}

TEST(ReceiveWindowTest, TheSessionBudgetBoundsGrowthAndComesBackOnRelease) {
  constexpr std::int64_t kBudget = kFirstGrownWindow + kStreamWindow / 2;
  WindowBudget pool(kBudget);
  ReceiveWindow a(4194304), b(4194304), c(4194304);
  // Reads at 80 MB/s, far more than half a window per millisecond, for `steps` times 50 us.
  auto fill = [&](ReceiveWindow& w, int steps) {
    auto now = Clock::time_point{};
    std::int64_t read = 0, given = 0;
    for (int i = 0; i < steps && w.arrived(4096); ++i) {
      read += 4096;
      given += w.consumed(4096, true, now, 1ms, pool);
      now += 50us;
    }
    // Credit given back never passes what was read plus the window's growth.
    EXPECT_LE(given, read + w.size() - kStreamWindow);
  };
  fill(a, 2);  // widened at once
  EXPECT_EQ(a.size(), kFirstGrownWindow);
  fill(b, 2000);  // what is left
  EXPECT_EQ(b.size(), kStreamWindow + kBudget - (kFirstGrownWindow - kStreamWindow));
  EXPECT_EQ(pool.left(), 0);
  fill(c, 2000);  // nothing left: the fixed window still works
  EXPECT_EQ(c.size(), kStreamWindow);
  a.release(pool);
  EXPECT_EQ(pool.left(), kFirstGrownWindow - kStreamWindow);
  a.release(pool);  // once only
  EXPECT_EQ(pool.left(), kFirstGrownWindow - kStreamWindow);
  b.release(pool);
  EXPECT_EQ(pool.left(), kBudget);
}

}  // namespace
}  // namespace quorvia::tavrel
