#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvia::connect {

// The command line of quorvia-connect after parsing.
struct Options {
  bool native = false;
  std::int64_t parentPID = 0;
  std::string data;
  std::string devAPI;
  bool headless = false;
  bool pair = false;
  bool installService = false;
  bool prepareLANPort = false;
  bool withdrawLANPort = false;
};

// The command line ends the process before start-up: a help request (status 0) or an option
// error (status 2). `text` is everything that goes to standard error.
struct OptionExit {
  int status = 0;
  std::string text;
};

using ParsedOptions = std::variant<Options, OptionExit>;

// Parses the arguments after the program path. `program` is the path the usage listing names.
ParsedOptions parseOptions(std::string_view program, const std::vector<std::string>& args);

// The usage listing, ending with a line feed.
std::string usageText(std::string_view program);

// `text` in double quotes with quotes, backslashes, control characters and invalid UTF-8
// escaped, so a hostile argument cannot steer the terminal.
std::string quoteText(std::string_view text);

}  // namespace quorvia::connect
