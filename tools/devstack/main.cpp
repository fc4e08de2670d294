// quorvia-devstack: the hosted service on loopback for trying the connector locally.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "tools/devstack/stack.hpp"

namespace {

using quorvia::devstack::DevStack;
using quorvia::devstack::Options;

constexpr const char* kUsage =
    "Usage:\n"
    "  quorvia-devstack [--state DIR] [--management-port N] [--admin-port N] [--netns NAME]\n"
    "                   [--stream-window N|off]\n"
    "      runs the stack until SIGINT or SIGTERM; prints key=value lines on start\n"
    "      --stream-window: the largest stream window the pool relay agrees to, 65537 to\n"
    "      16777216 (default 4194304); off: the relay does not know the extension and keeps\n"
    "      the fixed 65536-byte windows\n"
    "  quorvia-devstack confirm CODE|all [--state DIR]\n"
    "      confirms a waiting pairing of the stack that runs with this state directory\n";

// Exit status 2 marks a wrong command line; failures while running return 1.
int usageError(const std::string& why) {
  std::cerr << "quorvia-devstack: " << why << "\n" << kUsage;
  return 2;
}

// An empty TMPDIR counts as unset. With TMPDIR=/var/tmp the result is /var/tmp/quorvia-devstack.
std::string defaultState() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvia-devstack";
}

// The digit and length checks come first, so std::stoul cannot throw. "99999" passes them and
// fails the range check, "00080" gives 80, and 0 is accepted. `out` is changed only on success.
bool parsePort(const std::string& text, std::uint16_t& out) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long n = std::stoul(text);
  if (n > 65535) return false;
  out = static_cast<std::uint16_t>(n);
  return true;
}

int runStack(Options options) {
  boost::asio::io_context io;
  options.note = [](const std::string& line) { std::cout << line << std::endl; };
  auto started = DevStack::Start(io.get_executor(), options);
  if (!started.ok()) {
    std::cerr << "quorvia-devstack: " << started.err.message() << "\n";
    return 1;
  }
  auto& stack = *started.value;
  for (const auto& line : stack.lines()) std::cout << line << "\n";
  std::cout << std::flush;

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    // Runs on the event loop; io.stop() then makes run() return even though other work is still
    // pending.
    stack.stop();
    io.stop();
  });
  io.run();
  // After a signal this is the second call, so stop() has to tolerate being repeated.
  stack.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a connection the peer has closed then fails with EPIPE instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  options.stateDir = defaultState();
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Accepts both "--state=DIR" and "--state DIR". The second form advances `i`, so the loop does
    // not read the value again as an argument, and it takes the next word even if that starts with
    // a dash. "--state=" succeeds with an empty string, which the callers have to refuse.
    auto value = [&](std::string& out) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        out = arg.substr(eq + 1);
        return true;
      }
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    // Without an equals sign find() returns npos, and substr() then yields the whole argument.
    std::string name = arg.substr(0, arg.find('='));
    std::string v;
    if (name == "-h" || name == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (name == "--state") {
      if (!value(options.stateDir) || options.stateDir.empty())
        return usageError("--state needs a directory");
    } else if (name == "--management-port" || name == "--admin-port") {
      std::uint16_t port = 0;
      if (!value(v) || !parsePort(v, port)) return usageError(name + " needs a port number");
      (name == "--admin-port" ? options.adminPort : options.managementPort) = port;
    } else if (name == "--stream-window") {
      // Stays empty both when the value is missing and when the parser refuses it, so one check
      // covers both.
      std::optional<std::int64_t> window;
      if (value(v)) window = quorvia::devstack::parseStreamWindowSetting(v);
      if (!window)
        return usageError("--stream-window needs a number from 65537 to 16777216 or off");
      options.streamWindow = *window;
    } else if (name == "--netns") {
      if (!value(options.netns) || options.netns.empty()) return usageError("--netns needs a name");
    } else if (!arg.empty() && arg[0] == '-') {
      return usageError("unknown option " + arg);
    } else {
      // Bare words are collected and judged after the loop, so options may stand before or after
      // "confirm CODE".
      words.push_back(arg);
    }
  }
  if (words.empty()) return runStack(options);
  if (words[0] != "confirm" || words.size() != 2) return usageError("unexpected arguments");
  // Of the options only the state directory matters here; it selects which running stack is asked.
  auto answer = quorvia::devstack::confirmViaAdmin(options.stateDir, words[1]);
  if (!answer.ok()) {
    std::cerr << "quorvia-devstack: " << answer.err.message() << "\n";
    return 1;
  }
  std::cout << answer.value << "\n";
  return 0;
}
