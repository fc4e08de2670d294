/*
 * Turns the command line into one run of the program: the arguments are parsed, start-up prepares
 * what the modes share, and the chosen mode's result becomes the exit status.
 */
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include "cmd/quorvia-connect/fatal.hpp"
#include "cmd/quorvia-connect/modes.hpp"
#include "cmd/quorvia-connect/options.hpp"
#include "cmd/quorvia-connect/startup.hpp"
#include "internal/base/descriptor_limit.hpp"

using namespace quorvia::connect;

int main(int argc, char** argv) {
  // A caller of exec may pass no arguments at all, so the program name needs a fallback.
  std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "quorvia-connect";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  auto parsed = parseOptions(program, args);
  if (const auto* stop = std::get_if<OptionExit>(&parsed)) {
    writeAll(STDERR_FILENO, stop->text);
    return stop->status;
  }
  const auto& options = std::get<Options>(parsed);
  // Before anything is opened: the loopback servers size their connection limits by it.
  quorvia::raiseDescriptorLimit();

  auto started = startUp(options, currentPlatform(), processEnvironment());
  if (!started.ok()) fatal(started.err.message());

  // Pairing is tested first, so -pair together with -headless goes to runPairing.
  if (options.pair) return runPairing(options, started.value);
  if (options.headless) return runHeadless(options, started.value);
  return runInteractive(options, started.value);
}
