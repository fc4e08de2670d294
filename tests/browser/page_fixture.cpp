// The management side of the control page's browser test. Starts a scripted management double
// and the real quorvia-connect in interactive mode against it, prints one JSON line with the
// launch address, then follows commands from standard input, one per line, each answered with
// one JSON line:
//
//   state unpaired | state pending       the status that "/api/device/profile" answers
//   state ready CIDR                     "ready" with a binding whose site network is CIDR
//   start-code CODE                      the activation code that "/api/device/start" hands out
//   fail-start STATUS                    the next "/api/device/start" answers with STATUS
//   relay accept | relay refuse          whether the pool relay takes sessions (at first not)
//   requests                             every request the double has seen so far
//   quit                                 stops the connector and ends (so does end of input)
//
// The pool relay listens on 127.0.0.1:9441 under pool01's host name, with a certificate of a
// test CA that the connector trusts through SSL_CERT_FILE; the caller makes that host name
// resolve to 127.0.0.1 (run.sh does it in the namespace's hosts file). Behind its "web" streams
// the instance answers every request with the text "Kelvara instance".
//
// Usage: page_fixture QUORVIA_CONNECT DATA_DIR
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/base/unique_fd.hpp"
#include "quorvia/build_settings.hpp"
#include "tests/support/management_double.hpp"
#include "tests/support/process.hpp"
#include "tests/support/relay_double.hpp"
#include "tests/support/test_ca.hpp"

namespace {

using quorvia::testing::Answer;
using quorvia::testing::ManagementDouble;
using quorvia::testing::RelayDouble;
using namespace std::chrono_literals;

constexpr const char* kInstance = "0123456789abcdef0123456789abcdef";
constexpr const char* kSite = "fedcba9876543210fedcba9876543210";

struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts the connector with its standard output on a pipe; it dies with this process.
std::optional<Child> startConnector(const std::string& program, const std::string& data,
                                    const std::string& origin) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  quorvia::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  quorvia::testing::ChildSetup setup;
  setup.argv = {program, "--data", data, "--dev-api", origin};
  setup.env = quorvia::testing::currentEnvironment();
  setup.fds = {{STDOUT_FILENO, writeEnd.get()}};
  setup.endWithParent = true;
  auto started = quorvia::testing::startChild(setup);
  if (!started.ok()) return std::nullopt;
  return Child{started.value, readEnd.release()};
}

// The first line the child writes, without its line feed; nothing after `limit`.
std::optional<std::string> firstLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

// SIGTERM first; SIGKILL when it has not ended within five seconds.
void stopConnector(const Child& child) {
  ::kill(child.pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (quorvia::testing::reapChild(child.pid, false)) return;
    std::this_thread::sleep_for(100ms);
  }
  ::kill(child.pid, SIGKILL);
  quorvia::testing::reapChild(child.pid, true);
}

// The identity the connector created in its data folder.
std::string installationIn(const std::string& data) {
  std::ifstream in(data + "/desktop-identity.json");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = quorvia::json::parse(text.str());
  if (!doc.ok()) return {};
  auto fields = quorvia::json::Fields::of(doc.value);
  std::string installation;
  if (!fields.ok() || fields.value.readString("installation", installation)) return {};
  return installation;
}

std::string readyStatus(const std::string& installation, const std::string& cidr) {
  quorvia::json::Writer w;
  w.beginObject();
  w.key("state").string("ready");
  w.key("profile").beginObject();
  w.key("pool_id").string("pool01");
  w.key("endpoint").string(std::string("https://") + quorvia::settings::kPool01Host + ":9441");
  w.key("instance_id").string(kInstance);
  w.key("site_id").string(kSite);
  w.key("connector_id").string(installation);
  w.key("config_version").integer(1);
  w.key("policy").beginObject();
  w.key("lan_cidr").string(cidr);
  w.key("targets").beginArray().endArray();
  w.key("services").beginArray().string("web").endArray();
  w.endObject();
  w.key("valid_until").integer(static_cast<std::int64_t>(std::time(nullptr)) + 86400);
  w.endObject();
  w.endObject();
  return w.take();
}

std::string startAnswer(const std::string& code) {
  quorvia::json::Writer w;
  w.beginObject();
  w.key("state").string("pending");
  w.key("code").string(code);
  w.key("expires").integer(static_cast<std::int64_t>(std::time(nullptr)) + 600);
  w.endObject();
  return w.take();
}

std::string requestsJSON(const ManagementDouble& management) {
  quorvia::json::Writer w;
  w.beginObject().key("requests").beginArray();
  for (const auto& r : management.requests()) {
    w.beginObject();
    w.key("method").string(r.method);
    w.key("target").string(r.target);
    w.key("body").string(r.body);
    w.endObject();
  }
  w.endArray().endObject();
  return w.take();
}

std::string reply(bool ok, const std::string& error = {}) {
  quorvia::json::Writer w;
  w.beginObject().key("ok").boolean(ok);
  if (!ok) w.key("error").string(error);
  w.endObject();
  return w.take();
}

// Carries out one command line and returns its answer.
std::string command(ManagementDouble& management, RelayDouble& relay,
                    const std::string& installation, const std::string& line) {
  std::istringstream in(line);
  std::string verb, arg, extra;
  in >> verb >> arg >> extra;
  if (verb == "state" && (arg == "unpaired" || arg == "pending") && extra.empty()) {
    management.answer("/api/device/profile", Answer::json("{\"state\":\"" + arg + "\"}"));
    return reply(true);
  }
  if (verb == "state" && arg == "ready" && !extra.empty()) {
    management.answer("/api/device/profile", Answer::json(readyStatus(installation, extra)));
    return reply(true);
  }
  if (verb == "start-code" && !arg.empty()) {
    management.answer("/api/device/start", Answer::json(startAnswer(arg)));
    return reply(true);
  }
  if (verb == "fail-start" && !arg.empty()) {
    management.answerOnce(
        "/api/device/start",
        Answer::json("{\"error\":\"scripted\"}",
                     static_cast<unsigned>(std::strtoul(arg.c_str(), nullptr, 10))));
    return reply(true);
  }
  if (verb == "relay" && (arg == "accept" || arg == "refuse") && extra.empty()) {
    relay.setUpgrade(arg == "accept" ? RelayDouble::Upgrade::accept : RelayDouble::Upgrade::refuse);
    return reply(true);
  }
  if (verb == "requests") return requestsJSON(management);
  return reply(false, "unknown command: " + line);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: page_fixture QUORVIA_CONNECT DATA_DIR\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ManagementDouble management;
  management.answer("/api/device/profile", Answer::json("{\"state\":\"unpaired\"}"));
  management.answer("/api/device/start", Answer::json(startAnswer(std::string(64, 'a'))));
  management.answer("/api/device/network", Answer::json("{\"state\":\"ready\"}"));

  quorvia::testing::TestCA ca;
  RelayDouble relay(ca, {quorvia::settings::kPool01Host}, "127.0.0.1", 9441);
  relay.setUpgrade(RelayDouble::Upgrade::refuse);
  relay.serve("web", RelayDouble::OpenAnswer::ready,
              RelayDouble::httpResponder("Kelvara instance"));
  // Inherited by the connector only; this process makes no TLS connection of its own.
  ::setenv("SSL_CERT_FILE", ca.certFile().c_str(), 1);

  auto child = startConnector(argv[1], argv[2], management.origin());
  if (!child) {
    std::cerr << "page_fixture: cannot start " << argv[1] << "\n";
    return 1;
  }
  auto launch = firstLine(child->out, 10s);
  std::string installation = installationIn(argv[2]);
  if (!launch || installation.empty()) {
    std::cerr << "page_fixture: the connector printed no launch line or made no identity\n";
    stopConnector(*child);
    return 1;
  }

  quorvia::json::Writer hello;
  hello.beginObject();
  hello.key("launch").string(*launch);
  hello.key("portal_host").string(quorvia::settings::kPortalHost);
  hello.key("installation").string(installation);
  hello.key("instance").string(kInstance);
  hello.endObject();
  std::cout << hello.take() << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    std::cout << command(management, relay, installation, line) << std::endl;
  }
  stopConnector(*child);
  return 0;
}
