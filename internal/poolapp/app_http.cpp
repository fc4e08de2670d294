/*
 * Answers the local control server's requests: the API under /api/, and fixed web files for other
 * paths. ServeHTTP starts a Response with common headers and lets each check refuse it in turn, so
 * an action runs only after Host, token, Origin, content type and body have passed. Actions hold
 * operations_ and so never overlap a cycle's status check, while reading the state takes no lock.
 * Neither action connects; the polling loop does that from the state they leave.
 */
#include "internal/poolapp/app_http.hpp"

#include <boost/beast/http/field.hpp>
#include <map>
#include <string_view>

#include "internal/base/encoding.hpp"
#include "internal/base/json.hpp"
#include "internal/poolapp/app.hpp"
#include "internal/poolapp/web_files.hpp"
#include "quorvia/build_settings.hpp"

namespace quorvia::poolapp {

namespace http = boost::beast::http;

namespace {

// Whatever has no directive here falls back to 'none', so images and fonts are blocked, as are
// inline scripts. A web file that needs another kind of resource needs a directive too.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "base-uri 'none'; frame-ancestors 'none'; form-action 'none'";
constexpr const char* kDenied = "Denied";
constexpr const char* kNotFound = "Not found";
constexpr const char* kPageNotFound = "404 page not found";
constexpr std::string_view kJSON = "application/json";

// Takes the pointer by value, so the coroutine's frame keeps the bytes alive even if the
// BodyReader is destroyed first. A body of exactly limit bytes passes.
asio::awaitable<Result<std::string>> readFrom(std::shared_ptr<const std::string> bytes,
                                              std::size_t limit) {
  if (bytes->size() > limit) co_return Error("http: request body too large");
  co_return *bytes;
}

// The first value of a header, empty when it is missing.
std::string header(const http::fields& fields, std::string_view name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : std::string(it->value());
}

// Every answer starts with these, whatever is decided later.
Response startAnswer() {
  Response res;
  res.version(11);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Content-Security-Policy", kContentSecurityPolicy);
  return res;
}

Response& finish(Response& res, http::status status, std::string body) {
  res.result(status);
  res.body() = std::move(body);
  // Derives Content-Length from the body, so it has to follow the assignment above.
  res.prepare_payload();
  return res;
}

Response& refuse(Response& res, http::status status, std::string_view text) {
  // Replaces the JSON type that ServeHTTP may have set already.
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  return finish(res, status, std::string(text) + "\n");
}

const std::string kActionResult = "{\"ok\":true}\n";

}  // namespace

Result<std::map<std::string, std::string>> decodeActionBody(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc.ok()) return doc.err;
  std::map<std::string, std::string> out;
  if (doc.value.isNull()) return out;
  if (doc.value.kind() != json::Value::Kind::object) return Error("not a JSON object");
  for (const auto& [key, value] : doc.value.members()) {
    if (value.isNull()) {
      // A null counts as a missing key and also undoes a value that an earlier duplicate of the
      // key set.
      out.erase(key);
    } else if (value.kind() == json::Value::Kind::string) {
      out[key] = value.text();
    } else {
      return Error("not a string value: " + key);
    }
  }
  return out;
}

BodyReader bodyFrom(std::string bytes) {
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  return [shared](std::size_t limit) { return readFrom(shared, limit); };
}

asio::awaitable<Response> App::ServeHTTP(Request req, Context ctx) {
  auto self = shared_from_this();
  Response res = startAnswer();
  if (header(req.headers, "Host") != host_) co_return refuse(res, http::status::forbidden, kDenied);

  if (req.path.starts_with("/api/")) {
    if (!constantTimeEqual(header(req.headers, "Authorization"), "Local " + token_)) {
      co_return refuse(res, http::status::forbidden, kDenied);
    }
    const bool post = req.method == "POST";
    // Asked of POST only, because browsers usually leave Origin out of same-origin GET requests.
    if (post && header(req.headers, "Origin") != "http://" + host_) {
      co_return refuse(res, http::status::forbidden, kDenied);
    }
    res.set(http::field::content_type, kJSON);

    if (req.method == "GET" && req.path == "/api/state") {
      auto doc = stateDocumentLocked();
      if (!doc.ok()) co_return refuse(res, http::status::internal_server_error, doc.err.message());
      co_return finish(res, http::status::ok, std::move(doc.value));
    }
    // The type must match as a whole: "application/json; charset=utf-8" is refused. GET /api/other
    // also ends here with 400, whereas a well-formed POST to it gets 404.
    if (!post || header(req.headers, "Content-Type") != kJSON) {
      co_return refuse(res, http::status::bad_request, kDenied);
    }

    Result<std::string> body{std::string()};
    if (req.body) body = co_await req.body(kMaxActionBody);
    if (!body.ok() || body.value.size() > kMaxActionBody) {
      co_return refuse(res, http::status::bad_request, kDenied);
    }
    auto fields = decodeActionBody(body.value);
    if (!fields.ok()) co_return refuse(res, http::status::bad_request, kDenied);

    // Taken only after the body has been read, so a slow upload does not hold up polling. It stays
    // held until the action's answer is ready.
    auto held = co_await operations_.lock(ctx);
    if (!held.ok()) {
      co_return refuse(res, http::status::service_unavailable, held.err.message());
    }
    if (req.path == "/api/connect") co_return co_await pair(ctx, std::move(res));
    if (req.path == "/api/select-network") {
      // A missing key yields an empty string, which clears the preference.
      selectNetwork(fields.value["network"]);
      co_return finish(res, http::status::ok, kActionResult);
    }
    co_return refuse(res, http::status::not_found, kNotFound);
  }

  // Served without a token, since the browser cannot send one when it first opens the page. Paths
  // must match an entry exactly.
  const auto& files = webFiles();
  auto file = files.find(req.path);
  if (req.method != "GET" || file == files.end() || !req.query.empty()) {
    co_return refuse(res, http::status::not_found, kPageNotFound);
  }
  res.set(http::field::content_type, file->second.type);
  co_return finish(res, http::status::ok, std::string(file->second.content));
}

asio::awaitable<Response> App::pair(const Context& ctx, Response res) {
  auto started = co_await manager_->Start(ctx);
  if (!started.ok()) {
    co_return refuse(res, http::status::service_unavailable, started.err.message());
  }
  // Checked before any field changes: a code of 63 characters gives 503 and leaves activation_ and
  // state_ as they were.
  if (started.value.Code.size() != 64) {
    co_return refuse(res, http::status::service_unavailable, kBadActivationText);
  }
  activation_ =
      std::string("https://") + settings::kPortalHost + "/connect#code=" + started.value.Code;
  state_ = std::move(started.value);
  reportLocked();
  co_return finish(res, http::status::ok, kActionResult);
}

void App::selectNetwork(const std::string& network) {
  preferred_ = network;
  closeSessionLocked(kEndNetworkText);
  approval_.reset();
  reportLocked();
}

Result<std::string> App::stateDocumentLocked() {
  // Read once, so that active and open_url agree; during standby, open_url is empty even if the
  // proxy runs.
  const bool active = session_ && session_->Active();
  json::Writer w;
  w.beginObject();
  w.key("activation_url").string(activation_);
  w.key("active").boolean(active);
  w.key("lan_approved").boolean(approval_ != nullptr);
  w.key("message").string(message_);
  w.key("network").string(approval_ ? approval_->Network.Interface + "|" + approval_->Network.CIDR
                                    : preferred_);
  w.key("networks").beginArray();
  for (const auto& n : tavrel::Networks()) {
    w.beginObject();
    w.key("interface").string(n.Interface);
    w.key("cidr").string(n.CIDR);
    w.key("address").string(n.Address);
    w.endObject();
  }
  w.endArray();
  w.key("open_url").string(active && proxy_ ? proxy_->LaunchURL() : std::string());
  w.key("profile");
  if (state_.Profile) {
    tavrel::encode(w, *state_.Profile);
  } else {
    w.null();
  }
  w.key("state").string(state_.State);
  w.endObject();
  if (w.error()) return w.error();
  return w.take() + "\n";
}

}  // namespace quorvia::poolapp
