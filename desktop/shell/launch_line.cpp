/*
 * Turns the connector's output bytes into one line and that line into a decision: bytes are added
 * while wantsMore() holds, then line() supplies the text for launchLine().
 */
#include "desktop/shell/launch_line.hpp"

#include <string_view>

#include "desktop/shell/shell_urls.hpp"
#include "internal/base/json.hpp"

namespace quorvia::desktop {

bool LaunchLineReader::wantsMore() const {
  return buffer_.find('\n') == std::string::npos && buffer_.size() < kLimit;
}

void LaunchLineReader::add(char byte) {
  buffer_.push_back(byte);
}

std::string LaunchLineReader::line() const {
  // A cut at kLimit that splits a multi-byte character also ends here, as an empty line.
  if (!json::isUtf8(buffer_)) return {};
  std::string_view rest = buffer_;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view piece = rest.substr(0, end);
    if (!piece.empty()) return std::string(piece);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

LineDecision Startup::launchLine(std::string_view line) const {
  if (quitting_) return {LineAction::ignore, std::nullopt};
  // An empty line does not parse as a URI, so it becomes fail.
  auto page = checkLaunchLine(line);
  if (!page) return {LineAction::fail, std::nullopt};
  return {LineAction::load, std::move(page)};
}

}  // namespace quorvia::desktop
