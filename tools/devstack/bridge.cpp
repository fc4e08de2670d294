/*
 * Joins relay streams to TCP connections on 127.0.0.1. The relay's frame hook only parses frames
 * and posts work to ex_, where the link map and the flags of each Link are changed. A new stream
 * is registered at once and connected in a coroutine; what arrives meanwhile waits in the link's
 * queue. After the connect, flush() drains that queue and pump() carries the answers back. A link
 * ends when both directions have ended, on an error, on a "close" frame or when the bridge closes.
 */
#include "tools/devstack/bridge.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <deque>

#include "internal/base/encoding.hpp"
#include "tests/support/json_fields.hpp"

namespace quorvia::devstack {
namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

using quorvia::testing::stringField;

}  // namespace

// Held by shared_ptr because the coroutines for a connection may resume after the map entry has
// been erased.
struct WebBridge::Link {
  explicit Link(std::string i, const asio::any_io_executor& ex) : id(std::move(i)), socket(ex) {}
  std::string id;
  tcp::socket socket;
  bool connected = false;
  // True from the moment a writer is spawned until it has drained the queue, so that two writes
  // never overlap on one socket.
  bool writing = false;
  bool endWanted = false;  // the connector ended its direction
  bool endDone = false;
  bool readDone = false;  // the web server ended its direction
  // Set before the socket is closed; a coroutine woken by that close sees it and leaves without
  // calling closeStream() again.
  bool gone = false;
  std::deque<std::string> out;
};

WebBridge::WebBridge(asio::any_io_executor ex, testing::RelayDouble& relay, std::uint16_t webPort)
    : ex_(std::move(ex)), relay_(relay), webPort_(webPort) {
  relay_.serve("web", testing::RelayDouble::OpenAnswer::ready);
  // Runs on the relay's thread, frames in arrival order; the work moves to ex_ in that order.
  relay_.onFrame(
      [this, alive = alive_](const testing::Incoming& in) -> std::vector<testing::Outgoing> {
        if (in.binary || in.id.empty()) return {};
        boost::system::error_code ec;
        auto v = boost::json::parse(in.text, ec);
        if (ec || !v.is_object()) return {};
        const auto& o = v.get_object();
        if (in.type == "open") {
          if (stringField(o, "service") == "web") {
            // The shared flag is captured by value, so it can still be read when the task runs
            // late; `this` is touched only if it is still true.
            asio::post(ex_, [this, alive, id = in.id] {
              if (*alive) onOpen(id);
            });
          }
        } else if (in.type == "data") {
          auto bytes = base64Decode(stringField(o, "data"));
          if (bytes.ok()) {
            asio::post(ex_, [this, alive, id = in.id, b = std::move(bytes.value)]() mutable {
              if (*alive) onData(id, std::move(b));
            });
          }
        } else if (in.type == "end") {
          asio::post(ex_, [this, alive, id = in.id] {
            if (*alive) onEnd(id);
          });
        } else if (in.type == "close") {
          asio::post(ex_, [this, alive, id = in.id] {
            if (*alive) onClose(id);
          });
        }
        return {};
      });
}

void WebBridge::close() {
  *alive_ = false;
  relay_.onFrame({});
  relay_.serve("web", testing::RelayDouble::OpenAnswer::refuse);
  for (auto& [id, link] : links_) {
    link->gone = true;
    boost::system::error_code ignored;
    link->socket.close(ignored);
  }
  links_.clear();
}

void WebBridge::onOpen(const std::string& id) {
  auto link = std::make_shared<Link>(id, ex_);
  // Registered before the connect starts, so "data" and "end" tasks that follow find the link and
  // can queue on it.
  links_[id] = link;
  asio::co_spawn(ex_, connect(link), asio::detached);
}

void WebBridge::onData(const std::string& id, std::string bytes) {
  auto it = links_.find(id);
  if (it == links_.end() || bytes.empty()) return;
  it->second->out.push_back(std::move(bytes));
  flush(it->second);
}

void WebBridge::onEnd(const std::string& id) {
  auto it = links_.find(id);
  if (it == links_.end()) return;
  // Only a mark: bytes queued earlier must go out before the half-close, and flush() sees to that
  // order.
  it->second->endWanted = true;
  flush(it->second);
}

void WebBridge::onClose(const std::string& id) {
  forget(id);
}

asio::awaitable<void> WebBridge::connect(std::shared_ptr<Link> link) {
  auto [ec] = co_await link->socket.async_connect(
      {asio::ip::make_address_v4("127.0.0.1"), webPort_}, tuple);
  // Closing the socket also fails a pending connect, so `gone` is tested before `ec` to tell a
  // dropped link from an unreachable server.
  if (link->gone) co_return;
  if (ec) {
    relay_.closeStream(link->id);
    forget(link->id);
    co_return;
  }
  link->connected = true;
  // Earlier flush() calls returned because the link was not connected; this one sends what they
  // left in the queue.
  flush(link);
  asio::co_spawn(ex_, pump(link), asio::detached);
}

// Writes what the connector sent, in order, then passes its "end" on as a half-close.
void WebBridge::flush(const std::shared_ptr<Link>& link) {
  if (!link->connected || link->writing || link->gone) return;
  if (link->out.empty()) {
    // If "end" comes during a write, the writer drains the queue, clears `writing` and calls
    // flush() again, which then reaches this branch. `endDone` keeps the shutdown to a single
    // time.
    if (link->endWanted && !link->endDone) {
      link->endDone = true;
      boost::system::error_code ignored;
      link->socket.shutdown(tcp::socket::shutdown_send, ignored);
      if (link->readDone) forget(link->id);
    }
    return;
  }
  // Set here and not inside the coroutine, so that a second flush() before the coroutine starts
  // does not spawn another writer.
  link->writing = true;
  asio::co_spawn(
      ex_,
      [this, link]() -> asio::awaitable<void> {
        while (!link->out.empty() && !link->gone) {
          // The local string keeps the bytes alive until the write completes; chunks queued in the
          // meantime are picked up by the loop.
          std::string chunk = std::move(link->out.front());
          link->out.pop_front();
          auto [ec, n] = co_await asio::async_write(link->socket, asio::buffer(chunk), tuple);
          if (link->gone) co_return;
          if (ec) {
            if (!link->gone) relay_.closeStream(link->id);
            forget(link->id);
            co_return;
          }
        }
        if (link->gone) co_return;
        // Must be cleared before flush(), which would otherwise return at once and leave a waiting
        // half-close unsent.
        link->writing = false;
        flush(link);
      },
      asio::detached);
}

// Copies the web server's answer into the stream; its end becomes the stream's "end".
asio::awaitable<void> WebBridge::pump(std::shared_ptr<Link> link) {
  std::array<char, 8192> buf;
  for (;;) {
    auto [ec, n] = co_await link->socket.async_read_some(asio::buffer(buf), tuple);
    if (link->gone) co_return;
    if (ec == asio::error::eof) {
      relay_.end(link->id);
      link->readDone = true;
      // The connector may still be sending after the server has finished, so the link stays until
      // flush() has done its half-close.
      if (link->endDone) forget(link->id);
      co_return;
    }
    if (ec) {
      relay_.closeStream(link->id);
      forget(link->id);
      co_return;
    }
    relay_.write(link->id, std::string(buf.data(), n));
  }
}

void WebBridge::forget(const std::string& id) {
  auto it = links_.find(id);
  if (it == links_.end()) return;
  it->second->gone = true;
  boost::system::error_code ignored;
  it->second->socket.close(ignored);
  // Comes last because `id` may refer to the string inside this Link, which the erase can destroy.
  links_.erase(it);
}

}  // namespace quorvia::devstack
