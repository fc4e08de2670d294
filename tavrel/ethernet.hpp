#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace quorvia::tavrel {

inline constexpr const char* kServiceLinuxOnlyText =
    "Der Corvel-/Dravo-Dienst ist nur für Linux vorgesehen";

// Installs the independent pool service of a device; this platform has none and refuses.
Error InstallService();

// True when `name` is a bridge that joins the site's physical LAN.
bool physicalLANBridge(const std::string& name);

}  // namespace quorvia::tavrel
