#pragma once

#include "internal/client/client.hpp"

namespace quorvia::tavrel {

using client::Identity;

// The pool package's entry to the identity store; the same operation unchanged.
inline Result<Identity> LoadIdentity(const std::string& folder) {
  return client::LoadIdentity(folder);
}

}  // namespace quorvia::tavrel
