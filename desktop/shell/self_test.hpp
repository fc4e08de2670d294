#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

// The self-test ("--smoke-test"): the whole start-up with no visible window, reported as one
// line on standard output and the exit status.
namespace quorvia::desktop {

inline constexpr std::string_view kPassLine =
    "Tavrel native WebKit startup and default-deny UI OK.";
inline constexpr std::string_view kFailLine = "Tavrel native startup failed.";

// A self-test that has no result by then has failed.
inline constexpr std::chrono::seconds kSelfTestWatchdog{25};
// The time limit of the request that loads the control page.
inline constexpr std::chrono::seconds kPageLoadTimeout{60};

// Runs in the page's own script world once the page has loaded: true when the page is the
// control page of a client that is not paired yet, has taken the token out of its address and
// has had its first state answer.
inline constexpr std::string_view kPageCheckScript = R"js(
await new Promise((resolve) => setTimeout(resolve, 750));
const byId = (id) => document.getElementById(id);
const open = byId("open");
const lan = byId("lan");
return document.title.includes("Tavrel") &&
  byId("connect") !== null &&
  open !== null && open.disabled === true &&
  lan !== null && (lan.textContent || "").includes("Koppeln") &&
  byId("approve") === null &&
  byId("internal") === null &&
  location.hash === "";
)js";

// A random (version 4) UUID in its 36-character text form, lower-case.
Result<std::string> randomUUID();

// The folder below which the self-test on Linux makes its own: the user's runtime folder
// `runtimeDir` (the value of XDG_RUNTIME_DIR, null when it is unset) when that is an absolute
// path to a real folder (not a link) of this user that nobody else may write to; otherwise the
// temporary folder `temp`, which other users may share. Nullopt when neither is at hand. (On
// macOS the self-test uses the user's own temporary folder.)
std::optional<std::filesystem::path> selfTestBase(const char* runtimeDir,
                                                  std::optional<std::filesystem::path> temp);

// base + "trelmo/tavrel-smoke-" + uuid.
std::filesystem::path selfTestDirectory(const std::filesystem::path& base, std::string_view uuid);

// Creates `dir` below `base` with every missing folder in between at mode 0700. A folder in
// between that exists already must be a real folder of this user that nobody else may write
// to, since `base` may be a temporary folder shared with other users; `dir` itself must be new.
Error createPrivateDirectory(const std::filesystem::path& base, const std::filesystem::path& dir);

// How a self-test ends: the one line to print and the exit status.
struct Verdict {
  std::string_view line;
  int status = 1;
};

// The at-most-once bookkeeping of the end of a self-test. The first `begin` gets the verdict
// and the caller carries it out; every later call gets nothing and must do nothing, even while
// the first one is still waiting for the child to stop.
class Finish {
 public:
  std::optional<Verdict> begin(bool ok);
  bool finished() const { return finished_; }

 private:
  bool finished_ = false;
};

}  // namespace quorvia::desktop
