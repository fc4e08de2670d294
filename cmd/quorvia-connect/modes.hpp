#pragma once

#include "cmd/quorvia-connect/options.hpp"
#include "cmd/quorvia-connect/startup.hpp"

namespace quorvia::connect {

// Pairing mode could not hand the link to its reader; exit 0 would claim it did.
inline constexpr const char* kLinkNotWrittenText =
    "Aktivierungslink konnte nicht ausgegeben werden";
inline constexpr const char* kPortUnavailableText = "Lokaler Port nicht verfügbar";
// Interactive mode could not hand the launch line to its reader; without it nobody can reach
// the control page, so running on would only look like success.
inline constexpr const char* kLaunchLineNotWrittenText =
    "Startadresse konnte nicht ausgegeben werden";

// Pairing mode: prints the activation link line and returns the exit status, or ends the
// process through fatal.
int runPairing(const Options& options, const Started& started);

// The long-lived modes; each runs until SIGINT or SIGTERM (interactive mode also until its
// parent is gone or its control server fails), then returns the exit status. Failures end the
// process through fatal.
int runHeadless(const Options& options, const Started& started);
int runInteractive(const Options& options, const Started& started);

}  // namespace quorvia::connect
