#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "tests/support/test_ca.hpp"

// A bare client of a pool relay over real TLS WebSockets on 127.0.0.1, for tests that speak the
// wire protocol themselves: an upgrade request with the headers they choose, then raw text
// messages. It knows no frame types; every call blocks for at most its own time limit.
namespace quorvia::testing {

class RawPoolClient {
 public:
  using Header = std::pair<std::string, std::string>;

  // Connects to 127.0.0.1:port, verifies the relay as "localhost" against `ca` and upgrades
  // with `headers` added to the request (a name given twice is sent twice).
  static Result<std::unique_ptr<RawPoolClient>> Connect(const TestCA& ca, std::uint16_t port,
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

}  // namespace quorvia::testing
