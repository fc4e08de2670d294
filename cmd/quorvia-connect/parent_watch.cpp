#include "cmd/quorvia-connect/parent_watch.hpp"

#include <unistd.h>

#include "internal/base/ticker.hpp"

namespace quorvia::connect {

ParentLookup processParent() {
  return [] { return ::getppid(); };
}

asio::awaitable<void> watchParent(Context ctx, std::int64_t expected, std::function<void()> stop,
                                  ParentLookup parent, Clock::duration tick) {
  // On a grid, so a slow wake-up does not push the later ticks back.
  Ticker ticker(ctx, tick);
  while (co_await ticker.wait()) {
    // Compared in 64 bits, so an option value beyond the pid range never matches by wrap-around.
    if (static_cast<std::int64_t>(parent()) != expected) {
      stop();
      co_return;
    }
  }
}

// Not a coroutine: the lookup is a named local that the coroutine's own copy is made from.
asio::awaitable<void> watchParent(Context ctx, std::int64_t expected, std::function<void()> stop) {
  ParentLookup parent = processParent();
  return watchParent(std::move(ctx), expected, std::move(stop), std::move(parent), kParentTick);
}

}  // namespace quorvia::connect
