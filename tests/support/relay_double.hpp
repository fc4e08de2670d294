#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/test_ca.hpp"

// The pool relay's side of the pool session, over real TLS WebSockets on 127.0.0.1, for tests,
// benchmarks and as a development relay. It runs on its own thread with its own io_context;
// every public member may be called from any thread.
//
// Sessions
//   answerHeartbeats(script)  role frames for each heartbeat (default: active, generation 1, 15 s)
//   onFrame(script)           extra answers to every other received frame
//   send(message)             any raw message on the latest connection, for rule-breaking tests
//   received(), waitFor(...)  what the connector sent, and waiting for it
//
// Streams (all on the latest connection; identifiers of relay-opened streams are
// kRelayPrefix followed by an increasing sequence number)
//   openNetwork(address, port, "tcp"|"udp"), openTarget(target, port), openEthernet(site)
//                             send an "open" and return the new identifier; any other form of
//                             "open" can be built with nextStreamID() and send()
//   serve(service, answer, handler)
//                             answers the connector's own "open" for a service with "ready",
//                             with "close", or not at all; after "ready" the handler is called
//                             with all bytes received so far each time data or "end" arrives,
//                             until it returns a reply (bytes, then optionally "end"/"close").
//                             httpResponder(body) is such a handler for one HTTP request.
//   write(id, bytes)          queues bytes; they leave as "data" frames of at most 8192 bytes,
//                             as far as the connector's credit (65536 at first, then its
//                             "window" frames) allows, and only once the stream is ready
//   end(id), closeStream(id)  "end" after the queued bytes; "close" at once
//   setAutoWindow(on)         by default every "data" from the connector is acknowledged at once
//                             with a "window" of its size; off, credit is given only by grant()
//   grant(id, credit)         sends one "window"; with auto-window off, the only credit the
//                             connector gets (under the stream window below, up to its M)
//   stream(id)                a snapshot of one stream as the relay sees it (StreamState)
//   keepStreamFrames(off), forget(id)
//                             for long runs: stream frames and payload are no longer kept
//                             (received(), StreamState::received and ::chunks; counts and
//                             checksums still are), and a finished stream's record is dropped,
//                             so that the relay holds only the streams in flight
//
// Stream window (negotiated per connection in the upgrade)
//   setStreamWindow(max)      0 (the default): the relay does not know the extension, answers
//                             no Tavrel-Stream-Window header and keeps the fixed 65536-byte
//                             windows, checks included. Otherwise later upgrades with a valid
//                             offer N (one header, a decimal without sign or leading zeros in
//                             (65536, 16777216]) are answered with min(N, max); a max of 65536
//                             or less is answered as it is, which a sound connector rejects, and
//                             the connection keeps the fixed windows.
//   agreedWindow()            M of the latest connection; 0 when none was agreed
//   With M agreed, the connector's "window" frames may raise StreamState::credit up to M, and
//   write() and openBulk send within it; a "window" with credit <= 0 or one that raises the
//   credit above M is recorded in malformed() and not applied, as is "data" beyond the credit
//   the relay granted. Auto-window then returns consumed bytes in batches of an eighth of the
//   connector's window and doubles that window (up to M) each time a window's worth has been
//   consumed since the last growth: the relay reads at once, so a connector that moves a whole
//   window is limited by its credit, not by the reader. StreamState::connectorWindow and
//   ::connectorCredit show where it stands.
//
// Bulk transfer, for benchmarks
//   openBulk(address, port, protocol, n)
//                             opens a network stream and, once it is ready, pumps n bytes of
//                             bulkPattern into it within the credit window, then "end". What
//                             comes back is counted and summed with checksum() but not kept,
//                             and the stream's "data" and "window" frames are not recorded.
//                             Done when stream(id)->connectorEnded and ->endSent are both set;
//                             compare ->receivedBytes/->receivedSum with the device's view.
//
// Faults (on the latest connection; each silences the relay's writer first, so that no message
// is left half written by it)
//   inject(Fault::resetInFrame)   half of a WebSocket frame in one whole TLS record, then a TCP
//                                 reset (SO_LINGER 0)
//   inject(Fault::resetInRecord)  the first bytes of a TLS record, then a TCP reset
//   inject(Fault::stallInRecord)  the first bytes of a TLS record, then nothing ever again; the
//                                 connection stays open and its messages are still read
//   inject(Fault::stopReading)    nothing more is read from the socket, whose receive buffer
//                                 shrinks; the relay still writes. A read already waiting goes
//                                 on until its message is whole, and pongs alone never end it
//   inject(Fault::stopReadingKeepBuffer)
//                                 the same with the receive buffer left to the kernel, which
//                                 grows it (to megabytes on loopback), for a relay that then
//                                 writes a lot: a buffer shrunk below the window already
//                                 granted makes the kernel drop segments both ways, so that
//                                 the relay's writes crawl in retransmission backoff
//
// Pings
//   startPings(every), stopPings()
//                             a WebSocket ping with its own payload on the latest connection
//                             every `every`, between two messages; pings() counts them and the
//                             pongs that answered them in order
//
// Checks
//   malformed()               everything a sound connector never sends: a torn WebSocket frame
//                             or TLS record, a binary message, a message that is not a JSON
//                             object with a type, a "data" whose payload is not base64, a pong
//                             that answers no ping in order, a "window" or "data" beyond the
//                             agreed stream window. Tests assert that it stays empty.
namespace quorvia::testing {

// 32 characters: the first half of every stream identifier the double makes.
inline constexpr const char* kRelayPrefix = "77777777777777777777777777777777";

// FNV-1a, 64 bits, continued from `sum`.
inline constexpr std::uint64_t kChecksumStart = 14695981039346656037ull;
std::uint64_t checksum(std::string_view bytes, std::uint64_t sum = kChecksumStart);
// The bytes at offsets [from, from + n) of the endless bulk pattern.
std::string bulkPattern(std::uint64_t from, std::size_t n);

// Every stream direction starts with this much credit, and keeps it as its most without the
// stream window extension.
inline constexpr std::int64_t kStreamWindow = 65536;
inline constexpr std::int64_t kMaxStreamWindow = 16777216;
inline constexpr const char* kStreamWindowHeader = "Tavrel-Stream-Window";
// A stream window offer or answer: a decimal without sign or leading zeros in
// (kStreamWindow, kMaxStreamWindow]; nullopt for anything else.
std::optional<std::int64_t> parseStreamWindow(std::string_view text);

// One stream as the relay sees it.
struct StreamState {
  std::string id;
  bool relayOpened = false;
  std::string service;              // of a connector-opened stream
  bool ready = false;               // "ready" sent (connector-opened) or received (relay-opened)
  bool refused = false;             // the relay answered the connector's "open" with "close"
  bool connectorEnded = false;      // "end" received
  bool connectorClosed = false;     // "close" received
  int closes = 0;                   // "close" frames received
  std::string received;             // payload from the connector (not kept for bulk streams)
  std::vector<std::size_t> chunks;  // sizes of the connector's "data" frames (not for bulk)
  std::uint64_t receivedBytes = 0;
  std::uint64_t receivedSum = kChecksumStart;
  std::int64_t credit = kStreamWindow;  // bytes the relay may still send
  std::int64_t windows = 0;             // credit the connector gave back in total
  std::int64_t agreed = 0;  // the stream window agreed on its connection; 0: fixed windows
  // The connector's side of the window, kept by the relay as receiver.
  std::int64_t connectorWindow = kStreamWindow;
  std::int64_t connectorCredit = kStreamWindow;  // bytes the connector may still send
  std::int64_t unacknowledged = 0;               // consumed, not yet given back
  std::uint64_t grownAt = 0;                     // receivedBytes at the last growth
  std::string pending;                           // queued bytes waiting for credit
  bool endQueued = false;
  bool endSent = false;
  bool closeSent = false;
  bool bulk = false;
  std::uint64_t bulkLeft = 0;  // pattern bytes still to send
  std::uint64_t sentBytes = 0;
  std::uint64_t sentSum = kChecksumStart;
  bool handled = false;  // the service handler has replied
};

// One message the relay sends.
struct Outgoing {
  std::string text;
  bool binary = false;
  std::chrono::milliseconds delay{0};  // waits this long before writing, without blocking reads
  bool ping = false;                   // a WebSocket ping with `text` as its payload
  bool close = false;                  // a close frame with code 1001, which ends the connection
};

// One message the relay received, with the fields the relay looks at already picked out.
struct Incoming {
  int connection = 0;  // 1 for the first accepted connection
  std::string text;
  bool binary = false;
  std::string type;  // "type", empty when the message is not a JSON object with a string type
  std::string nonce;
  std::string id;
};

// The upgrade request of one connection attempt.
struct UpgradeRequest {
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names; a repeated header keeps the last
};

// A role frame as the relay writes it.
std::string roleFrame(const std::string& nonce, const std::string& role, std::int64_t generation,
                      std::int64_t ttlMs, std::int64_t heartbeatMs = 5000);
std::string activeFrame(const std::string& nonce, std::int64_t generation = 1,
                        std::int64_t ttlMs = 15000);
std::string standbyFrame(const std::string& nonce);

class RelayDouble {
 public:
  // wrongAccept completes the upgrade with a Sec-WebSocket-Accept that answers another key.
  enum class Upgrade { accept, refuse, redirect, wrongAccept };

  // Serves a certificate for `dnsNames` issued by `ca`.
  RelayDouble(const TestCA& ca, std::vector<std::string> dnsNames);
  // The same on a fixed listening address and port, for a relay that a program finds through
  // its built-in pool host names (its socket lives in the network namespace of the caller).
  RelayDouble(const TestCA& ca, std::vector<std::string> dnsNames, const std::string& address,
              std::uint16_t port);
  ~RelayDouble();
  RelayDouble(const RelayDouble&) = delete;
  RelayDouble& operator=(const RelayDouble&) = delete;

  std::uint16_t port() const { return port_; }

  // How later upgrade requests are answered: switch to WebSocket, 403, or a 302 redirect.
  void setUpgrade(Upgrade u);
  // The stream window extension (see the top of this file).
  void setStreamWindow(std::int64_t max);
  std::int64_t agreedWindow() const;

  // Answers the n-th heartbeat (0-based, counted over all connections) with the returned
  // messages; by default every heartbeat gets an active grant of generation 1, 15 s.
  using HeartbeatScript = std::function<std::vector<Outgoing>(const std::string& nonce, int n)>;
  void answerHeartbeats(HeartbeatScript script);

  // Called for every other received message; its result is sent back in order.
  using FrameScript = std::function<std::vector<Outgoing>(const Incoming&)>;
  void onFrame(FrameScript script);

  // Sends on the latest connection; false when there is none.
  bool send(Outgoing m);
  // Drops the latest connection at once (no close frame), as a relay that cuts it off.
  void dropConnection();

  std::vector<UpgradeRequest> upgrades() const;
  std::vector<Incoming> received() const;
  std::vector<Incoming> received(const std::string& type) const;
  int heartbeats() const;
  int connections() const;
  // Connections that have ended, and the close code each one's peer sent (0 for none: the
  // connection was simply dropped).
  std::vector<int> closeCodes() const;

  // Blocks the calling thread until pred holds for the recorded state or the time is up.
  bool waitFor(std::function<bool(const RelayDouble&)> pred, std::chrono::milliseconds limit);

  // ---- Streams (see the top of this file) ----
  std::string nextStreamID();
  std::string openNetwork(const std::string& address, std::int64_t port,
                          const std::string& protocol);
  std::string openTarget(const std::string& target, std::int64_t port);
  std::string openEthernet(const std::string& site);

  enum class OpenAnswer { ready, refuse, ignore };
  struct ServiceReply {
    std::string data;
    bool end = false;
    bool close = false;
  };
  using ServiceHandler =
      std::function<std::optional<ServiceReply>(const std::string& received, bool connectorEnded)>;
  void serve(const std::string& service, OpenAnswer answer, ServiceHandler handler = {});
  // Answers one HTTP request (once its header is complete) with 200 and `body`, then "end".
  static ServiceHandler httpResponder(std::string body);

  void write(const std::string& id, std::string bytes);
  void end(const std::string& id);
  void closeStream(const std::string& id);
  void setAutoWindow(bool on);
  void grant(const std::string& id, std::int64_t credit);
  std::optional<StreamState> stream(const std::string& id) const;
  void keepStreamFrames(bool on);
  void forget(const std::string& id);

  std::string openBulk(const std::string& address, std::int64_t port, const std::string& protocol,
                       std::uint64_t bytes);

  // ---- Faults, pings and checks (see the top of this file) ----
  enum class Fault {
    resetInFrame,
    resetInRecord,
    stallInRecord,
    stopReading,
    stopReadingKeepBuffer
  };
  void inject(Fault f);

  struct PingCount {
    int sent = 0;      // pings written
    int answered = 0;  // pongs that carried the oldest unanswered ping's payload
  };
  void startPings(std::chrono::milliseconds every);
  void stopPings();
  PingCount pings() const;

  std::vector<std::string> malformed() const;

 private:
  struct Server;
  struct Connection;
  friend struct Connection;
  friend struct Server;

  void record(Incoming in);
  struct Service {
    OpenAnswer answer = OpenAnswer::ignore;
    ServiceHandler handler;
  };
  // Stream bookkeeping for one received message; returns the relay's automatic answers.
  // `agreed` is the stream window of the connection it arrived on.
  std::vector<Outgoing> onStreamFrame(const std::string& text, std::int64_t agreed, bool& keep);
  std::vector<Outgoing> onWindowLocked(StreamState& st, const boost::json::value& credit);
  // The credit to give back for `consumed` bytes just read; 0 while it waits for more.
  static std::int64_t returnCreditLocked(StreamState& st, std::int64_t consumed);
  std::vector<Outgoing> flushLocked(StreamState& st);
  std::vector<Outgoing> handleServiceLocked(StreamState& st);
  std::string openWith(const std::string& fields, bool bulk, std::uint64_t bytes);
  // Sends the given frames on the latest connection, from the relay's thread.
  void post(std::function<std::vector<Outgoing>()> make);
  void listen(const std::string& address, std::uint16_t port);
  // Notes something a sound connector never sends.
  void flag(std::string what);
  bool pingRunIs(int run) const;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  Upgrade upgrade_ = Upgrade::accept;
  std::int64_t streamWindow_ = 0;
  std::int64_t agreedWindow_ = 0;
  HeartbeatScript heartbeatScript_;
  FrameScript frameScript_;
  std::vector<UpgradeRequest> upgrades_;
  std::vector<Incoming> received_;
  std::vector<int> closeCodes_;
  int heartbeats_ = 0;
  int connections_ = 0;
  std::map<std::string, StreamState> streams_;
  std::map<std::string, Service> services_;
  std::uint64_t sequence_ = 0;
  bool autoWindow_ = true;
  std::vector<std::string> malformed_;
  PingCount pings_;
  int pingRun_ = 0;  // a ping loop stops once this moves on
  bool keepStreamFrames_ = true;

  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// Polls pred on the caller's executor every few milliseconds until it holds or the time is up;
// for coroutine tests whose event loop must keep running while they wait.
boost::asio::awaitable<bool> eventually(std::function<bool()> pred,
                                        std::chrono::milliseconds limit);

// Suspends the calling coroutine for d.
boost::asio::awaitable<void> sleepFor(std::chrono::milliseconds d);

}  // namespace quorvia::testing
