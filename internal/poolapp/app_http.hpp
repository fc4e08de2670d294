#pragma once

// The request and answer of the local control API, independent of the server that carries
// them; App::ServeHTTP (app.hpp) handles one request.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quorvia::poolapp {

// Action bodies larger than this are refused unread.
inline constexpr std::size_t kMaxActionBody = 4096;

inline constexpr const char* kBadActivationText = "Ungültige Aktivierungsantwort";

// Reads the whole request body, failing once it would exceed `limit` bytes.
using BodyReader = std::function<boost::asio::awaitable<Result<std::string>>(std::size_t limit)>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // as the server decoded it
  std::string query;   // the raw query without "?", empty when there is none
  boost::beast::http::fields headers;
  BodyReader body;  // absent means an empty body
};

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// An action body: a JSON object whose values are all strings. The literal null as a whole counts
// as an empty object and a null value as absent; for a repeated key the last one counts.
Result<std::map<std::string, std::string>> decodeActionBody(std::string_view body);

// A body reader over bytes already in memory, honouring the limit like a server's reader.
BodyReader bodyFrom(std::string bytes);

}  // namespace quorvia::poolapp
