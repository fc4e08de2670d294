#include "cmd/quorvia-connect/modes.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "cmd/quorvia-connect/control_server.hpp"
#include "cmd/quorvia-connect/fatal.hpp"
#include "cmd/quorvia-connect/parent_watch.hpp"
#include "cmd/quorvia-connect/run_context.hpp"
#include "cmd/quorvia-connect/service_report.hpp"
#include "internal/base/task_group.hpp"
#include "internal/httpd/server.hpp"
#include "internal/poolapp/app.hpp"

namespace quorvia::connect {
namespace {

using tcp = asio::ip::tcp;

// After a long-lived mode's task has ended, how long the loop may take to finish the closes
// its owners started (sockets closed, their tasks' last turns). It returns sooner once the
// loop has nothing left to do.
constexpr std::chrono::milliseconds kWindDown{200};

asio::awaitable<void> pair(const tavrel::Manager& manager,
                           std::optional<Result<std::string>>& outcome) {
  auto root = Context::background(co_await asio::this_coro::executor);
  outcome = co_await requestActivationLink(manager, root);
}

// Headless mode passes no proxy factory: without a page nobody could learn the proxy's token,
// so its listener would only be something for local programs to flood.
std::shared_ptr<poolapp::App> newApp(const Started& started, std::string host,
                                     poolapp::ProxyFactory proxies, poolapp::Options options = {}) {
  auto app =
      poolapp::App::New(started.manager, started.identity.Installation, started.identity.Credential,
                        std::move(host), std::move(proxies), std::move(options));
  if (!app.ok()) fatal(app.err.message());
  return std::move(app.value);
}

// IPv4 loopback only, with a port the system picks.
std::optional<tcp::acceptor> listenLoopback(asio::io_context& loop) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(loop);
  tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::nullopt;
  return acceptor;
}

// One write(2), so a reader sees the whole line at once or nothing of it.
bool writeLaunchLine(const std::string& line) {
  for (;;) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    return n >= 0 && static_cast<std::size_t>(n) == line.size();
  }
}

// Only stops while the run context still exists; tasks that outlive it must not keep it.
std::function<void()> stopperOf(const std::shared_ptr<RunContext>& run) {
  return [weak = std::weak_ptr<RunContext>(run)] {
    if (auto r = weak.lock()) r->stop();
  };
}

asio::awaitable<void> serve(std::shared_ptr<httpd::Server> server, tcp::acceptor listener,
                            std::function<void()> stop) {
  Error err = co_await server->Serve(std::move(listener));
  if (!httpd::isServerClosed(err)) stop();
}

// The report to the service manager and the journal, or nothing when neither is asked for.
std::shared_ptr<ServiceReport> serviceReport(const ServiceSettings& service) {
  auto notifier = ServiceNotifier::Open(service.notify.socket);
  std::optional<Journal> journal;
  if (service.journal) journal.emplace(STDERR_FILENO);
  if (!notifier && !journal) return nullptr;
  return std::make_shared<ServiceReport>(std::move(notifier), journal);
}

asio::awaitable<void> headless(std::shared_ptr<poolapp::App> app,
                               std::shared_ptr<ServiceReport> report,
                               std::optional<std::chrono::microseconds> watchdog) {
  auto ex = co_await asio::this_coro::executor;
  RunContext run(ex);
  TaskGroup tasks;
  if (report && watchdog) {
    tasks.spawn(ex,
                keepPinging(run.context(), pingInterval(*watchdog), [report] { report->Ping(); }));
  }
  co_await app->Run(run.context());
  if (report) report->Stopping();
  run.stop();
  Context limit = Context::background(ex).withTimeout(kShutdownLimit);
  co_await tasks.join(limit);
  limit.cancel();
}

// Interactive mode from the run context on; the listener is open and the controller made.
// Returns once the parent watch, the control server and the controller have ended.
asio::awaitable<void> interactive(std::shared_ptr<poolapp::App> app, tcp::acceptor listener,
                                  std::int64_t parentPID) {
  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<RunContext>(ex);
  TaskGroup tasks;
  if (parentPID > 1) tasks.spawn(ex, watchParent(run->context(), parentPID, stopperOf(run)));

  // Requests live under their own root, not the run context, so that the shutdown below lets
  // answers in progress finish.
  auto server = std::make_shared<httpd::Server>(Context::background(ex), controlLimits(),
                                                controlHandler(app));
  tasks.spawn(ex, serve(server, std::move(listener), stopperOf(run)));

  if (!writeLaunchLine(app->LaunchURL() + "\n")) fatal(kLaunchLineNotWrittenText);

  tasks.spawn(ex, app->Run(run->context()));

  co_await run->context().wait();
  Context limit = Context::background(ex).withTimeout(kShutdownLimit);
  co_await server->Shutdown(limit);
  run->stop();
  // Within the same limit: what is still running then goes with the event loop.
  co_await tasks.join(limit);
  limit.cancel();
}

// Runs the mode's task until it has ended, then lets the loop finish what the task's owners
// closed on their way out, for at most kWindDown. What is left after that (nothing, unless
// something failed to end) is destroyed with the loop.
int runUntilDone(asio::io_context& loop, asio::awaitable<void> task) {
  bool ended = false;
  asio::co_spawn(loop, std::move(task), [&ended](const std::exception_ptr& failure) {
    ended = true;
    if (failure) std::rethrow_exception(failure);
  });
  while (!ended && loop.run_one() > 0) {
  }
  loop.run_for(kWindDown);
  return 0;
}

}  // namespace

int runPairing(const Options& options, const Started& started) {
  if (Error err = refusePairing(options)) fatal(err.message());

  asio::io_context loop;
  std::optional<Result<std::string>> outcome;
  // The manager may keep idle connections open; the loop ends with the request all the same.
  asio::co_spawn(loop, pair(*started.manager, outcome),
                 [&loop](const std::exception_ptr&) { loop.stop(); });
  loop.run();

  if (!outcome) fatal(tavrel::kUnreachableText);
  if (!outcome->ok()) fatal(outcome->err.message());
  if (!writeAll(STDOUT_FILENO, outcome->value)) fatal(kLinkNotWrittenText);
  return 0;
}

int runHeadless(const Options&, const Started& started) {
  asio::io_context loop;
  auto report = serviceReport(started.service);
  poolapp::Options options;
  options.observer = report;
  auto app = newApp(started, "", {}, std::move(options));
  return runUntilDone(loop,
                      headless(std::move(app), std::move(report), started.service.notify.watchdog));
}

int runInteractive(const Options& options, const Started& started) {
  asio::io_context loop;
  auto listener = listenLoopback(loop);
  if (!listener) fatal(kPortUnavailableText);
  auto host = "127.0.0.1:" + std::to_string(listener->local_endpoint().port());
  auto app = newApp(started, std::move(host), instanceProxies());
  return runUntilDone(loop, interactive(std::move(app), std::move(*listener), options.parentPID));
}

}  // namespace quorvia::connect
