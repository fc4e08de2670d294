#pragma once

#include "internal/client/client.hpp"

namespace quorvia::testing {

// An installation identity of valid form that tests use wherever the connector needs one.
inline const client::Identity kTestIdentity{
    "0123456789abcdef0123456789abcdef",
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"};

}  // namespace quorvia::testing
