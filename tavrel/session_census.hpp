#pragma once

#include <cstddef>

namespace quorvia::tavrel {

// What a session holds at one moment, read on its event-loop thread, so that a long run can see
// whether streams and tasks come back to their idle level.
struct Census {
  std::size_t registered = 0;  // streams in the session's map
  std::size_t streams = 0;     // Stream objects tied to the session, registered or not
  std::size_t tasks = 0;       // the session's coroutines still running

  bool operator==(const Census&) const = default;
};

}  // namespace quorvia::tavrel
