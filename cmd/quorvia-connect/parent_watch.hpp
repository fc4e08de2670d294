#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

#include "internal/base/context.hpp"

namespace quorvia::connect {

inline constexpr std::chrono::seconds kParentTick{1};

// Reads the process's parent process id.
using ParentLookup = std::function<pid_t()>;

ParentLookup processParent();

// Compares the parent process id with `expected` on every tick, the first time one tick after
// the start. When it differs, calls `stop` once and ends; when `ctx` ends first, ends without
// calling it.
asio::awaitable<void> watchParent(Context ctx, std::int64_t expected, std::function<void()> stop,
                                  ParentLookup parent, Clock::duration tick);
// The same for this process's own parent, every kParentTick. An overload rather than default
// arguments: GCC 12 destroys a coroutine's defaulted class-type argument twice when the
// coroutine ends without suspending.
asio::awaitable<void> watchParent(Context ctx, std::int64_t expected, std::function<void()> stop);

}  // namespace quorvia::connect
