#include "internal/base/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace quorvia {
namespace {

// Linux refuses soft limits above fs.nr_open (1048576 by default) even with an infinite hard
// limit; nothing here needs more.
constexpr rlim_t kCeiling = rlim_t{1} << 20;
// What the kernel gives a process that has not been told otherwise.
constexpr std::size_t kDefault = 1024;

}  // namespace

std::size_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return kDefault;
  const rlim_t target = lim.rlim_max == RLIM_INFINITY ? kCeiling : lim.rlim_max;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < target) {
    lim.rlim_cur = target;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  return descriptorLimit();
}

std::size_t descriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return kDefault;
  if (lim.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(kCeiling);
  return static_cast<std::size_t>(lim.rlim_cur);
}

std::size_t connectionLimit(std::size_t wanted, std::size_t descriptors) {
  return std::max<std::size_t>(1, std::min(wanted, descriptors / 8));
}

}  // namespace quorvia
