#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quorvia {

// The management server answered with a status other than 200.
struct Denied {
  int Status = 0;
};

// Marker kinds that callers recognise without comparing texts.
struct ClosedKind {};   // the pool protocol's one failure
struct EndOfStream {};  // a connection's orderly end of data
// A context that ended: cancelled, or its deadline passed.
struct ContextEnded {
  bool deadline = false;
};
struct TimedOut {};      // a connection's read, write or dial deadline passed
struct ServerClosed {};  // a server's own end after Close or Shutdown, not a failure

inline const char* const kContextCanceled = "context canceled";
inline const char* const kContextDeadline = "context deadline exceeded";
inline const char* const kTimeoutText = "i/o timeout";
inline const char* const kServerClosedText = "http: Server closed";

// An error value returned beside a result. A default-constructed Error means success.
// Texts go to the user unchanged.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : v_(std::move(text)) {}
  Error(Denied d) : v_(d) {}        // NOLINT: implicit by design
  Error(ClosedKind c) : v_(c) {}    // NOLINT
  Error(EndOfStream e) : v_(e) {}   // NOLINT
  Error(ContextEnded e) : v_(e) {}  // NOLINT
  Error(TimedOut t) : v_(t) {}      // NOLINT
  Error(ServerClosed c) : v_(c) {}  // NOLINT

  explicit operator bool() const { return !std::holds_alternative<std::monostate>(v_); }
  bool ok() const { return !static_cast<bool>(*this); }

  const Denied* denied() const { return std::get_if<Denied>(&v_); }
  bool closed() const { return std::holds_alternative<ClosedKind>(v_); }
  bool eof() const { return std::holds_alternative<EndOfStream>(v_); }
  const ContextEnded* contextEnded() const { return std::get_if<ContextEnded>(&v_); }
  bool timedOut() const { return std::holds_alternative<TimedOut>(v_); }
  bool serverClosed() const { return std::holds_alternative<ServerClosed>(v_); }

  std::string message() const;

  friend bool operator==(const Error& a, const Error& b) {
    return a.message() == b.message() && a.v_.index() == b.v_.index();
  }

 private:
  // ContextEnded stays last: ahead of other kinds, GCC 12 at -O2 takes its flag for
  // uninitialised when a Result is moved.
  std::variant<std::monostate, std::string, Denied, ClosedKind, EndOfStream, TimedOut, ServerClosed,
               ContextEnded>
      v_;
};

inline const char* const kClosedText = "Poolverbindung geschlossen oder Berechtigung abgelaufen";

inline std::string Error::message() const {
  struct Visit {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(Denied d) const {
      return "Verwaltung verweigert Anfrage (" + std::to_string(d.Status) + ")";
    }
    std::string operator()(ClosedKind) const { return kClosedText; }
    std::string operator()(EndOfStream) const { return "EOF"; }
    std::string operator()(ContextEnded e) const {
      return e.deadline ? kContextDeadline : kContextCanceled;
    }
    std::string operator()(TimedOut) const { return kTimeoutText; }
    std::string operator()(ServerClosed) const { return kServerClosedText; }
  };
  return std::visit(Visit{}, v_);
}

// The pool protocol's closed-connection error and a connection's end of data.
inline const Error errClosed{ClosedKind{}};
inline const Error errEOF{EndOfStream{}};
inline const Error errTimeout{TimedOut{}};

// A value and the error beside it; `value` is meaningful only when `err` is empty.
template <class T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}    // NOLINT: implicit success
  Result(Error e) : err(std::move(e)) {}  // NOLINT: implicit failure
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}
  bool ok() const { return err.ok(); }
};

}  // namespace quorvia
