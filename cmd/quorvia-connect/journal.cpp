#include "cmd/quorvia-connect/journal.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace quorvia::connect {
namespace {

std::optional<unsigned long long> decimal(std::string_view text) {
  unsigned long long v = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return v;
}

// One write that takes the whole line or nothing: a socket (the journal's own stream) is asked
// not to wait; anything else is written only when poll says it has room, and a line is far
// below the size a pipe takes at once.
bool writeLine(int fd, const std::string& line) {
  for (;;) {
    ssize_t n = ::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n >= 0 || errno != ENOTSOCK) return n == static_cast<ssize_t>(line.size());
    break;
  }
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
  for (;;) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(line.size());
  }
}

}  // namespace

bool namesStream(const std::optional<std::string>& journalStream, int fd) {
  if (!journalStream) return false;
  const std::string_view text = *journalStream;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto device = decimal(text.substr(0, colon));
  auto inode = decimal(text.substr(colon + 1));
  struct stat st {};
  if (!device || !inode || ::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == *device &&
         static_cast<unsigned long long>(st.st_ino) == *inode;
}

std::string journalLine(Priority priority, std::string_view text) {
  if (text.size() > kMaxJournalText) {
    // Cut before a UTF-8 continuation byte, never inside a character.
    std::size_t cut = kMaxJournalText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  std::string line = "<" + std::to_string(static_cast<int>(priority)) + ">";
  for (char c : text) line += c == '\n' || c == '\r' ? ' ' : c;
  line += '\n';
  return line;
}

void Journal::Write(Priority priority, std::string_view text) const {
  writeLine(fd_, journalLine(priority, text));
}

}  // namespace quorvia::connect
