#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

namespace quorvia::testing {

// The string member `key` of a frame or body the doubles read; empty when it is missing or is
// not a string, which the callers treat alike.
inline std::string stringField(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

}  // namespace quorvia::testing
