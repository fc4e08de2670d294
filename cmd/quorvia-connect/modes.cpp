#include "cmd/quorvia-connect/modes.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "cmd/quorvia-connect/fatal.hpp"

namespace quorvia::connect {
namespace {

asio::awaitable<void> pair(const tavrel::Manager& manager,
                           std::optional<Result<std::string>>& outcome) {
  auto root = Context::background(co_await asio::this_coro::executor);
  outcome = co_await requestActivationLink(manager, root);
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

int runHeadless(const Options&, const Started&) {
  fatal(kHeadlessUnavailableText);
}

int runInteractive(const Options&, const Started&) {
  fatal(kInteractiveUnavailableText);
}

}  // namespace quorvia::connect
