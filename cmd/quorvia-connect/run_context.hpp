#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>

#include "internal/base/context.hpp"

namespace quorvia::connect {

// The root context of a long-lived mode: it ends once, on SIGINT, SIGTERM or stop(). Signals
// are watched from construction on; before that the default action applies.
class RunContext {
 public:
  explicit RunContext(asio::any_io_executor ex);
  // Stops, so every way out of a mode ends the context and releases the signal watch.
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  const Context& context() const { return ctx_; }

  // Ends the context and hands both signals back to their default action. Only the first call
  // has an effect.
  void stop();

 private:
  Context ctx_;
  asio::signal_set signals_;
  bool watching_ = true;
};

}  // namespace quorvia::connect
