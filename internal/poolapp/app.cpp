/*
 * Keeps at most one current pool session in step with the pairing status and the site network. Run
 * repeats cycle, which passes a fresh status through evaluate and applyLocked and then, unless
 * blocked, calls connect; watchNetwork runs beside it and can withdraw the approval between polls.
 * A session is owned by its watchSession task, while session_ is a bare pointer to the current
 * one. Other tasks may change the fields at a suspension point, so connect checks them again after
 * its wait.
 */
#include "internal/poolapp/app.hpp"

#include "internal/base/crypto.hpp"
#include "internal/base/socket_conn.hpp"
#include "internal/base/ticker.hpp"

namespace quorvia::poolapp {

namespace {

// Any change of any field of the binding changes this text.
std::string profileKey(const std::optional<tavrel::Profile>& p) {
  if (!p) return "null";
  auto text = tavrel::encodeProfile(*p);
  return text.ok() ? text.value : "unencodable: " + text.err.message();
}

}  // namespace

Result<std::shared_ptr<App>> App::New(ManagerPtr manager, std::string installation,
                                      std::string credential, std::string host,
                                      ProxyFactory proxies, Options options) {
  // There is no page without a token.
  auto token = randomHex(32);
  if (!token.ok()) return token.err;
  // make_shared needs a public constructor; the Private tag reserves it for New. The App must be
  // owned by a shared_ptr, since its tasks call shared_from_this, which throws otherwise.
  return std::make_shared<App>(Private{}, std::move(manager),
                               tavrel::Identity{std::move(installation), std::move(credential)},
                               std::move(host), std::move(token.value), std::move(proxies),
                               std::move(options));
}

App::App(Private, ManagerPtr manager, tavrel::Identity id, std::string host, std::string token,
         ProxyFactory proxies, Options options)
    : manager_(std::move(manager)),
      id_(std::move(id)),
      host_(std::move(host)),
      token_(std::move(token)),
      proxies_(std::move(proxies)),
      options_(std::move(options)),
      message_(kUnpairedText) {
  state_.State = "unpaired";
}

asio::awaitable<void> Proxy::Shutdown(const Context&) {
  Close();
  co_return;
}

std::string App::LaunchURL() const {
  // Browsers do not send the part after #, so the token is absent from the page request; ServeHTTP
  // expects it in the Authorization header of API calls.
  return "http://" + host_ + "/#" + token_;
}

asio::awaitable<void> App::Run(Context ctx) {
  auto self = shared_from_this();
  ctx_ = ctx;
  reportLocked();
  tasks_.spawn(ctx.executor(), watchNetwork(ctx));
  Ticker ticker(ctx, options_.pollInterval);
  do {
    co_await cycle(ctx);
  } while (!ctx.done() && co_await ticker.wait());
  // Closed directly, not through closeSessionLocked: session_ stays set, so the session's watch
  // still takes it for the current one and records kEndStoppingText.
  if (session_) session_->Close();
  // The watches, every session's tasks and the proxy's end with ctx; the bound only guards
  // against a fault. The proxy's Shutdown closes it before it first waits.
  auto limit = Context::background(ctx.executor()).withTimeout(kRunEndLimit);
  // Both waits share one limit: a proxy that needs 2 s leaves 1 s of the 3 s for the tasks. The
  // limit comes from a background context because ctx has already ended here.
  if (proxy_) co_await proxy_->Shutdown(limit);
  co_await tasks_.join(limit);
  limit.cancel();
}

asio::awaitable<void> App::watchNetwork(Context ctx) {
  auto self = shared_from_this();
  Ticker ticker(ctx, options_.networkWatchInterval);
  while (co_await ticker.wait()) {
    const auto present = tavrel::Networks();
    if (!approval_) continue;
    const bool attached =
        std::find(present.begin(), present.end(), approval_->Network) != present.end();
    if (!attached) {
      approval_.reset();
      closeSessionLocked(kEndNetworkText);
    }
    // Also where a change of the session's role shows: the session has no hook for it.
    reportLocked();
  }
}

asio::awaitable<void> App::cycle(const Context& ctx) {
  auto held = co_await operations_.lock(ctx);
  if (!held.ok()) co_return;
  auto status = co_await manager_->Status(ctx);
  Evaluation found;
  if (status.ok() && status.value.Profile) found = co_await evaluate(ctx, status.value);
  const bool blocked = found.blocked;
  applyLocked(status, std::move(found));
  // Released before connect, so that a page action need not wait while a session is being set up.
  held.value.release();
  if (!blocked) co_await connect();
}

asio::awaitable<App::Evaluation> App::evaluate(const Context& ctx, const tavrel::Status& status) {
  const tavrel::Profile& profile = *status.Profile;
  const tavrel::Policy& policy = profile.Policy;
  Evaluation out;
  const std::string preferred = preferred_;
  auto network = tavrel::DetectNetwork(status.Profile, preferred);
  Error problem = network.err;
  if (!problem) {
    if (policy.Ethernet) {
      problem = Error(kEthernetText);
      out.blocked = true;
    } else if (!policy.LAN || *policy.LAN != network.value.CIDR || !policy.Targets.items.empty()) {
      auto err = co_await manager_->ReportNetwork(ctx, network.value, profile, false);
      out.message = err ? err.message() : kReportedText;
      if (!err) out.reported = network.value;
      out.blocked = true;
    } else {
      auto approved = tavrel::ApproveLAN(network.value.Interface, network.value.CIDR, profile);
      if (approved.ok()) {
        out.approval = std::move(approved.value);
      } else {
        problem = approved.err;
      }
    }
  }
  if (problem) out.message = problem.message();
  // Covers failed detection and a refused approval: a binding that names a LAN blocks without an
  // approval. If it names none, failed detection alone does not block.
  if (!out.approval && policy.LAN) out.blocked = true;
  co_return out;
}

void App::applyLocked(const Result<tavrel::Status>& status, Evaluation found) {
  if (!status.ok()) {
    message_ = status.err.message();
    // Only a 403 denial drops the pairing. After other failures the session, approval and state
    // stay as they were, and just the message changes.
    if (const auto* denied = status.err.denied(); denied && denied->Status == 403) {
      closeSessionLocked(kEndUnpairedText);
      approval_.reset();
      reported_.reset();
      state_ = tavrel::Status{};
      state_.State = "unpaired";
    }
    reportLocked();
    return;
  }
  // Must run before state_ is overwritten. If binding and network change in the same cycle, this
  // reason is kept, because the later closes find no session.
  if (session_ && profileKey(state_.Profile) != profileKey(status.value.Profile)) {
    closeSessionLocked(kEndBindingText);
    approval_.reset();
  }
  state_ = status.value;
  message_ = std::move(found.message);
  if (approval_ && (!found.approval || found.approval->Network != approval_->Network)) {
    closeSessionLocked(kEndNetworkText);
  }
  approval_ = std::move(found.approval);
  reported_ = std::move(found.reported);
  if (found.blocked) closeSessionLocked(message_.empty() ? kEndNetworkText : message_);
  reportLocked();
}

void App::closeSessionLocked(const std::string& reason) {
  // With session_ cleared first, the session's watch no longer takes it for the current one and
  // leaves the reason set below alone. The pointer stays valid because the watch owns the object.
  // Callers report afterwards.
  auto* s = std::exchange(session_, nullptr);
  if (!s) return;
  s->Close();
  ended_ = SessionEnd::closed;
  endReason_ = reason;
}

View App::viewLocked() {
  View v;
  v.message = message_;
  v.state = state_.State;
  v.reported = reported_;
  if (approval_) v.approved = approval_->Network;
  if (session_) v.session = session_->Active() ? SessionPhase::active : SessionPhase::standby;
  // These describe the last session that ended and stay in the view even after a new one has
  // started.
  v.ended = ended_;
  v.endReason = endReason_;
  return v;
}

void App::reportLocked() {
  if (!options_.observer) return;
  View now = viewLocked();
  if (reportedView_ == now) return;
  reportedView_ = now;
  options_.observer->Changed(now);
}

asio::awaitable<void> App::connect() {
  auto self = shared_from_this();
  if (connecting_ || session_ || state_.State != "ready" || !state_.Profile || !ctx_) co_return;
  connecting_ = true;
  const tavrel::Profile copy = *state_.Profile;
  const Context ctx = *ctx_;
  const bool ethernet = copy.Policy.Ethernet.has_value();
  const auto approval = approval_;

  Result<tavrel::SessionPtr> made;
  if (ethernet) {
    made = co_await tavrel::ConnectEthernet(ctx, id_.Installation, id_.Credential, ethernetAccept(),
                                            copy, options_.session);
  } else {
    made = co_await tavrel::connect(ctx, id_.Installation, id_.Credential, nullptr, networkDial(),
                                    nullptr, copy, options_.session);
  }

  connecting_ = false;
  if (!made.ok()) {
    message_ = made.err.message();
    reportLocked();
    co_return;
  }
  tavrel::SessionPtr session = std::move(made.value);
  // The status changed, or the network watch withdrew the approval, while the session was
  // being set up: the watch found no session to close then, so this one must not be kept.
  const bool withdrawn = !ethernet && approval_ != approval;
  if (ctx.done() || profileKey(state_.Profile) != profileKey(copy) || withdrawn) {
    session->Close();
    // A session that is not kept still needs a watch to own it until its tasks have ended.
    // session_ never pointed to it, so no end is recorded.
    tasks_.spawn(ctx.executor(), watchSession(std::move(session)));
    co_return;
  }
  session_ = session.get();
  // The proxy is started once and kept across sessions, since its opener looks up session_ on each
  // call. If starting fails, the session stays and the next connect tries again.
  if (!proxy_ && !ethernet && proxies_) {
    auto proxy = proxies_(ctx.executor(), streamOpener());
    if (proxy.ok() && proxy.value) {
      proxy_ = std::move(proxy.value);
    } else {
      message_ = kProxyFailedText;
    }
  }
  reportLocked();
  tasks_.spawn(ctx.executor(), watchSession(std::move(session)));
}

asio::awaitable<void> App::watchSession(tavrel::SessionPtr s) {
  auto self = shared_from_this();
  co_await s->Done().wait();
  if (session_ == s.get()) {
    session_ = nullptr;
    if (ctx_ && ctx_->done()) {
      // Run closed it on its way out.
      ended_ = SessionEnd::closed;
      endReason_ = kEndStoppingText;
    } else {
      ended_ = s->RelayBrokeRules() ? SessionEnd::ruleBreak : SessionEnd::lost;
      // Every way a session ends by itself collapses into this one error.
      endReason_ = errClosed.message();
    }
    reportLocked();
  }
  // Whatever the session still runs (a stream's copies winding down) ends within the app's run.
  co_await s->Shutdown(Context::background(s->Done().executor()));
}

tavrel::AcceptNetworkFunc App::networkDial() {
  // The weak pointer keeps the callback from prolonging the App's life. The lambda is no coroutine
  // itself: it copies its capture into dialThrough's frame, so a dial under way does not depend on
  // the lambda still existing.
  return [app = weak_from_this()](const Context& ctx, std::string host, std::int64_t port,
                                  std::string protocol) {
    return dialThrough(app, ctx, std::move(host), port, std::move(protocol));
  };
}

tavrel::AcceptEthernetFunc App::ethernetAccept() {
  return [app = weak_from_this()](const Context&) { return acceptEthernetThrough(app); };
}

StreamOpener App::streamOpener() {
  return [app = weak_from_this()](const Context& ctx) { return openThrough(app, ctx); };
}

asio::awaitable<Result<ConnPtr>> App::dialThrough(std::weak_ptr<App> app, Context ctx,
                                                  std::string host, std::int64_t port,
                                                  std::string protocol) {
  tavrel::ApprovalPtr approval;
  // self lives only for this statement, so a long dial does not keep the App alive. Once the App
  // is gone, the approval passed on is empty.
  if (auto self = app.lock()) approval = self->approval_;
  co_return co_await tavrel::DialNetwork(std::move(approval), std::move(ctx), std::move(host), port,
                                         std::move(protocol));
}

asio::awaitable<Result<ConnPtr>> App::openThrough(std::weak_ptr<App> app, Context ctx) {
  // Open holds the session's ticket from its first step, before anything can end the session.
  tavrel::Session* session = nullptr;
  if (auto self = app.lock()) session = self->session_;
  if (!session) co_return Error(kConnClosedText);
  co_return co_await session->Open(ctx, "web");
}

asio::awaitable<Result<ConnPtr>> App::acceptEthernetThrough(std::weak_ptr<App> app) {
  auto self = app.lock();
  if (!self || !self->approval_) co_return Error(kConnClosedText);
  // This platform has no site Ethernet port to hand out.
  co_return errClosed;
}

}  // namespace quorvia::poolapp
