#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/quorvia-connect/options.hpp"
#include "cmd/quorvia-connect/service_notify.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "tavrel/identity.hpp"
#include "tavrel/manager.hpp"

namespace quorvia::connect {

inline constexpr const char* kNoUserDirText = "Benutzerverzeichnis fehlt";
inline constexpr const char* kIdentityUnavailableText = "Private Clientidentität nicht verfügbar";
inline constexpr const char* kPairingRefusedText =
    "Kopplung nur interaktiv, nicht im Dienstprotokoll";
inline constexpr std::chrono::seconds kPairingTimeout{10};

// Where the user's configuration directory is looked up.
enum class Platform { macOS, Linux };

Platform currentPlatform();

// Reads one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

EnvLookup processEnvironment();

// The user's configuration directory, or nothing when the environment does not name one.
std::optional<std::string> userConfigDir(Platform platform, const EnvLookup& env);

// The configuration directory followed by "Quorvia" and "tavrel".
std::optional<std::string> defaultDataDir(Platform platform, const EnvLookup& env);

// What the service manager asks of a headless run, read once at start.
struct ServiceSettings {
  NotifySettings notify;
  bool journal = false;  // standard error is the journal's stream
};

// From NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID and JOURNAL_STREAM, for the process `self`
// whose standard error is `errFd`.
ServiceSettings serviceSettings(const EnvLookup& env, pid_t self, int errFd);

// What start-up hands to the run modes.
struct Started {
  std::string data;
  tavrel::Identity identity;
  std::shared_ptr<const tavrel::Manager> manager;
  ServiceSettings service;
};

// Refuses the actions of the Linux device service; empty when none is asked for. Touches
// neither the file system nor the network.
Error refuseServiceActions(const Options& options);

// The data folder option, or the default data folder when it is empty.
Result<std::string> dataFolder(const Options& options, Platform platform, const EnvLookup& env);

// Every start-up step before the mode is chosen: refusals, data folder, identity, manager,
// and what the service manager asks for.
Result<Started> startUp(const Options& options, Platform platform, const EnvLookup& env);

// Pairing mode runs only interactively; empty when it may run.
Error refusePairing(const Options& options);

// The activation link line for a code, line feed included.
std::string activationLinkLine(std::string_view code);

// Asks the management server for an activation code under a context that ends after
// kPairingTimeout and returns the activation link line.
asio::awaitable<Result<std::string>> requestActivationLink(const tavrel::Manager& manager,
                                                           const Context& parent);

}  // namespace quorvia::connect
