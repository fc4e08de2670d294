#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

// A bare client of a pool relay over real TLS WebSockets on 127.0.0.1, for tests that speak the
// wire protocol themselves: an upgrade request with the headers they choose, then raw text
// messages. Every call blocks for at most its own time limit.
namespace quorvia::testing {

class RawPoolClient {
 public:
  using Header = std::pair<std::string, std::string>;

  // Connects to 127.0.0.1:port, verifies the relay as "localhost" against the CA certificate
  // `caPem` and upgrades with `headers` added to the request (a name given twice is sent
  // twice).
  static Result<std::unique_ptr<RawPoolClient>> Connect(const std::string& caPem,
                                                        std::uint16_t port,
                                                        const std::vector<Header>& headers);
  ~RawPoolClient();
  RawPoolClient(const RawPoolClient&) = delete;
  RawPoolClient& operator=(const RawPoolClient&) = delete;

  // A header of the relay's 101 answer; nullopt when it has none of that name.
  std::optional<std::string> answerHeader(const std::string& name) const;

  Error send(const std::string& text);
  // The next message the relay sends, or an error once `limit` has passed without one (which
  // also ends the connection).
  Result<std::string> read(std::chrono::milliseconds limit);

 private:
  struct Impl;
  explicit RawPoolClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What the relay sent while a sender waited for credit.
struct CreditLog {
  std::vector<std::int64_t> windows;  // the credit of each "window" for the stream, in order
  std::vector<std::string> others;    // every other message
};

// Sends `bytes` on stream `id` as "data" frames of at most 8192 bytes, never beyond `credit`,
// and reads the relay's messages whenever no credit is left; each "window" for `id` adds to
// `credit`.
Error sendWithinCredit(RawPoolClient& client, const std::string& id, std::string_view bytes,
                       std::int64_t& credit, CreditLog& log);

}  // namespace quorvia::testing
