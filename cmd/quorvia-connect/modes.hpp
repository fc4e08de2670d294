#pragma once

#include "cmd/quorvia-connect/options.hpp"
#include "cmd/quorvia-connect/startup.hpp"

namespace quorvia::connect {

// Pairing mode could not hand the link to its reader; exit 0 would claim it did.
inline constexpr const char* kLinkNotWrittenText =
    "Aktivierungslink konnte nicht ausgegeben werden";
inline constexpr const char* kInteractiveUnavailableText =
    "Der interaktive Betriebsmodus ist in diesem Build noch nicht verfügbar";
inline constexpr const char* kHeadlessUnavailableText =
    "Der Headless-Betriebsmodus ist in diesem Build noch nicht verfügbar";

// Pairing mode: prints the activation link line and returns the exit status, or ends the
// process through fatal.
int runPairing(const Options& options, const Started& started);

// The long-lived modes; each returns the exit status or ends the process through fatal.
int runHeadless(const Options& options, const Started& started);
int runInteractive(const Options& options, const Started& started);

}  // namespace quorvia::connect
