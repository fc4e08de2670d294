#pragma once

// The pool session: one WebSocket connection over TLS to the pool relay, with hello,
// heartbeats, the relay-granted role and its lifetime checks.
//
// Concurrency. A session and everything it owns live on one event-loop thread; its tasks
// (read task, maintain, watchdog) are coroutines on that thread. The locks of the design map
// as follows:
//   - `mu` (guards closed, generation, deadlines, lastWall, pending, sent, sequence, the remote
//     prefix and sequence, and the stream map): every section that would hold it is a stretch of
//     code without a suspension point, so no other task can observe it half done. Functions
//     named ...Locked must be called from such a stretch and never suspend.
//   - `sendMu` (one whole message per write): the outbox. Senders queue whole messages; one
//     asynchronous write at a time takes everything queued, in order and as whole frames, each
//     started by the completion of the last, and nothing else writes on the connection. The
//     pong to a relay's ping and the close frame go through the outbox too, so no two writes
//     can ever interleave on the connection.
//   - a stream's readMu and writeMu: AsyncMutexes, since Read and Write wait while holding them.
//   - a stream's own lock: like `mu`, sections without suspension points.
// Every wait of the session parks on a timer that the session's context cancels, so ending
// the session wakes every waiter, which then fails with errClosed.
//
// Ownership. One SessionPtr owns the session. Its tasks run in its TaskGroup; a caller inside
// one of its operations (Open, a stream's Read or Write) and the pending write hold a ticket of
// that group. The session is freed only once the group is idle, so none of them ever sees it
// freed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/base/coalescing_socket.hpp"
#include "internal/base/conn.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/loop_sync.hpp"
#include "internal/base/task_group.hpp"
#include "tavrel/manager_profile.hpp"
#include "tavrel/seams.hpp"
#include "tavrel/session_census.hpp"
#include "tavrel/session_clock.hpp"
#include "tavrel/session_frame.hpp"
#include "tavrel/session_link.hpp"
#include "tavrel/session_stream.hpp"

namespace quorvia::tavrel {

inline constexpr const char* kPoolDialText =
    "Direkter Poolzugang noch nicht erreichbar oder nicht freigegeben";
inline constexpr const char* kPoolRedirectText = "Poolredirect gesperrt";

// The only heartbeat interval the relay may announce, in milliseconds.
inline constexpr std::int64_t kHeartbeatMs = 5000;
inline constexpr std::int64_t kMaxTTLMs = 30000;
// Safety margin kept before the end of every grant, in milliseconds.
inline constexpr std::int64_t kGrantMarginMs = 2000;
// Streams registered at once, counting both directions.
inline constexpr std::size_t kMaxStreams = 32;
// Bytes of queued messages at which senders wait for the writer: a few "data" frames, so that
// the writer always has the next message at hand while the memory a stalled relay can tie up
// stays small. Each sender checks for room before it queues one message, so the outbox can
// hold this much plus one message from each sender that was waiting.
inline constexpr std::size_t kOutboxRoom = 64 * 1024;

using ConnPtr = std::unique_ptr<Conn>;
// Dials a target by identifier and port.
using AcceptFunc =
    std::function<asio::awaitable<Result<ConnPtr>>(const Context&, std::string, std::int64_t)>;
// Dials address:port over "tcp" or "udp" inside the site network.
using AcceptNetworkFunc = std::function<asio::awaitable<Result<ConnPtr>>(
    const Context&, std::string, std::int64_t, std::string)>;
// Provides the site's Ethernet port.
using AcceptEthernetFunc = std::function<asio::awaitable<Result<ConnPtr>>(const Context&)>;

class Session;
namespace testing {
// The TCP connection under the session's TLS, to watch its queue or set its socket's options.
CoalescingSocket& transport(Session& s);
}  // namespace testing

// Owned by one SessionPtr. Dropping it ends the session at once, as Close does, and frees it
// once every task of the session, and every caller still inside one of its operations, has
// left; an owner that must know when that is awaits Shutdown first.
class Session {
 public:
  struct Release {
    void operator()(Session* s) const;
  };

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // True while the session holds a valid active grant.
  bool Active();
  // True when the session ended because the relay broke a rule of the protocol; every way
  // out still fails with errClosed, this only tells the owner why.
  bool RelayBrokeRules() const { return relayBrokeRules_; }
  // The session's context: it ends once the session has ended.
  const Context& Done() const { return ctx_; }
  // Ends the session at once: no close frame, no stream frames. Later calls return success.
  Error Close();
  // Closes, then waits until every task the session started has returned; with ctx's error
  // when ctx ends first.
  asio::awaitable<Error> Shutdown(const Context& ctx);

  // Opens a stream to a service of the instance ("web" or "mqtt", as the binding's policy
  // allows) and returns it once the relay has confirmed it with "ready".
  asio::awaitable<Result<ConnPtr>> Open(const Context& ctx, std::string service);

  const std::string& prefix() const { return prefix_; }
  // Registered streams, live Stream objects and running coroutines of this session, read on
  // its event-loop thread; for soak runs and tests that check nothing is left behind.
  Census census() const { return {streams_.size(), liveStreams_.size(), tasks_.size()}; }

 private:
  friend CoalescingSocket& testing::transport(Session&);
  friend asio::awaitable<Result<std::unique_ptr<Session, Release>>> connect(
      const Context&, std::string, std::string, AcceptFunc, AcceptNetworkFunc, AcceptEthernetFunc,
      Profile, Seams);

  friend class Stream;
  struct Private {};

 public:
  Session(Private, Context ctx, std::unique_ptr<SessionLink> link, std::string prefix,
          Profile profile, AcceptFunc accept, AcceptNetworkFunc acceptNetwork,
          AcceptEthernetFunc acceptEthernet, const Seams& seams);

 private:
  // Queues one frame as one text message once the outbox has room; errClosed once the session
  // has ended or its connection failed. Queued messages leave in order.
  asio::awaitable<Error> send(const FrameObject& f);
  asio::awaitable<Error> sendText(Result<std::string> text);
  // Waits until the outbox has room for another message.
  asio::awaitable<Error> waitForRoom();
  // What counts against the room: the messages queued and the batch on its way.
  std::size_t outboxBytes() const { return queuedBytes_ + inFlightBytes_; }
  // Queues without waiting for room. Only for callers that waited for room just before (each
  // writer then adds at most one message past the room) and for messages a stream sends at
  // most once ("close"), so that what the outbox holds beyond its room stays bounded.
  Error queue(Result<std::string> text);
  // The same for a stream's "data" frame, which is written straight into the outbox.
  Error queueData(std::string_view id, std::string_view chunk);
  // Answers a relay's ping once the outbox has room, so a flood of pings waits for the relay
  // to read.
  asio::awaitable<Error> pong(std::string payload);
  // Sends a close frame with `code`, as the last message, and waits a bounded time for the
  // transport to take everything queued.
  asio::awaitable<void> closeWith(std::uint16_t code);
  // Puts a message into the outbox and starts the writer if it is idle. Nothing follows a
  // close frame.
  Error enqueue(websocket::Opcode op, std::string_view payload);
  // The same for a message of `size` bytes that `write(char*, mask)` composes in the outbox,
  // masked with the frame's mask.
  template <class Writer>
  Error enqueueWith(websocket::Opcode op, std::size_t size, Writer&& write);
  // The one writer of the connection: writes every message the outbox holds as one batch, and
  // from its completion the next batch, until the outbox is empty.
  void writeNext();
  void written(boost::system::error_code ec);
  // Ends the connection as a failed write does; the outbox is lost.
  Error failWrite();
  // True when the writer's current message has been on its way longer than the write limit.
  bool writeOverdue() const;
  // The TCP connection under TLS.
  CoalescingSocket& transport();
  asio::awaitable<Error> heartbeat();
  // The heartbeats from the first grant on; started once connect has its first role answer.
  asio::awaitable<void> maintain();
  // Every `timing_.watchdog`: drops the connection when a write outlasts the write limit, and
  // ends the session when its grant is no longer valid. Started by connect before the session's
  // first write, so the write limit holds from the hello on.
  asio::awaitable<void> watchdog();
  asio::awaitable<void> readLoop();

  // False when the frame breaks a role rule; the session must then end.
  bool applyRoleLocked(const frame& f);
  // False on a protocol violation.
  asio::awaitable<bool> dispatch(const frame& f);
  bool admitOpenLocked(const frame& f);
  asio::awaitable<bool> deliver(const frame& f);
  // A "data" frame read in place; false when it ends the session.
  bool deliverData(const DataFrameView& f);
  // Serves one relay-opened stream: reaches its target, answers "ready", copies both ways. A
  // stream that the relay closes before its "ready" is queued gets none: its connection is
  // closed at once.
  asio::awaitable<void> acceptStream(std::shared_ptr<Stream> stream, frame f);
  asio::awaitable<Result<ConnPtr>> reachTarget(const frame& f);
  // Registers a new stream under id; the caller has checked the capacity.
  std::shared_ptr<Stream> registerLocked(std::string id);
  void unregisterLocked(const Stream& stream);
  // A stream's operation holds this while it works inside the session.
  TaskGroup::Ticket enter() const { return tasks_.enter(); }
  // Clears the back-reference of every stream made by this session.
  void releaseStreams();

  // Readers of streams that received chunks wake together once the read task has taken in
  // everything that arrived, so that a burst of chunks is read, credited and written on in
  // one go rather than one chunk at a time.
  void queueArrival(std::shared_ptr<Stream> stream);
  void announceArrivals();

  bool validLocked();
  void fenceLocked();
  void abortStreamsLocked();
  Error dropConnection();

  Context ctx_;
  const Timing timing_;
  const std::shared_ptr<TimeSource> clock_;
  std::unique_ptr<SessionLink> link_;
  // The outbox is the link's next batch: messages are framed, masked and composed there as they
  // are queued. Its bytes and those of the batch on its way count against the room.
  std::size_t queuedBytes_ = 0;
  std::size_t inFlightBytes_ = 0;
  bool closing_ = false;  // a close frame is queued: nothing may follow it
  Notifier outboxRoom_;   // wakes senders waiting for room
  bool writeFailed_ = false;
  std::optional<Clock::time_point> writeStarted_;  // while a message is on its way
  // The window every stream direction may grow to: kStreamWindow unless the relay agreed a
  // larger one in its upgrade answer.
  const std::int64_t streamWindow_;
  WindowBudget receiveBudget_{kSessionReceiveBudget - kStreamWindow * kMaxStreams};
  // The shortest heartbeat round trip so far; streams pace the growth of their windows by it.
  Clock::duration roundTrip_ = Clock::duration::max();
  Clock::time_point heartbeatSent_{};
  std::map<std::string, std::shared_ptr<Stream>, std::less<>> streams_;
  std::vector<std::shared_ptr<Stream>> arrivals_;
  std::string prefix_;
  std::uint64_t sequence_ = 0;
  std::string remotePrefix_;
  std::string remoteSequence_;
  bool closed_ = false;
  bool relayBrokeRules_ = false;
  std::int64_t generation_ = 0;
  Clock::time_point deadline_{};
  std::int64_t wallDeadline_ = 0;
  Instant start_;
  std::int64_t lastWall_ = 0;
  std::string pending_;
  Instant sent_;
  Signal role_;
  Profile profile_;
  AcceptFunc accept_;
  AcceptNetworkFunc acceptNetwork_;
  AcceptEthernetFunc acceptEthernet_;
  Subscription dropOnEnd_;
  // Every Stream object made by this session and not yet destroyed or released.
  std::unordered_set<Stream*> liveStreams_;
  // The read task, maintain, the watchdog, and per relay-opened stream its task; that task's two
  // copies count here through its nested group.
  TaskGroup tasks_;
};

using SessionPtr = std::unique_ptr<Session, Session::Release>;

// Opens a pool session for the binding and returns it once the relay has answered the first
// heartbeat with an acceptable role; the session runs until ctx ends, Close is called or the
// owner drops it. The session keeps `seams` for its life: production's unless the caller passes
// others.
asio::awaitable<Result<SessionPtr>> connect(const Context& ctx, std::string installation,
                                            std::string credential, AcceptFunc accept,
                                            AcceptNetworkFunc acceptNetwork,
                                            AcceptEthernetFunc acceptEthernet, Profile profile,
                                            Seams seams);
// The same with production's seams. An overload rather than a default argument: GCC 12
// destroys a coroutine's defaulted class-type argument twice when the coroutine ends without
// suspending.
asio::awaitable<Result<SessionPtr>> connect(const Context& ctx, std::string installation,
                                            std::string credential, AcceptFunc accept,
                                            AcceptNetworkFunc acceptNetwork,
                                            AcceptEthernetFunc acceptEthernet, Profile profile);

// A pool session that serves the site's Ethernet port through `open`: errClosed at once, before
// any network activity, when the binding has no Ethernet part or no callback is given.
asio::awaitable<Result<SessionPtr>> ConnectEthernet(const Context& ctx, std::string installation,
                                                    std::string credential, AcceptEthernetFunc open,
                                                    Profile profile, Seams seams);
asio::awaitable<Result<SessionPtr>> ConnectEthernet(const Context& ctx, std::string installation,
                                                    std::string credential, AcceptEthernetFunc open,
                                                    Profile profile);

}  // namespace quorvia::tavrel
