#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quorvia::desktop {

// The app's name on the user's session bus. The first launch of a user owns it; a later launch
// finds it taken and hands its activation to the owner instead of running itself.
inline constexpr std::string_view kApplicationId = "example.quorvia.Quorvia";

// How one launch runs beside other launches of the same user.
enum class Instance {
  // One per user session: a later launch hands over to the running one, which shows its
  // window, and ends; so there is one window and one connector. Without a session bus there is
  // nobody to hand over to, and every launch runs on its own.
  unique,
  // On its own whatever runs: neither handed over to a running app nor taking over a later
  // launch.
  own,
};

// The self-test runs on its own: it checks its own start-up, not that of a running app, and a
// running app must not take it over; every other launch is unique.
Instance instanceFor(std::span<const std::string> argv);

}  // namespace quorvia::desktop
