#pragma once

#include <cstddef>
#include <memory>

// Counting what a session holds, on the one event-loop thread, so that a long run can see
// whether streams and tasks come back to their idle level. A count lives in shared storage,
// so a hold that outlives its tally (a coroutine frame destroyed with the event loop) stays
// harmless.
namespace quorvia::tavrel {

class Tally {
 public:
  // Counts one while it lives.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(std::shared_ptr<std::size_t> n) : n_(std::move(n)) { ++*n_; }
    Hold(Hold&& o) noexcept = default;
    Hold& operator=(Hold&& o) noexcept {
      release();
      n_ = std::move(o.n_);
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

   private:
    void release() {
      if (n_) --*n_;
      n_.reset();
    }
    std::shared_ptr<std::size_t> n_;
  };

  [[nodiscard]] Hold hold() { return Hold(n_); }
  std::size_t count() const { return *n_; }

 private:
  std::shared_ptr<std::size_t> n_ = std::make_shared<std::size_t>(0);
};

// What a session holds at one moment.
struct Census {
  std::size_t registered = 0;  // streams in the session's map
  std::size_t streams = 0;     // Stream objects still alive, registered or not
  std::size_t tasks = 0;       // the session's coroutines still running
};

}  // namespace quorvia::tavrel
