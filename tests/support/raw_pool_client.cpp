/*
 * Drives one TLS WebSocket connection in a blocking style: a step starts an asynchronous
 * operation, runs the private io_context until that operation is done and then looks at the error
 * code its handler filled in. Connect takes a new Impl through TCP, TLS and the upgrade in that
 * order and wraps it in a client once the three have succeeded. send and read put a deadline on
 * the TCP layer, run their operation and lift the deadline again. sendWithinCredit builds on both
 * and switches between them by the credit that is left.
 */
#include "tests/support/raw_pool_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>

#include "internal/base/encoding.hpp"
#include "tests/support/json_fields.hpp"

namespace quorvia::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Holds for one step at a time, so a connect with its three steps can take up to 15 seconds.
constexpr std::chrono::seconds kStepLimit{5};
constexpr std::size_t kChunk = 8192;

// The id goes in unescaped, so it must not contain a quote or a backslash; base64 text needs no
// escaping.
std::string dataText(const std::string& id, std::string_view payload) {
  return R"({"type":"data","id":")" + id + R"(","data":")" + base64Encode(payload) + "\"}";
}

// The credit of a "window" for `id`; nullopt for any other message.
std::optional<std::int64_t> windowCredit(const std::string& text, const std::string& id) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  if (stringField(o, "type") != "window" || stringField(o, "id") != id) return std::nullopt;
  auto c = o.find("credit");
  // The parser stores an integer as int64 when it fits, so a fraction or a larger number gives
  // nullopt.
  if (c == o.end() || !c->value().is_int64()) return std::nullopt;
  return c->value().get_int64();
}

}  // namespace

// ws is built on io and tls, so it is declared after them and destroyed before them.
struct RawPoolClient::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  websocket::stream<asio::ssl::stream<beast::tcp_stream>> ws{io, tls};
  websocket::response_type answer;

  // Runs one started operation to its end; the stream's expiry bounds it.
  void finish() {
    // run() leaves the context stopped when the work is done; without restart() the next run()
    // would return at once and its operation would not proceed.
    io.restart();
    io.run();
  }

  Error connect(const std::string& caPem, std::uint16_t port, const std::vector<Header>& headers) {
    boost::system::error_code ec;
    tls.add_certificate_authority(asio::buffer(caPem), ec);
    if (ec) return Error("CA: " + ec.message());
    tls.set_verify_mode(asio::ssl::verify_peer);
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
    auto& tcpLayer = beast::get_lowest_layer(ws);
    tcpLayer.expires_after(kStepLimit);
    tcpLayer.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                           [&](const boost::system::error_code& e) { ec = e; });
    // The handler sets ec inside finish(), so ec means something only after that call.
    if (finish(); ec) return Error("connect: " + ec.message());
    tcpLayer.expires_after(kStepLimit);
    ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                    [&](const boost::system::error_code& e) { ec = e; });
    if (finish(); ec) return Error("TLS: " + ec.message());
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      // insert adds a field where set would replace one of the same name, which is how a repeated
      // header goes out twice.
      for (const auto& [name, value] : headers) req.insert(name, value);
    }));
    tcpLayer.expires_after(kStepLimit);
    ws.async_handshake(answer, "localhost", "/v1/connector",
                       [&](const boost::system::error_code& e) { ec = e; });
    if (finish(); ec) return Error("upgrade: " + ec.message());
    tcpLayer.expires_never();
    return {};
  }
};

RawPoolClient::RawPoolClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RawPoolClient::~RawPoolClient() = default;

Result<std::unique_ptr<RawPoolClient>> RawPoolClient::Connect(const std::string& caPem,
                                                              std::uint16_t port,
                                                              const std::vector<Header>& headers) {
  auto impl = std::make_unique<Impl>();
  if (auto err = impl->connect(caPem, port, headers)) return err;
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<RawPoolClient>(new RawPoolClient(std::move(impl)));
}

std::optional<std::string> RawPoolClient::answerHeader(const std::string& name) const {
  // Field names compare without regard to case, and a repeated name gives its first value.
  auto it = impl_->answer.find(name);
  if (it == impl_->answer.end()) return std::nullopt;
  return std::string(it->value());
}

Error RawPoolClient::send(const std::string& text) {
  boost::system::error_code ec;
  beast::get_lowest_layer(impl_->ws).expires_after(kStepLimit);
  impl_->ws.async_write(asio::buffer(text),
                        [&](const boost::system::error_code& e, std::size_t) { ec = e; });
  impl_->finish();
  beast::get_lowest_layer(impl_->ws).expires_never();
  if (ec) return Error("write: " + ec.message());
  return {};
}

Result<std::string> RawPoolClient::read(std::chrono::milliseconds limit) {
  boost::system::error_code ec;
  beast::flat_buffer buffer;
  beast::get_lowest_layer(impl_->ws).expires_after(limit);
  impl_->ws.async_read(buffer, [&](const boost::system::error_code& e, std::size_t) { ec = e; });
  impl_->finish();
  beast::get_lowest_layer(impl_->ws).expires_never();
  if (ec) return Error("read: " + ec.message());
  return beast::buffers_to_string(buffer.data());
}

Error sendWithinCredit(RawPoolClient& client, const std::string& id, std::string_view bytes,
                       std::int64_t& credit, CreditLog& log) {
  // Bounded generously: every window lets at least one more frame go.
  const std::size_t rounds = 4 * (bytes.size() / kChunk + 1) + 1000;
  // For 20000 bytes the bound is 4 * (2 + 1) + 1000 = 1012. A round sends one frame or reads one
  // message, so messages for other streams use up rounds too.
  for (std::size_t round = 0; !bytes.empty(); ++round) {
    if (round > rounds) return Error("the relay gave no credit back");
    if (credit <= 0) {
      auto m = client.read(kStepLimit);
      if (!m.ok()) return m.err;
      if (auto c = windowCredit(m.value, id)) {
        log.windows.push_back(*c);
        credit += *c;
      } else {
        log.others.push_back(std::move(m.value));
      }
      continue;
    }
    // Credit is positive here, so the cast keeps its value. With 20000 bytes and a credit of 3000
    // the frame carries 3000, and the next round reads.
    const auto n = std::min<std::size_t>({kChunk, static_cast<std::size_t>(credit), bytes.size()});
    if (auto err = client.send(dataText(id, bytes.substr(0, n)))) return err;
    bytes.remove_prefix(n);
    // Credit counts payload bytes before base64. The variable is the caller's, so what is left
    // carries over to the next call.
    credit -= static_cast<std::int64_t>(n);
  }
  return {};
}

}  // namespace quorvia::testing
