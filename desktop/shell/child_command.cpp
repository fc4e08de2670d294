/*
 * Recognises a self-test launch and builds the connector's argument list; the two functions share
 * no state.
 */
#include "desktop/shell/child_command.hpp"

#include <algorithm>

namespace quorvia::desktop {

bool smokeRequested(std::span<const std::string> argv) {
  return std::any_of(argv.begin(), argv.end(),
                     [](const std::string& a) { return a == kSmokeFlag; });
}

std::vector<std::string> childArguments(
    long shellPid, const std::optional<std::filesystem::path>& selfTestDirectory) {
  std::vector<std::string> args{"--native", "--parent-pid", std::to_string(shellPid)};
  // The directory decides here, not the flag: a self-test launch passed nullopt would get the
  // normal arguments.
  if (selfTestDirectory) {
    args.insert(args.end(), {"--data", (*selfTestDirectory / "identity").string(), "--dev-api",
                             "http://127.0.0.1:1"});
  }
  return args;
}

}  // namespace quorvia::desktop
