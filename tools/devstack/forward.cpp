/*
 * Forwards TCP connections from loopback ports to loopback ports in the same or another network
 * namespace. NetnsSockets keeps a thread inside a namespace to make sockets and read the TCP table
 * there, while the connections themselves run on the caller's executor. A Forwarder accepts, asks
 * its Dial for the far side and starts one copy() for each direction. Mirror polls the namespace's
 * table and keeps a Forwarder for the ports it can mirror. The NetnsSockets must outlive the dials
 * and the Mirror that refer to it.
 */
#include "tools/devstack/forward.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include "internal/base/unique_fd.hpp"

namespace quorvia::devstack {
namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// Counted from the end of one update to the next table read, so a new listener can take about this
// long to appear.
constexpr std::chrono::milliseconds kMirrorPoll{500};

std::string lastError(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The socket belongs to the network namespace of the calling thread, which is why
// NetnsSockets::listen() runs this on its own thread. The caller owns the returned descriptor.
Result<int> listeningSocket(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(lastError("socket"));
  // Lets a restarted program bind the port while old connections still linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // The message is built before close(), which may overwrite errno.
    auto err = Error(lastError(("listen on 127.0.0.1:" + std::to_string(port)).c_str()));
    ::close(fd);
    return err;
  }
  return fd;
}

// One forwarded connection: two sockets and the two copy directions.
struct Pipe {
  tcp::socket a;
  tcp::socket b;
  void closeBoth() {
    boost::system::error_code ignored;
    a.close(ignored);
    b.close(ignored);
  }
};

// `from` and `to` refer to sockets inside `pipe`; holding the shared_ptr keeps both alive until
// the later of the two directions returns.
asio::awaitable<void> copy(std::shared_ptr<Pipe> pipe, tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), tuple);
    if (ec == asio::error::eof) {
      boost::system::error_code ignored;
      // Only this direction has ended: the half-close passes that on, and the other copy may keep
      // running.
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), tuple);
    if (wec) break;
  }
  // After an error the other direction is of no use either; closing both sockets aborts its
  // pending read or write, so it ends too.
  pipe->closeBoth();
}

}  // namespace

Result<std::unique_ptr<NetnsSockets>> NetnsSockets::Open(const std::string& name) {
  // The name becomes one component of the path below, so a slash or a dot name, which would lead
  // elsewhere than an entry of /run/netns, is refused.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return Error("invalid network namespace name \"" + name + "\"");
  }
  UniqueFd nsfd(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (nsfd.get() < 0) return Error(lastError(("network namespace " + name).c_str()));
  std::unique_ptr<NetnsSockets> ns(new NetnsSockets());
  // Keeps io_.run() from returning while no request is waiting.
  ns->work_.emplace(ns->io_.get_executor());
  std::promise<std::string> entered;
  auto result = entered.get_future();
  ns->thread_ = std::thread([self = ns.get(), fd = nsfd.get(), &entered] {
    // setns() moves only the calling thread, so the rest of the process stays in its own
    // namespace.
    if (::setns(fd, CLONE_NEWNET) != 0) {
      entered.set_value(lastError("setns"));
      return;
    }
    entered.set_value({});
    self->io_.run();
  });
  // Waits for the thread's report: an empty string means it has entered, other text is the error.
  // The thread uses the descriptor and the promise of this function, so the function must not
  // return earlier.
  if (auto why = result.get(); !why.empty()) {
    ns->work_.reset();
    // The thread has to be joined before `ns` goes, as destroying a joinable std::thread
    // terminates the process.
    ns->thread_.join();
    ns->thread_ = {};
    return Error(why);
  }
  return ns;
}

NetnsSockets::~NetnsSockets() {
  work_.reset();
  // Makes run() return even if handlers are still queued; the join then ensures that the thread
  // has left io_ before it is destroyed.
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

Result<int> NetnsSockets::listen(std::uint16_t port) {
  // The future blocks the caller until the namespace's thread has run the coroutine, so calling
  // this on that thread would deadlock.
  auto made = asio::co_spawn(
      io_, [port]() -> asio::awaitable<Result<int>> { co_return listeningSocket(port); },
      asio::use_future);
  return made.get();
}

asio::awaitable<Result<int>> NetnsSockets::socket() {
  // The inner coroutine runs on the namespace's thread, and the awaiting one resumes on its own
  // executor.
  co_return co_await asio::co_spawn(
      io_,
      []() -> asio::awaitable<Result<int>> {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) co_return Error(lastError("socket"));
        co_return fd;
      },
      asio::use_awaitable);
}

asio::awaitable<std::string> NetnsSockets::tcpTable() {
  co_return co_await asio::co_spawn(
      io_,
      []() -> asio::awaitable<std::string> {
        // thread-self, not self: only this thread has entered the namespace.
        std::ifstream in("/proc/thread-self/net/tcp");
        std::ostringstream out;
        out << in.rdbuf();
        co_return out.str();
      },
      asio::use_awaitable);
}

Dial dialLoopback(asio::any_io_executor ex, std::uint16_t port) {
  return [ex, port]() -> asio::awaitable<std::optional<tcp::socket>> {
    tcp::socket s(ex);
    auto [ec] = co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), port}, tuple);
    if (ec) co_return std::nullopt;
    co_return std::move(s);
  };
}

Dial dialInto(asio::any_io_executor ex, NetnsSockets& ns, std::uint16_t port) {
  return [ex, &ns, port]() -> asio::awaitable<std::optional<tcp::socket>> {
    auto fd = co_await ns.socket();
    if (!fd.ok()) co_return std::nullopt;
    tcp::socket s(ex);
    boost::system::error_code ec;
    // On success the socket owns the descriptor; on failure it is still ours and has to be closed
    // by hand.
    s.assign(tcp::v4(), fd.value, ec);
    if (ec) {
      ::close(fd.value);
      co_return std::nullopt;
    }
    auto [cec] = co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), port}, tuple);
    if (cec) co_return std::nullopt;
    co_return std::move(s);
  };
}

// Shared with the accept loop, which therefore goes on after the Forwarder is destroyed unless
// close() was called first.
struct Forwarder::State {
  tcp::acceptor acceptor;
  Dial dial;
};

// The port is read back from the acceptor after its move into state_, so state_ must stay declared
// before port_. For an acceptor bound to port 0 this gives the port the system chose.
Forwarder::Forwarder(tcp::acceptor acceptor, Dial dial)
    : state_(std::make_shared<State>(State{std::move(acceptor), std::move(dial)})),
      port_(state_->acceptor.local_endpoint().port()) {
  asio::co_spawn(
      state_->acceptor.get_executor(),
      [state = state_]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await state->acceptor.async_accept(tuple);
          if (!state->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
          if (ec) continue;
          // Dialling happens in a coroutine of its own, so a slow destination does not hold up the
          // next accept.
          asio::co_spawn(
              state->acceptor.get_executor(),
              [state, in = std::move(socket)]() mutable -> asio::awaitable<void> {
                auto out = co_await state->dial();
                if (!out) co_return;  // dropping `in` tells the client
                auto pipe = std::make_shared<Pipe>(Pipe{std::move(in), std::move(*out)});
                auto ex = pipe->a.get_executor();
                asio::co_spawn(ex, copy(pipe, pipe->a, pipe->b), asio::detached);
                asio::co_spawn(ex, copy(pipe, pipe->b, pipe->a), asio::detached);
              },
              asio::detached);
        }
      },
      asio::detached);
}

void Forwarder::close() {
  boost::system::error_code ignored;
  // Stops new connections only; those already being copied run on until they end.
  state_->acceptor.close(ignored);
}

std::set<std::uint16_t> loopbackListeners(const std::string& table) {
  std::set<std::uint16_t> out;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state) || state != "0A") continue;
    auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    const std::string addr = local.substr(0, colon);
    // The kernel prints the address in host byte order: 127.0.0.1 is 0100007F here.
    if (addr != "0100007F" && addr != "00000000") continue;
    unsigned long port = std::strtoul(local.substr(colon + 1).c_str(), nullptr, 16);
    if (port > 0 && port <= 65535) out.insert(static_cast<std::uint16_t>(port));
  }
  return out;
}

Mirror::Mirror(asio::any_io_executor ex, NetnsSockets& ns, std::set<std::uint16_t> skip,
               std::function<void(const std::string&)> note)
    : ex_(ex), ns_(ns), skip_(std::move(skip)), note_(std::move(note)), timer_(ex) {
  asio::co_spawn(ex_, run(), asio::detached);
}

void Mirror::close() {
  // Set before the cancel, because the woken run() decides by this flag whether to go round again.
  // It reads the flag from this object, which must still exist then.
  closed_ = true;
  timer_.cancel();
  // Each Forwarder is closed before it is dropped; erasing it alone would leave its accept loop
  // listening.
  for (auto& [port, f] : active_) f->close();
  active_.clear();
}

asio::awaitable<void> Mirror::run() {
  while (!closed_) {
    auto table = co_await ns_.tcpTable();
    // close() may have run during the table read; an update now would open new forwarders that
    // nobody closes.
    if (closed_) co_return;
    update(loopbackListeners(table));
    timer_.expires_after(kMirrorPoll);
    co_await timer_.async_wait(tuple);
  }
}

// Brings active_ in line with the table: with 3000 and 8080 active and 8080 and 9000 listed, it
// closes 3000, leaves 8080 alone and opens 9000.
void Mirror::update(const std::set<std::uint16_t>& ports) {
  for (auto it = active_.begin(); it != active_.end();) {
    if (ports.count(it->first) == 0) {
      it->second->close();
      it = active_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto port : ports) {
    if (skip_.count(port) != 0 || active_.count(port) != 0 || failed_.count(port) != 0) continue;
    boost::system::error_code ec;
    auto acceptor = listenLoopback(ex_, port, ec);
    if (ec) {
      // Nothing removes a port from this set, so a port that fails once is reported once and not
      // tried again by this Mirror.
      failed_.insert(port);
      note_("mirror_failed=" + std::to_string(port) + " " + ec.message());
      continue;
    }
    active_[port] = std::make_unique<Forwarder>(std::move(acceptor), dialInto(ex_, ns_, port));
    note_("mirror=http://127.0.0.1:" + std::to_string(port));
  }
}

}  // namespace quorvia::devstack
