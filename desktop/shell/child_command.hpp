#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::desktop {

inline constexpr std::string_view kSmokeFlag = "--smoke-test";
inline constexpr std::string_view kConnectorName = "quorvia-connect";

// Self-test mode: some element of the shell's argument list, the program path included, is
// exactly "--smoke-test" (not "--smoke-test=1", not "-smoke-test").
bool smokeRequested(std::span<const std::string> argv);

// The connector's arguments, without the program path: always "--native", "--parent-pid" and
// the shell's own process id; in self-test mode also a private identity folder inside
// `selfTestDirectory` and a management address where nothing listens, so that a self-test never
// reaches the real service.
std::vector<std::string> childArguments(
    long shellPid, const std::optional<std::filesystem::path>& selfTestDirectory);

}  // namespace quorvia::desktop
