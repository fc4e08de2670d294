/*
 * Brings up the development stack in order of dependence: state directory and CA file, web server,
 * relay, bridge, the management and admin listeners, the pool forwarders and, if asked, the
 * listeners inside a network namespace. The start-up lines are then written to the state
 * directory, where confirmViaAdmin() finds the admin address. Connector requests and admin
 * confirmations meet in the one Management instance, which holds the pairings. stop() closes the
 * listeners and removes the file of start-up lines, while the relay lives on until the destructor
 * resets it.
 */
#include "tools/devstack/stack.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quorvia/build_settings.hpp"

namespace quorvia::devstack {
namespace {

namespace fs = std::filesystem;

// Quotes are escaped as well because the results also go into attribute values. The text is read
// once, so the "&" of an entity just written is not escaped again.
std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Returns -1 for a character that is no hex digit, which formValue() tests before it combines two
// digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `key` in an application/x-www-form-urlencoded body.
std::string formValue(const std::string& body, const std::string& key) {
  // The body is split at "&" before decoding, so an encoded "%26" stays inside its value. The
  // first part with the key wins, keys are compared undecoded, and a missing key gives an empty
  // string.
  std::istringstream parts(body);
  std::string part;
  while (std::getline(parts, part, '&')) {
    auto eq = part.find('=');
    // Without a "=" eq is npos and substr returns the whole part, so a bare "code" matches and has
    // an empty value.
    if (part.substr(0, eq) != key) continue;
    std::string raw = eq == std::string::npos ? "" : part.substr(eq + 1);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        out += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 &&
                 hexValue(raw[i + 2]) >= 0) {
        // "%3D" gives 3 * 16 + 13 = 61, the character "=". An escape that is cut short or has a
        // wrong digit, such as "%2" at the end, fails the condition above and is copied as it
        // stands.
        out += static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
        i += 2;
      } else {
        out += raw[i];
      }
    }
    return out;
  }
  return {};
}

std::string trimmed(std::string s) {
  const char* space = " \t\r\n";
  // With nothing but blanks the search returns npos and this erases the whole string; last is then
  // npos too, and the erase from 0 below is harmless.
  s.erase(0, s.find_first_not_of(space));
  auto last = s.find_last_not_of(space);
  s.erase(last == std::string::npos ? 0 : last + 1);
  return s;
}

// Writes a file whole or not at all: a temporary file beside it, then a rename.
Error writeFile(const fs::path& path, const std::string& content) {
  // The temporary file shares the directory and so the file system, which lets the rename replace
  // the target in one step. A reader sees either the old content or the new.
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    // Output is buffered, so a failed write may not show in the stream's state before the flush.
    // The block around the stream closes the file before it is renamed.
    out.flush();
    if (!out) return Error("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return Error("cannot write " + path.string() + ": " + ec.message());
  return {};
}

}  // namespace

std::optional<std::int64_t> parseStreamWindowSetting(const std::string& text) {
  // Zero stands for fixed windows and is a valid result, distinct from the nullopt for text that
  // cannot be parsed.
  if (text == "off") return 0;
  return testing::parseStreamWindow(text);
}

DevStack::DevStack(asio::any_io_executor ex, Options options)
    : ex_(ex), options_(std::move(options)), managementAcceptor_(ex), adminAcceptor_(ex) {}

Result<std::unique_ptr<DevStack>> DevStack::Start(asio::any_io_executor ex, Options options) {
  if (options.stateDir.empty()) return Error("a state directory is required");
  // The constructor is private, so make_unique cannot reach it. If start() fails, the pointer
  // destroys the partly built stack, and stop() therefore has to cope with members that are still
  // null.
  std::unique_ptr<DevStack> stack(new DevStack(ex, std::move(options)));
  if (auto err = stack->start()) return err;
  return stack;
}

DevStack::~DevStack() {
  stop();
  // The relay's thread ends first, so that no frame reaches the bridge while it goes.
  relay_.reset();
}

Error DevStack::start() {
  std::error_code fec;
  // Made absolute so that the printed ca_file path also holds for a process with another working
  // directory.
  options_.stateDir = fs::absolute(options_.stateDir, fec).lexically_normal().string();
  fs::create_directories(options_.stateDir, fec);
  if (fec) return Error("cannot create " + options_.stateDir + ": " + fec.message());
  ::chmod(options_.stateDir.c_str(), 0700);
  if (auto err = writeFile(caFile(), ca_.certPem())) return err;

  // The web server and the relay come before the bridge, which is built from a reference to the
  // relay and the web server's port.
  auto web = WebServer::Start(ex_);
  if (!web.ok()) return web.err;
  web_ = std::move(web.value);

  relay_ = std::make_unique<testing::RelayDouble>(
      ca_, std::vector<std::string>{settings::kPool01Host, settings::kPool02Host, "localhost"});
  relay_->setStreamWindow(options_.streamWindow);
  relay_->answerHeartbeats([](const std::string& nonce, int) {
    return std::vector<testing::Outgoing>{{testing::activeFrame(nonce)}};
  });
  bridge_ = std::make_unique<WebBridge>(ex_, *relay_, web_->port());

  boost::system::error_code ec;
  managementAcceptor_ = listenLoopback(ex_, options_.managementPort, ec);
  if (ec) return Error("management server cannot listen: " + ec.message());
  // With a configured port of 0 the system picks one, so the real number has to be read back from
  // the socket. The origins, the start-up lines and the admin page's Host check use these stored
  // values.
  managementPort_ = managementAcceptor_.local_endpoint().port();
  adminAcceptor_ = listenLoopback(ex_, options_.adminPort, ec);
  if (ec) return Error("admin page cannot listen: " + ec.message());
  adminPort_ = adminAcceptor_.local_endpoint().port();

  // Detached means that nothing waits for the coroutine's end. The handlers capture this and use
  // the stack's members whenever a request arrives.
  asio::co_spawn(
      ex_,
      serveHttp(managementAcceptor_,
                [this](const Request& req) {
                  const std::string target(req.target());
                  if (req.method() != http::verb::post) {
                    return reply(req, http::status::method_not_allowed, "text/plain",
                                 "POST only\n");
                  }
                  // Management::handle() compares whole paths, so the query is cut off first.
                  // Without a "?" find returns npos and the target stays as it is.
                  auto r = management_.handle(target.substr(0, target.find('?')), req.body());
                  return reply(req, static_cast<http::status>(r.status),
                               r.status == 200 ? "application/json" : "text/plain; charset=utf-8",
                               std::move(r.body));
                }),
      asio::detached);
  asio::co_spawn(ex_, serveHttp(adminAcceptor_, [this](const Request& req) { return admin(req); }),
                 asio::detached);

  if (auto err = listenPools()) return err;
  if (!options_.netns.empty()) {
    if (auto err = listenInNamespace()) return err;
  }

  // The lines are collected after the listeners are open, when the port numbers are final, and
  // their order here is the order that lines() shows. Pools without a listener get no line.
  lines_.push_back("management=" + managementOrigin());
  lines_.push_back("admin=" + adminAddress());
  lines_.push_back("ca_file=" + caFile());
  if (options_.pool01Port != 0) {
    lines_.push_back(std::string("pool01=https://") + settings::kPool01Host + ":" +
                     std::to_string(options_.pool01Port));
  }
  if (options_.pool02Port != 0) {
    lines_.push_back(std::string("pool02=https://") + settings::kPool02Host + ":" +
                     std::to_string(options_.pool02Port));
  }
  lines_.push_back("stream_window=" + (options_.streamWindow == 0
                                           ? std::string("off")
                                           : std::to_string(options_.streamWindow)));
  lines_.push_back("web=http://127.0.0.1:" + std::to_string(web_->port()) + kWebRoot);
  if (!options_.netns.empty()) lines_.push_back("netns=" + options_.netns);
  return writeState();
}

Error DevStack::listenPools() {
  for (auto port : {options_.pool01Port, options_.pool02Port}) {
    // Zero must be skipped here, because binding to port 0 would open a listener on a random port
    // and not leave it out.
    if (port == 0) continue;
    boost::system::error_code ec;
    auto acceptor = listenLoopback(ex_, port, ec);
    if (ec) {
      return Error("pool relay cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                   ec.message() + " (is another development stack running?)");
    }
    // Both pool ports lead to the same relay port.
    forwarders_.push_back(
        std::make_unique<Forwarder>(std::move(acceptor), dialLoopback(ex_, relay_->port())));
  }
  return {};
}

// Inside the namespace the connector finds the management server and the relays at the same
// loopback addresses as on the host; its own loopback servers are mirrored out to the host.
Error DevStack::listenInNamespace() {
  auto ns = NetnsSockets::Open(options_.netns);
  if (!ns.ok()) return ns.err;
  ns_ = std::move(ns.value);
  std::set<std::uint16_t> own;
  // Each route pairs a port inside the namespace with the host port it leads to. Management keeps
  // its number on both sides; the pool ports go straight to the relay and do not pass through the
  // forwarders on the host.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> routes{{managementPort_, managementPort_}};
  if (options_.pool01Port != 0) routes.emplace_back(options_.pool01Port, relay_->port());
  if (options_.pool02Port != 0) routes.emplace_back(options_.pool02Port, relay_->port());
  for (auto [inside, target] : routes) {
    auto fd = ns_->listen(inside);
    if (!fd.ok()) return Error("in namespace " + options_.netns + ": " + fd.err.message());
    tcp::acceptor acceptor(ex_);
    boost::system::error_code ec;
    // On success the acceptor owns the descriptor and closes it. On failure it is still ours,
    // hence the explicit close below.
    acceptor.assign(tcp::v4(), fd.value, ec);
    if (ec) {
      ::close(fd.value);
      return Error(ec.message());
    }
    forwarders_.push_back(
        std::make_unique<Forwarder>(std::move(acceptor), dialLoopback(ex_, target)));
    own.insert(inside);
  }
  // Calling an empty std::function throws, so a missing note is replaced by one that does nothing.
  auto note = options_.note ? options_.note : [](const std::string&) {};
  // The mirror is given the sockets object by reference. ns_ is declared before mirror_, so the
  // mirror is destroyed first.
  mirror_ = std::make_unique<Mirror>(ex_, *ns_, std::move(own), note);
  return {};
}

Error DevStack::writeState() {
  std::string env;
  for (const auto& line : lines_) env += line + "\n";
  return writeFile(fs::path(options_.stateDir) / kEnvFile, env);
}

void DevStack::stop() {
  // The destructor calls stop() again after an explicit stop, and the flag turns that second call
  // into a no-op.
  if (stopped_) return;
  stopped_ = true;
  boost::system::error_code ignored;
  managementAcceptor_.close(ignored);
  adminAcceptor_.close(ignored);
  // After a failed start some of these parts were never created, hence the null tests; closing an
  // acceptor that was never opened does no harm.
  for (auto& f : forwarders_) f->close();
  if (mirror_) mirror_->close();
  if (bridge_) bridge_->close();
  if (web_) web_->close();
  std::error_code fec;
  // Without this file confirmViaAdmin() reports that no stack runs with the directory. The CA file
  // is left in place.
  if (!options_.stateDir.empty()) fs::remove(fs::path(options_.stateDir) / kEnvFile, fec);
}

std::string DevStack::managementOrigin() const {
  return "http://127.0.0.1:" + std::to_string(managementPort_);
}

std::string DevStack::adminAddress() const {
  return "http://127.0.0.1:" + std::to_string(adminPort_) + "/";
}

std::string DevStack::caFile() const {
  return (fs::path(options_.stateDir) / kCAFile).string();
}

// The admin page is for the local developer only: a request must name the page's own loopback
// address, and a form post must come from the page itself.
Response DevStack::admin(const Request& req) {
  const std::string self = "127.0.0.1:" + std::to_string(adminPort_);
  auto text = [&](http::status s, std::string body) {
    return reply(req, s, "text/plain; charset=utf-8", std::move(body) + "\n");
  };
  // The comparison is literal: "localhost" with the right port is denied, and so is a foreign host
  // name that resolves to loopback.
  if (req[http::field::host] != self) return text(http::status::forbidden, "Denied");
  auto origin = req.find(http::field::origin);
  // Browsers send Origin with a form post, and it must then be this page. A request without the
  // header passes, which confirmViaAdmin() needs because it sends none.
  if (origin != req.end() && origin->value() != "http://" + self) {
    return text(http::status::forbidden, "Denied");
  }
  const std::string target(req.target());
  // Dropping the query lets "/?confirmed=1", the target of the redirect below, show the page
  // again.
  const std::string path = target.substr(0, target.find('?'));
  if (path == "/" && req.method() == http::verb::get) {
    return reply(req, http::status::ok, "text/html; charset=utf-8",
                 adminPage(management_.pending(), unixNow()));
  }
  if (path == "/confirm" && req.method() == http::verb::post) {
    auto result = management_.confirm(trimmed(formValue(req.body(), "code")));
    // 303 makes the browser fetch the page with GET, so a reload does not send the confirmation a
    // second time.
    auto res = reply(req, http::status::see_other, "text/plain; charset=utf-8", "");
    res.set(http::field::location,
            result.error.empty() ? "/?confirmed=" + std::to_string(result.count) : "/?failed=1");
    return res;
  }
  if (path == "/api/confirm" && req.method() == http::verb::post) {
    auto result = management_.confirm(trimmed(req.body()));
    // Whatever the reason, a refused confirmation is a 404 with the text in the body;
    // confirmViaAdmin() treats a status other than 200 as an error.
    if (!result.error.empty()) return text(http::status::not_found, "error=" + result.error);
    return text(http::status::ok, "confirmed=" + std::to_string(result.count));
  }
  return text(http::status::not_found, "not found");
}

std::string adminPage(const std::vector<PendingPairing>& pending, std::int64_t now) {
  std::string rows;
  for (const auto& p : pending) {
    // Just the first 12 characters of the code are displayed. The title and the hidden field hold
    // all of it, so the button confirms exactly the pairing in its row.
    rows += "<tr><td><code title=\"" + htmlEscape(p.code) + "\">" +
            htmlEscape(p.code.substr(0, 12)) + "…</code></td><td><code>" + htmlEscape(p.connector) +
            "</code></td><td>vor " + std::to_string(now - p.requested) +
            " s</td><td><form method=\"post\" action=\"/confirm\"><input type=\"hidden\" "
            "name=\"code\" value=\"" +
            htmlEscape(p.code) + "\"><button>Bestätigen</button></form></td></tr>\n";
  }
  if (rows.empty()) {
    rows =
        "<tr><td colspan=\"4\">Keine Kopplung wartet. Im Connector auf „Verbinden“ "
        "klicken; die Anfrage erscheint hier.</td></tr>\n";
  }
  // The rows are inserted as they are, so their values must be escaped while the rows are built.
  // The hidden value "all" is the word that Management::confirm() takes for every waiting pairing.
  return R"(<!doctype html>
<html lang="de">
<head>
<meta charset="utf-8">
<title>Quorvia-Entwicklungsstapel</title>
<style>
body { font-family: system-ui, sans-serif; margin: 2rem; }
table { border-collapse: collapse; }
td, th { border-bottom: 1px solid #ddd; padding: .4rem .8rem; text-align: left; }
</style>
</head>
<body>
<h1>Quorvia-Entwicklungsstapel</h1>
<h2>Wartende Kopplungen</h2>
<table>
<tr><th>Code</th><th>Connector</th><th>Angefragt</th><th></th></tr>
)" + rows +
         R"(</table>
<form method="post" action="/confirm"><input type="hidden" name="code" value="all">
<button>Alle bestätigen</button></form>
<h2>Code oder Aktivierungslink</h2>
<form method="post" action="/confirm"><input id="code" name="code" size="70">
<button>Bestätigen</button></form>
<script>
// Shows new pairings without a manual reload, unless something is being typed.
setInterval(function () {
  var field = document.getElementById("code");
  if (document.activeElement !== field && field.value === "") location.replace("/");
}, 3000);
</script>
</body>
</html>
)";
}

Result<std::string> confirmViaAdmin(const std::string& stateDir, const std::string& which) {
  std::ifstream env(fs::path(stateDir) / kEnvFile);
  if (!env) return Error("no development stack runs with the state directory " + stateDir);
  std::string line, address;
  while (std::getline(env, line)) {
    // rfind with position 0 is a starts-with test, and 6 is the length of "admin=". If several
    // lines match, the last one counts.
    if (line.rfind("admin=", 0) == 0) address = line.substr(6);
  }
  const std::string prefix = "http://127.0.0.1:";
  if (address.rfind(prefix, 0) != 0) return Error("no admin address in " + stateDir);
  std::string port = address.substr(prefix.size());
  port = port.substr(0, port.find('/'));

  asio::io_context io;
  boost::beast::tcp_stream stream(io);
  boost::system::error_code ec;
  stream.expires_after(std::chrono::seconds(5));
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve("127.0.0.1", port, ec);
  if (!ec) stream.connect(endpoints, ec);
  if (ec) return Error("the development stack does not answer at " + address + ": " + ec.message());
  Request req{http::verb::post, "/api/confirm", 11};
  // This must equal the address that admin() compares with, port included, or the request is
  // denied.
  req.set(http::field::host, "127.0.0.1:" + port);
  req.set(http::field::content_type, "text/plain");
  req.body() = which;
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  http::write(stream, req, ec);
  boost::beast::flat_buffer buffer;
  Response res;
  // The read is skipped if the write failed, which lets the one test below report either error.
  if (!ec) http::read(stream, buffer, res, ec);
  if (ec) return Error("the development stack does not answer at " + address + ": " + ec.message());
  std::string body = trimmed(res.body());
  // The body then holds the reason, for example "error=no pairing is waiting", and is passed on as
  // the error text.
  if (res.result() != http::status::ok) return Error(body);
  return body;
}

}  // namespace quorvia::devstack
