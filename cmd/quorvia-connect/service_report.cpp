/*
 * Turns the controller's views into journal entries and service manager messages. Changed compares
 * each view with the last one kept, writes the differences to the journal and stores a new status
 * when the visible text differs. Everything for the service manager goes through deliver, which
 * sends nothing before the first view and forgets a pending part only after a successful send, so
 * a later ping carries it again.
 */
#include "cmd/quorvia-connect/service_report.hpp"

#include <map>

namespace quorvia::connect {
namespace {

using poolapp::SessionEnd;
using poolapp::SessionPhase;

// A line feed would end the assignment early.
std::string oneLine(std::string text) {
  // Each break becomes one space, so "a\r\nb" turns into "a" and "b" with two spaces between.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::string describe(const tavrel::Network& n) {
  return n.Interface + " " + n.CIDR;
}

void addSession(const poolapp::View& before, const poolapp::View& after,
                std::vector<JournalEntry>& out) {
  // Only the phase is compared: a new end reason while the phase stays the same writes nothing.
  if (after.session == before.session) return;
  switch (after.session) {
    case SessionPhase::active:
      out.push_back({Priority::info, "Poolsitzung aktiv"});
      return;
    case SessionPhase::standby:
      out.push_back({Priority::info, "Poolsitzung im Standby"});
      return;
    // Leaves the switch, because the entry for an ended session depends on how it ended.
    case SessionPhase::none:
      break;
  }
  switch (after.ended) {
    case SessionEnd::ruleBreak:
      out.push_back({Priority::error, std::string("Poolsitzung beendet: ") + kRuleBreakText});
      return;
    case SessionEnd::lost:
      out.push_back({Priority::warning, "Poolsitzung verloren: " + after.endReason});
      return;
    case SessionEnd::closed:
    case SessionEnd::none:
      out.push_back({Priority::info, "Poolsitzung beendet: " + after.endReason});
      return;
  }
}

}  // namespace

std::string stateText(std::string_view state) {
  static const std::map<std::string_view, const char*> texts = {
      {"unpaired", "Noch nicht gekoppelt"},
      {"pending", "Bestätigung im Kundenportal ausstehend"},
      {"reserved", "Instanz wird vorbereitet"},
      {"provisioning", "Instanz wird eingerichtet"},
      {"ready", "Instanz bereit"},
      {"expired", "Aktivierung abgelaufen"},
  };
  auto it = texts.find(state);
  return it == texts.end() ? std::string(state) : it->second;
}

std::string statusText(const poolapp::View& view) {
  if (!view.message.empty()) return view.message;
  if (view.session == SessionPhase::active) return kActiveText;
  return stateText(view.state);
}

std::vector<JournalEntry> journalEntries(const poolapp::View& before, const poolapp::View& after) {
  std::vector<JournalEntry> out;
  if (after.state != before.state) {
    const bool lost = after.state == "unpaired" || after.state == "expired";
    out.push_back(
        {lost ? Priority::warning : Priority::info, "Kopplungsstatus: " + stateText(after.state)});
  }
  // A report that disappears writes nothing; only a new or different network does.
  if (after.reported && after.reported != before.reported) {
    out.push_back({Priority::info,
                   "Standortnetz gemeldet, Freigabe ausstehend: " + describe(*after.reported)});
  }
  // Replacing network A by B gives two entries, the withdrawal of A here and then the approval of
  // B below.
  if (before.approved && before.approved != after.approved) {
    out.push_back(
        {Priority::warning, "Standortnetz-Freigabe entzogen: " + describe(*before.approved)});
  }
  if (after.approved && after.approved != before.approved) {
    out.push_back({Priority::info, "Standortnetz freigegeben: " + describe(*after.approved)});
  }
  addSession(before, after, out);
  return out;
}

void ServiceReport::Changed(const poolapp::View& now) {
  if (journal_ && last_) {
    for (const auto& e : journalEntries(*last_, now)) journal_->Write(e.priority, e.text);
  }
  const std::string text = statusText(now);
  // The exchange yields the old value, so this is true once. It also opens deliver for the call
  // below, and the short circuit after it keeps the empty last_ from being read.
  const bool first = !std::exchange(started_, true);
  const bool changed = first || statusText(*last_) != text;
  last_ = now;
  if (!changed) return;
  // Overwrites a status still waiting, so only the newest text is sent.
  status_ = text;
  deliver("");
}

void ServiceReport::Ping() {
  deliver("WATCHDOG=1\n");
}

void ServiceReport::Stopping() {
  deliver("STOPPING=1\n");
}

void ServiceReport::deliver(std::string_view extra) {
  // Nothing is ready before the controller runs, so a ping never carries READY=1 early.
  if (!notifier_ || !started_) return;
  std::string m = ready_ ? "" : "READY=1\n";
  if (status_) m += "STATUS=" + oneLine(*status_) + "\n";
  m += extra;
  // On failure READY=1 and the status stay pending for the next call, but `extra` is not kept.
  if (!notifier_->Send(m)) return;
  ready_ = true;
  status_.reset();
}

}  // namespace quorvia::connect
