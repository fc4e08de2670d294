#pragma once

// The headless service's report of the controller: to the service manager its readiness, the
// text the page would show (STATUS=) and the watchdog's pings; to the journal one line per
// change of state. Either part is absent when the environment does not ask for it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quorvia-connect/journal.hpp"
#include "cmd/quorvia-connect/service_notify.hpp"
#include "internal/poolapp/observer.hpp"

namespace quorvia::connect {

inline constexpr const char* kActiveText = "Direkt mit dem Pool verbunden";
inline constexpr const char* kRuleBreakText = "Das Pool-Relay hat gegen das Protokoll verstoßen";

// The page's text for the management state: its own table, else the state itself.
std::string stateText(std::string_view state);

// What the page would show first: the user message, or when there is none the state text
// ("Direkt mit dem Pool verbunden" while the session is active).
std::string statusText(const poolapp::View& view);

struct JournalEntry {
  Priority priority;
  std::string text;
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// One entry for each change from `before` to `after`: the pairing state, the reported and the
// approved network, the session's phase and why it ended.
std::vector<JournalEntry> journalEntries(const poolapp::View& before, const poolapp::View& after);

class ServiceReport : public poolapp::Observer {
 public:
  ServiceReport(std::unique_ptr<ServiceNotifier> notifier, std::optional<Journal> journal)
      : notifier_(std::move(notifier)), journal_(journal) {}

  // The first call also tells the service manager that the connector is ready.
  void Changed(const poolapp::View& now) override;
  // WATCHDOG=1, with whatever an earlier message could not deliver.
  void Ping();
  void Stopping();

 private:
  // One datagram: READY=1 until the service manager has taken it, the status it has not yet
  // taken, then `extra`.
  void deliver(std::string_view extra);

  std::unique_ptr<ServiceNotifier> notifier_;
  std::optional<Journal> journal_;
  std::optional<poolapp::View> last_;
  bool started_ = false;               // the controller has reported its first view
  bool ready_ = false;                 // READY=1 has been delivered
  std::optional<std::string> status_;  // a status not yet delivered
};

}  // namespace quorvia::connect
