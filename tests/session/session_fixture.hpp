#pragma once

// What the session tests share: the installation's binding they connect with, the dialer of
// the site network, which reaches loopback only, and the relay double's names.

#include <cstddef>
#include <span>
#include <string>

#include "tavrel/session.hpp"
#include "tests/support/pool_binding.hpp"
#include "tests/support/relay_double.hpp"

namespace quorvia::tavrel::session_test {

inline const std::string& kInstallation = quorvia::testing::kPoolInstallation;
inline const std::string& kSite = quorvia::testing::kPoolSite;
using quorvia::testing::activeFrame;
using quorvia::testing::bulkPattern;
using quorvia::testing::checksum;
using quorvia::testing::dialLoopback;
using quorvia::testing::eventually;
using quorvia::testing::Outgoing;
using quorvia::testing::RelayDouble;
using quorvia::testing::roleFrame;
using quorvia::testing::sleepFor;
using quorvia::testing::standbyFrame;
using quorvia::testing::StreamState;

// The binding to pool01 (the default) or pool02, valid for another hour.
inline Profile binding(const std::string& pool = "pool01") {
  return quorvia::testing::poolBinding(pool);
}

inline std::span<const std::byte> bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

}  // namespace quorvia::tavrel::session_test
