/*
 * Reuses the self-test flag check to decide how a launch runs.
 */
#include "desktop/shell/instance.hpp"

#include "desktop/shell/child_command.hpp"

namespace quorvia::desktop {

Instance instanceFor(std::span<const std::string> argv) {
  return smokeRequested(argv) ? Instance::own : Instance::unique;
}

}  // namespace quorvia::desktop
