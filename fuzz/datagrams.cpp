// The datagram framing of UDP streams, in both directions, over a stand-in for the UDP socket.
//
// What must hold:
// - writing: bytes from the relay, cut into writes of any size, leave the socket as exactly the
//   datagrams their records frame, in order; a write fails with "UDP datagram too large" when a
//   complete length above 65507 heads the buffer, with "UDP framing buffer exceeded" (and
//   nothing kept) when the buffer would grow past 131018 bytes, and with the socket's error
//   when a send fails, the record then staying buffered for the next write;
// - reading: datagrams from the target, read through buffers of any size, come out as their
//   records, no read spanning two records, and framedDatagram splits that stream into the same
//   datagrams again.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "tavrel/datagrams.hpp"

namespace quorvia::tavrel {
namespace {

constexpr const char* kSendFailed = "send failed";

// A connected UDP socket: hands out queued datagrams, records those sent.
class StandInSocket final : public Conn {
 public:
  std::deque<std::string> incoming;
  std::vector<std::string> sent;
  bool failSends = false;

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    if (incoming.empty()) co_return Result<std::size_t>(0, errEOF);
    const std::string d = std::move(incoming.front());
    incoming.pop_front();
    const std::size_t n = std::min(buf.size(), d.size());
    if (n > 0) std::memcpy(buf.data(), d.data(), n);
    co_return n;
  }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    if (failSends) co_return Result<std::size_t>(0, Error(kSendFailed));
    sent.emplace_back(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  Error Close() override { return {}; }
  Addr LocalAddr() const override { return {"udp", "192.168.1.2:40000"}; }
  Addr RemoteAddr() const override { return {"udp", "192.168.1.50:502"}; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
};

std::span<const std::byte> bytesOf(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

std::string framed(const std::string& payload) {
  std::string out;
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(payload.size() & 0xff);
  return out + payload;
}

// Length of the record at the start of `pending`, read the plain way.
std::size_t recordLength(const std::string& pending) {
  return static_cast<std::size_t>(static_cast<unsigned char>(pending[0])) << 8 |
         static_cast<unsigned char>(pending[1]);
}

asio::awaitable<void> checkWriting(FuzzedDataProvider& in) {
  auto owned = std::make_unique<StandInSocket>();
  auto& socket = *owned;
  datagrams d(std::move(owned));
  std::string pending;  // accepted bytes not yet sent, as the model has it
  std::size_t sentCount = 0;
  for (int write = 0; write < 16 && in.remaining_bytes() > 0; ++write) {
    socket.failSends = in.ConsumeIntegral<std::uint8_t>() < 16;
    // Mostly short writes; now and then one large enough to reach the limits.
    const std::size_t size = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t>(0, 64)
                                              : in.ConsumeIntegralInRange<std::size_t>(0, 70000);
    std::string chunk = in.ConsumeBytesAsString(size);
    if (chunk.size() < size && in.ConsumeBool()) chunk.resize(size, '\x01');

    auto r = co_await d.Write(bytesOf(chunk));
    if (pending.size() + chunk.size() > kMaxFramedBuffered) {
      FUZZ_CHECK(!r.ok() && r.err.message() == kFramingBufferExceededText);
      FUZZ_CHECK(socket.sent.size() == sentCount);
      continue;
    }
    pending += chunk;
    Error expected;
    while (pending.size() >= 2) {
      const std::size_t n = recordLength(pending);
      auto split = framedDatagram(bytesOf(pending));
      if (n > kMaxDatagramPayload) {
        FUZZ_CHECK(!split.ok() && split.err.message() == kDatagramTooLargeText);
        expected = Error(kDatagramTooLargeText);
        break;
      }
      FUZZ_CHECK(split.ok());
      if (pending.size() < n + 2) {
        FUZZ_CHECK(!split.value);
        break;
      }
      FUZZ_CHECK(split.value && *split.value == n);
      if (socket.failSends) {
        expected = Error(kSendFailed);
        break;
      }
      FUZZ_CHECK(sentCount < socket.sent.size());
      FUZZ_CHECK(socket.sent[sentCount] == pending.substr(2, n));
      ++sentCount;
      pending.erase(0, n + 2);
    }
    FUZZ_CHECK(socket.sent.size() == sentCount);
    if (expected) {
      FUZZ_CHECK(r.err == expected);
    } else {
      FUZZ_CHECK(r.ok() && r.value == chunk.size());
    }
  }
}

asio::awaitable<void> checkReading(FuzzedDataProvider& in) {
  auto owned = std::make_unique<StandInSocket>();
  auto& socket = *owned;
  datagrams d(std::move(owned));
  std::vector<std::string> sent;
  std::string expected;
  std::vector<std::size_t> boundaries;  // offsets in `expected` where a record ends
  const auto count = in.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = in.ConsumeBool()
                                 ? in.ConsumeIntegralInRange<std::size_t>(0, 300)
                                 : in.ConsumeIntegralInRange<std::size_t>(0, kMaxDatagramPayload);
    std::string payload = in.ConsumeBytesAsString(size);
    payload.resize(size, '\x02');
    sent.push_back(payload);
    socket.incoming.push_back(payload);
    expected += framed(payload);
    boundaries.push_back(expected.size());
  }

  std::string got;
  for (int reads = 0; reads < 100000; ++reads) {
    const std::size_t size = in.remaining_bytes() > 0
                                 ? in.ConsumeIntegralInRange<std::size_t>(0, 600)
                                 : kDatagramReadBuffer;
    std::vector<std::byte> buf(size);
    auto r = co_await d.Read(buf);
    if (size == 0) {
      FUZZ_CHECK(r.ok() && r.value == 0);
      continue;
    }
    if (!r.ok()) {
      FUZZ_CHECK(r.err.eof() && socket.incoming.empty());
      break;
    }
    FUZZ_CHECK(r.value >= 1 && r.value <= size);
    for (auto b : boundaries) FUZZ_CHECK(b <= got.size() || b >= got.size() + r.value);
    got.append(reinterpret_cast<const char*>(buf.data()), r.value);
  }
  FUZZ_CHECK(got == expected);

  std::vector<std::string> split;
  std::string rest = got;
  for (;;) {
    auto next = framedDatagram(bytesOf(rest));
    FUZZ_CHECK(next.ok());
    if (!next.value) break;
    split.push_back(rest.substr(2, *next.value));
    rest.erase(0, *next.value + 2);
  }
  FUZZ_CHECK(rest.empty() && split == sent);
}

void run(asio::awaitable<void> task) {
  asio::io_context io;
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

}  // namespace
}  // namespace quorvia::tavrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    quorvia::tavrel::run(quorvia::tavrel::checkWriting(in));
  } else {
    quorvia::tavrel::run(quorvia::tavrel::checkReading(in));
  }
  return 0;
}
