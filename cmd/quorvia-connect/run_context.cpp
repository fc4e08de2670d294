#include "cmd/quorvia-connect/run_context.hpp"

#include <csignal>

namespace quorvia::connect {

RunContext::RunContext(asio::any_io_executor ex)
    : ctx_(Context::background(ex)), signals_(ex, SIGINT, SIGTERM) {
  // The handler holds the context, not this object, so it stays safe after destruction. The
  // set keeps absorbing later signals until stop(), so a second Ctrl-C does not cut the orderly
  // shutdown short.
  signals_.async_wait([ctx = ctx_](const boost::system::error_code& ec, int) {
    if (!ec) ctx.cancel();
  });
}

RunContext::~RunContext() {
  stop();
}

void RunContext::stop() {
  ctx_.cancel();
  if (!watching_) return;
  watching_ = false;
  boost::system::error_code ignored;
  signals_.clear(ignored);
  signals_.cancel(ignored);
}

}  // namespace quorvia::connect
