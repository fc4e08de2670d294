#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/encoding.hpp"
#include "tests/support/raw_pool_client.hpp"
#include "tests/support/relay_double.hpp"

// The relay double's side of the stream window extension, spoken to over real TLS by a raw
// client: the answer to each offer, and the credit rules in both directions once agreed.
namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;

std::string dataFrame(const std::string& id, std::size_t n) {
  return R"({"type":"data","id":")" + id + R"(","data":")" + base64Encode(std::string(n, 'q')) +
         "\"}";
}

std::string windowFrame(const std::string& id, std::int64_t credit) {
  return R"({"type":"window","id":")" + id + R"(","credit":)" + std::to_string(credit) + "}";
}

std::string idFrame(const std::string& type, const std::string& id) {
  return R"({"type":")" + type + R"(","id":")" + id + "\"}";
}

struct Frame {
  std::string type;
  std::int64_t credit = 0;
  std::size_t bytes = 0;  // decoded payload of a "data"
};

Frame parse(const std::string& text) {
  auto o = boost::json::parse(text).as_object();
  Frame f{std::string(o.at("type").as_string())};
  if (f.type == "window") f.credit = o.at("credit").as_int64();
  if (f.type == "data") {
    auto b = base64Decode(std::string(o.at("data").as_string()));
    f.bytes = b.value.size();
  }
  return f;
}

class StreamWindowTest : public ::testing::Test {
 protected:
  // A relay that agrees to at most `max`, and a client that offers `offer` (none when empty).
  void connect(std::int64_t max, const std::string& offer) {
    relay_.setStreamWindow(max);
    std::vector<RawPoolClient::Header> headers;
    if (!offer.empty()) headers.emplace_back(kStreamWindowHeader, offer);
    auto c = RawPoolClient::Connect(ca_.certPem(), relay_.port(), headers);
    ASSERT_TRUE(c.ok()) << c.err.message();
    client_ = std::move(c.value);
    // The double sends on a connection only once its side of the handshake has finished, which
    // may be after the client has the answer; an answered heartbeat shows that it has, as a
    // connector's first heartbeat does.
    ASSERT_FALSE(client_->send(R"({"type":"heartbeat","nonce":"n"})"));
    EXPECT_EQ(next().type, "role");
  }

  // The next frame of a type other than those the double sends unasked.
  Frame next() {
    auto m = client_->read(5s);
    EXPECT_TRUE(m.ok()) << m.err.message();
    return m.ok() ? parse(m.value) : Frame{"none"};
  }

  // Opens a relay-side stream, answers "ready" and returns its identifier.
  std::string readyRelayStream() {
    const std::string id = relay_.openNetwork("10.1.2.3", 80, "tcp");
    EXPECT_EQ(next().type, "open");
    EXPECT_FALSE(client_->send(idFrame("ready", id)));
    EXPECT_TRUE(relay_.waitFor([&](const RelayDouble& r) { return r.stream(id)->ready; }, 5s));
    return id;
  }

  // Reads "data" frames until `want` payload bytes have come.
  std::size_t readData(std::size_t want) {
    std::size_t got = 0;
    for (int i = 0; i < 4096 && got < want; ++i) {
      auto f = next();
      if (f.type != "data") break;
      EXPECT_LE(f.bytes, 8192u);
      got += f.bytes;
    }
    return got;
  }

  TestCA ca_;
  RelayDouble relay_{ca_, {"localhost"}};
  std::unique_ptr<RawPoolClient> client_;
};

struct OfferCase {
  std::vector<std::string> offers;  // one header per entry
  std::int64_t max;
  std::optional<std::string> answer;
  std::int64_t agreed;
};

TEST_F(StreamWindowTest, AnswersOnlyAValidOfferAndOnlyWhenSet) {
  const std::vector<OfferCase> cases = {
      {{}, 4194304, std::nullopt, 0},
      {{"65536"}, 4194304, std::nullopt, 0},
      {{"65537"}, 4194304, "65537", 65537},
      {{"4194304"}, 4194304, "4194304", 4194304},
      {{"16777216"}, 4194304, "4194304", 4194304},
      {{"262144"}, 4194304, "262144", 262144},
      {{"16777217"}, 4194304, std::nullopt, 0},
      {{"+70000"}, 4194304, std::nullopt, 0},
      {{"070000"}, 4194304, std::nullopt, 0},
      {{"abc"}, 4194304, std::nullopt, 0},
      {{"4194304", "4194304"}, 4194304, std::nullopt, 0},
      {{"4194304"}, 0, std::nullopt, 0},
      // A relay told to answer a window a sound connector rejects keeps the fixed windows.
      {{"4194304"}, 65536, "65536", 0},
  };
  for (const auto& c : cases) {
    const std::string label =
        c.offers.empty() ? "no offer" : c.offers[0] + " x" + std::to_string(c.offers.size());
    SCOPED_TRACE(label + ", relay max " + std::to_string(c.max));
    relay_.setStreamWindow(c.max);
    std::vector<RawPoolClient::Header> headers;
    for (const auto& o : c.offers) headers.emplace_back(kStreamWindowHeader, o);
    auto client = RawPoolClient::Connect(ca_.certPem(), relay_.port(), headers);
    ASSERT_TRUE(client.ok()) << client.err.message();
    EXPECT_EQ(client.value->answerHeader(kStreamWindowHeader), c.answer);
    EXPECT_EQ(relay_.agreedWindow(), c.agreed);
    if (!c.offers.empty()) {
      EXPECT_EQ(relay_.upgrades().back().headers.count("tavrel-stream-window"), 1u);
    }
  }
  EXPECT_TRUE(relay_.malformed().empty());
}

TEST(ParseStreamWindow, AcceptsOnlyPlainDecimalsInRange) {
  EXPECT_EQ(parseStreamWindow("65537"), 65537);
  EXPECT_EQ(parseStreamWindow("16777216"), 16777216);
  for (const char* bad : {"", "0", "65536", "16777217", "99999999999", "+70000", "-70000", "070000",
                          "7e5", " 70000", "70000\t", "0x10000"}) {
    EXPECT_EQ(parseStreamWindow(bad), std::nullopt) << "\"" << bad << "\"";
  }
}

// With M agreed the connector may raise the relay's credit up to M and no further, and the
// relay's writes use all of it.
TEST_F(StreamWindowTest, RelaySendsWithinTheLargerCreditAndFlagsWindowsBeyondIt) {
  connect(262144, "4194304");
  ASSERT_EQ(relay_.agreedWindow(), 262144);
  const std::string id = readyRelayStream();
  relay_.write(id, std::string(400000, 'r'));
  EXPECT_EQ(readData(65536), 65536u);

  ASSERT_FALSE(client_->send(windowFrame(id, 262144 - 65536)));
  EXPECT_EQ(readData(262144 - 65536), 262144u - 65536u) << "credit raised to M in one window";
  ASSERT_TRUE(relay_.waitFor([&](const RelayDouble& r) { return r.stream(id)->credit == 0; }, 5s));
  EXPECT_TRUE(relay_.malformed().empty());

  ASSERT_FALSE(client_->send(windowFrame(id, 262145)));
  ASSERT_FALSE(client_->send(windowFrame(id, 0)));
  ASSERT_FALSE(client_->send(windowFrame(id, -5)));
  ASSERT_TRUE(relay_.waitFor([](const RelayDouble& r) { return r.malformed().size() == 3; }, 5s));
  EXPECT_EQ(relay_.stream(id)->credit, 0) << "a violating window gives no credit";
  EXPECT_EQ(relay_.stream(id)->sentBytes, 262144u);

  ASSERT_FALSE(client_->send(windowFrame(id, 262144)));
  EXPECT_EQ(readData(400000 - 262144), 400000u - 262144u);
  EXPECT_EQ(relay_.malformed().size(), 3u);
}

// Without the extension the double keeps today's behaviour: no check of the connector's
// windows, whatever they add up to.
TEST_F(StreamWindowTest, WithoutAgreementWindowsAreTakenAsTheyCome) {
  connect(0, "4194304");
  ASSERT_EQ(relay_.agreedWindow(), 0);
  const std::string id = readyRelayStream();
  ASSERT_FALSE(client_->send(windowFrame(id, 200000)));
  ASSERT_TRUE(
      relay_.waitFor([&](const RelayDouble& r) { return r.stream(id)->credit == 265536; }, 5s));
  relay_.write(id, std::string(100000, 'r'));
  EXPECT_EQ(readData(100000), 100000u);
  EXPECT_TRUE(relay_.malformed().empty());
}

// The connector's direction: a client that sends exactly within the credit it was given, and
// counts what the relay's automatic windows give back.
class ConnectorPush : public StreamWindowTest {
 protected:
  std::string openSink() {
    relay_.serve("sink", RelayDouble::OpenAnswer::ready);
    const std::string id(32, 'a');
    EXPECT_FALSE(client_->send(R"({"type":"open","id":")" + id + R"(","service":"sink"})"));
    EXPECT_EQ(next().type, "ready");
    return id;
  }

  void push(const std::string& id, std::int64_t total) {
    CreditLog log;
    auto err = sendWithinCredit(*client_, id, std::string(static_cast<std::size_t>(total), 'q'),
                                credit_, log);
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(log.others.empty());
    credits_ = log.windows;
  }

  std::int64_t credit_ = kStreamWindow;
  std::vector<std::int64_t> credits_;
};

TEST_F(ConnectorPush, WindowGrowsToTheAgreedMaximumInBatches) {
  constexpr std::int64_t kM = 1048576;
  connect(kM, "4194304");
  const std::string id = openSink();
  push(id, 8 * kM);
  ASSERT_TRUE(relay_.waitFor(
      [&](const RelayDouble& r) { return r.stream(id)->receivedBytes == 8u * kM; }, 5s));
  auto st = relay_.stream(id);
  EXPECT_EQ(st->connectorWindow, kM);
  EXPECT_LE(st->connectorCredit, kM);
  ASSERT_FALSE(credits_.empty());
  // Every window the client read came when it had no credit left, so each one is the credit
  // it then held: more than the fixed window once grown, never more than M.
  for (auto c : credits_) {
    EXPECT_GT(c, 0);
    EXPECT_LE(c, kM);
  }
  EXPECT_GT(*std::max_element(credits_.begin(), credits_.end()), kStreamWindow);
  // Batches of an eighth of the window: far fewer windows than frames once it has grown.
  EXPECT_LT(credits_.size(), static_cast<std::size_t>(8 * kM / 8192 / 4));
  EXPECT_GE(*std::max_element(credits_.begin(), credits_.end()), kM / 8);
  EXPECT_TRUE(relay_.malformed().empty()) << relay_.malformed().front();
}

// A stream that carries only a little never grows, and without the extension every "data" is
// answered with a "window" of its own size, as before.
TEST_F(ConnectorPush, NoGrowthWithoutAgreementOrWithoutAWindowsWorth) {
  for (const std::int64_t max : {std::int64_t{0}, std::int64_t{4194304}}) {
    SCOPED_TRACE("relay max " + std::to_string(max));
    credit_ = kStreamWindow;
    credits_.clear();
    connect(max, "4194304");
    const std::string id = openSink();
    const std::int64_t total = max == 0 ? 4 * kStreamWindow : kStreamWindow - 8192;
    push(id, total);
    ASSERT_TRUE(relay_.waitFor(
        [&](const RelayDouble& r) {
          return r.stream(id)->receivedBytes == static_cast<std::uint64_t>(total);
        },
        5s));
    EXPECT_EQ(relay_.stream(id)->connectorWindow, kStreamWindow);
    if (max == 0) {
      EXPECT_FALSE(credits_.empty());
      for (auto c : credits_) EXPECT_EQ(c, 8192);
    }
    EXPECT_TRUE(relay_.malformed().empty());
  }
}

// Data beyond what the relay granted is a fault of the connector under the extension.
TEST_F(ConnectorPush, FlagsDataBeyondTheGrantedCredit) {
  connect(4194304, "4194304");
  relay_.setAutoWindow(false);
  const std::string id = openSink();
  relay_.grant(id, 8192);
  EXPECT_EQ(next().credit, 8192);
  for (int i = 0; i < 9; ++i) ASSERT_FALSE(client_->send(dataFrame(id, 8192)));
  ASSERT_TRUE(relay_.waitFor(
      [&](const RelayDouble& r) { return r.stream(id)->receivedBytes == 9u * 8192u; }, 5s));
  EXPECT_TRUE(relay_.malformed().empty()) << "all of it within 65536 + 8192";
  ASSERT_FALSE(client_->send(dataFrame(id, 1)));
  ASSERT_TRUE(relay_.waitFor([](const RelayDouble& r) { return !r.malformed().empty(); }, 5s));
  EXPECT_NE(relay_.malformed().front().find("beyond the granted credit"), std::string::npos);
}

}  // namespace
}  // namespace quorvia::testing
