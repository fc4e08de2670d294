#include "internal/base/name_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/unique_fd.hpp"

namespace quorvia {
namespace {

using tcp = asio::ip::tcp;

// glibc takes a port number past 65535 modulo 65536: refused here instead.
constexpr const char* kBadPortText = "port out of range";

// Shared by the caller and the lookup thread. The thread publishes its answer through `done`
// and then writes one byte into the pipe to wake the caller. The pipe's read end stays open
// here as long as the thread may write, so a caller that has gone never turns that write into
// a broken pipe.
struct Lookup {
  std::string host;
  std::string port;
  UniqueFd readEnd;
  UniqueFd writeEnd;
  std::atomic<bool> done{false};
  int status = 0;       // getaddrinfo's result
  int systemError = 0;  // errno, when status is EAI_SYSTEM
  std::vector<tcp::endpoint> endpoints;
};

void resolve(Lookup& job) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;  // what the asio resolver asks for by default
  addrinfo* list = nullptr;
  job.status = ::getaddrinfo(job.host.c_str(), job.port.c_str(), &hints, &list);
  if (job.status == EAI_SYSTEM) job.systemError = errno;
  for (auto* p = list; job.status == 0 && p; p = p->ai_next) {
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    if (p->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
    ep.resize(p->ai_addrlen);
    job.endpoints.push_back(ep);
  }
  if (list) ::freeaddrinfo(list);
  job.done.store(true, std::memory_order_release);
  const char wake = 1;
  while (::write(job.writeEnd.get(), &wake, 1) < 0 && errno == EINTR) {
  }
}

// The value of a port given as digits only; nullopt for a service name. Values too large for
// the type count as past the range.
std::optional<std::uint64_t> numericPort(std::string_view port) {
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size()) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return value;
}

std::string failureText(const Lookup& job) {
  if (job.status == EAI_SYSTEM) return std::strerror(job.systemError);
  return ::gai_strerror(job.status);
}

}  // namespace

asio::awaitable<Result<tcp::resolver::results_type>> lookupHost(const Context& ctx,
                                                                std::string host,
                                                                std::string port) {
  const auto number = numericPort(port);
  if (number && *number > 65535) co_return Error(kBadPortText);
  boost::system::error_code literal;
  const auto address = asio::ip::make_address(host, literal);
  if (!literal && number) {
    co_return tcp::resolver::results_type::create(
        tcp::endpoint(address, static_cast<unsigned short>(*number)), host, port);
  }
  if (ctx.done()) co_return ctx.err();

  auto job = std::make_shared<Lookup>();
  job->host = host;
  job->port = port;
  int ends[2];
  if (::pipe(ends) != 0) co_return Error(std::strerror(errno));
  job->readEnd = UniqueFd(ends[0]);
  job->writeEnd = UniqueFd(ends[1]);
  // The caller's own handle on the read end: closing it never closes the thread's.
  const int mine = ::dup(job->readEnd.get());
  if (mine < 0) co_return Error(std::strerror(errno));
  asio::posix::stream_descriptor wake(ctx.executor(), mine);
  try {
    std::thread([job] { resolve(*job); }).detach();
  } catch (const std::system_error& e) {
    co_return Error(e.what());
  }

  CancelOn cancel(ctx);
  while (!job->done.load(std::memory_order_acquire) && !ctx.done()) {
    auto [ec] = co_await wake.async_wait(asio::posix::stream_descriptor::wait_read,
                                         cancel.bind(asio::as_tuple(asio::use_awaitable)));
    if (ec && ec != asio::error::operation_aborted) co_return Error(ec.message());
  }
  if (!job->done.load(std::memory_order_acquire)) co_return ctx.err();
  if (job->status != 0) co_return Error(failureText(*job));
  co_return tcp::resolver::results_type::create(job->endpoints.begin(), job->endpoints.end(), host,
                                                port);
}

}  // namespace quorvia
