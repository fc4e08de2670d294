#pragma once

// Lines for the journal, written only when standard error is the journal's stream: the service
// manager then names that stream in JOURNAL_STREAM as "device:inode". Each line starts with
// the journal's priority prefix. Writing never waits: a line the stream cannot take at once is
// dropped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::connect {

// The journal's priorities, as its prefixes "<3>", "<4>" and "<6>" write them.
enum class Priority { error = 3, warning = 4, info = 6 };

// True when `journalStream` ("device:inode", both decimal) names the file that fd refers to.
bool namesStream(const std::optional<std::string>& journalStream, int fd);

// Text bytes of one line at most: far below what a pipe takes in one piece.
inline constexpr std::size_t kMaxJournalText = 1024;

// "<N>" + text + line feed; line feeds inside the text become blanks, so one entry stays one
// line, and a longer text is cut to kMaxJournalText bytes.
std::string journalLine(Priority priority, std::string_view text);

class Journal {
 public:
  explicit Journal(int fd) : fd_(fd) {}
  // Writes one line at once or not at all.
  void Write(Priority priority, std::string_view text) const;

 private:
  int fd_;
};

}  // namespace quorvia::connect
