#pragma once

// The process's budget of open descriptors, and how much of it a loopback server may take.
//
// Every socket costs a descriptor, and so does the interface listing that keeps the site
// network approved. A server that accepts without a bound lets any local
// program use them all up, which then drops the approval and with it the pool session; so each
// loopback server takes a fixed share of the budget at most.

#include <cstddef>

namespace quorvia {

// Raises the soft limit on open descriptors to the hard limit, where it is lower, and returns
// the soft limit in force afterwards. A refusal (a sandbox that forbids setrlimit) keeps the
// soft limit as it was.
std::size_t raiseDescriptorLimit();

// The soft limit on open descriptors now.
std::size_t descriptorLimit();

// The connections one loopback server may hold at once: `wanted`, or an eighth of
// `descriptors` when that is less (at least one), so that two full servers leave three quarters
// of the budget to the session, its streams and everything else.
std::size_t connectionLimit(std::size_t wanted, std::size_t descriptors);

}  // namespace quorvia
