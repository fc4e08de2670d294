#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace quorvia::poolapp {

// One file of the control page as built into the program.
struct WebFile {
  std::string_view content;
  std::string_view type;  // the Content-Type it is served with
};

// The control page's files by request path: "/", "/app.js" and "/style.css".
const std::map<std::string, WebFile, std::less<>>& webFiles();

}  // namespace quorvia::poolapp
