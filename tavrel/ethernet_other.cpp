// Platforms without the device service have no bridge of their own into the site LAN.
#include "tavrel/ethernet.hpp"

namespace quorvia::tavrel {

bool physicalLANBridge(const std::string& /*name*/) {
  return false;
}

}  // namespace quorvia::tavrel
