/*
 * Carries out the steps before a run mode is chosen, and builds the activation link for pairing.
 * startUp goes through refusals, data folder, identity, manager and service settings in that order
 * and returns the first error, so a refused action never reaches the identity store. The path
 * rules read variables through the EnvLookup they are given, not from the process directly.
 */
#include "cmd/quorvia-connect/startup.hpp"

#include <unistd.h>

#include <cstdlib>

#include "cmd/quorvia-connect/journal.hpp"
#include "quorvia/build_settings.hpp"
#include "tavrel/ethernet.hpp"

namespace quorvia::connect {
namespace {

// Joins path parts with single separators; a doubled separator from the environment is folded.
std::string joinPath(std::initializer_list<std::string_view> parts) {
  // For example "/home/u/" and ".config" first join to "/home/u//.config", then fold to
  // "/home/u/.config".
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  std::string folded;
  for (char c : out) {
    if (c == '/' && !folded.empty() && folded.back() == '/') continue;
    folded += c;
  }
  // A trailing separator is dropped, but a lone "/" stays, since it is the root.
  if (folded.size() > 1 && folded.back() == '/') folded.pop_back();
  return folded;
}

// Treats a variable that is set but empty as unset, so an empty XDG_CONFIG_HOME falls through to
// HOME. Callers may therefore read the first character without a check.
std::optional<std::string> nonEmpty(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

Platform currentPlatform() {
#ifdef __APPLE__
  return Platform::macOS;
#else
  return Platform::Linux;
#endif
}

EnvLookup processEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied into a string because getenv needs a terminating null, which a
    // string_view does not promise.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::string> userConfigDir(Platform platform, const EnvLookup& env) {
  if (platform == Platform::Linux) {
    if (auto xdg = nonEmpty(env, "XDG_CONFIG_HOME")) {
      // A relative value ends the lookup with nothing; HOME is not tried in its place.
      if (xdg->front() != '/') return std::nullopt;
      return joinPath({*xdg});
    }
  }
  auto home = nonEmpty(env, "HOME");
  if (!home) return std::nullopt;
  if (platform == Platform::macOS) return joinPath({*home, "Library/Application Support"});
  return joinPath({*home, ".config"});
}

std::optional<std::string> defaultDataDir(Platform platform, const EnvLookup& env) {
  auto config = userConfigDir(platform, env);
  if (!config) return std::nullopt;
  // With HOME=/home/u and no XDG_CONFIG_HOME on Linux this gives "/home/u/.config/Quorvia/tavrel".
  return joinPath({*config, "Quorvia", "tavrel"});
}

ServiceSettings serviceSettings(const EnvLookup& env, pid_t self, int errFd) {
  ServiceSettings s;
  // The values are passed on as read, without nonEmpty, so the parser can still tell empty from
  // unset.
  s.notify =
      parseNotifySettings(env("NOTIFY_SOCKET"), env("WATCHDOG_USEC"), env("WATCHDOG_PID"), self);
  s.journal = namesStream(env("JOURNAL_STREAM"), errFd);
  return s;
}

Error refuseServiceActions(const Options& options) {
  // This platform has no LAN port of its own; both port actions end with the pool's own text.
  if (options.prepareLANPort || options.withdrawLANPort) return errClosed;
  if (options.installService) {
    Error err = tavrel::InstallService();
    // The service is refused here whatever the platform entry answers.
    return err ? err : Error(tavrel::kServiceLinuxOnlyText);
  }
  return {};
}

Result<std::string> dataFolder(const Options& options, Platform platform, const EnvLookup& env) {
  // An explicit folder is returned exactly as given, neither folded nor made absolute.
  if (!options.data.empty()) return options.data;
  auto dir = defaultDataDir(platform, env);
  if (!dir) return Error(kNoUserDirText);
  return *dir;
}

Result<Started> startUp(const Options& options, Platform platform, const EnvLookup& env) {
  if (Error err = refuseServiceActions(options)) return err;
  Started s;
  auto data = dataFolder(options, platform, env);
  if (!data.ok()) return data.err;
  s.data = std::move(data.value);

  // The store's own reason stays private; the user learns only that the identity is unusable.
  auto identity = tavrel::LoadIdentity(s.data);
  if (!identity.ok()) return Error(kIdentityUnavailableText);
  s.identity = std::move(identity.value);

  // Uses s.identity, because identity.value has already been moved from.
  auto manager = tavrel::NewManager(s.identity, options.devAPI);
  if (!manager.ok()) return manager.err;
  s.manager = std::move(manager.value);
  s.service = serviceSettings(env, ::getpid(), STDERR_FILENO);
  return s;
}

Error refusePairing(const Options& options) {
  if (options.headless || options.native) return Error(kPairingRefusedText);
  return {};
}

std::string activationLinkLine(std::string_view code) {
  std::string line = "https://";
  line += settings::kPortalHost;
  // The code follows the '#', and a browser does not send that part of an address to the server.
  line += "/connect#code=";
  line += code;
  line += '\n';
  return line;
}

asio::awaitable<Result<std::string>> requestActivationLink(const tavrel::Manager& manager,
                                                           const Context& parent) {
  Context ctx = parent.withTimeout(kPairingTimeout);
  auto status = co_await manager.Start(ctx);
  // Stands before the error check, so a failed request drops the timer too.
  ctx.cancel();  // releases the deadline timer at once
  if (!status.ok()) co_return status.err;
  co_return activationLinkLine(status.value.Code);
}

}  // namespace quorvia::connect
