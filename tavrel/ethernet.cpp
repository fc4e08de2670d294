#include "tavrel/ethernet.hpp"

namespace quorvia::tavrel {

// The device service is a separate installation that this program does not carry.
Error InstallService() {
  return Error(kServiceLinuxOnlyText);
}

}  // namespace quorvia::tavrel
