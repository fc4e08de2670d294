#include "desktop/shell/self_test.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/crypto.hpp"

namespace quorvia::desktop {
namespace {

constexpr ::mode_t kPrivateMode = 0700;

Error systemError(const std::string& what, const std::filesystem::path& path) {
  return Error(what + " " + path.string() + ": " + std::strerror(errno));
}

// An existing folder on the way to the self-test folder: never a link, never another user's,
// never one that others could swap a folder in.
Error checkPrivate(const std::filesystem::path& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return systemError("cannot inspect", path);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    return Error("not a private folder: " + path.string());
  }
  return {};
}

Error makePrivate(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), kPrivateMode) != 0) return systemError("cannot create", path);
  // mkdir's mode passes through the umask; the folder is owner-only whatever the umask says.
  if (::chmod(path.c_str(), kPrivateMode) != 0) return systemError("cannot protect", path);
  return {};
}

}  // namespace

Result<std::string> randomUUID() {
  auto hex = randomHex(16);
  if (!hex.ok()) return hex.err;
  std::string& h = hex.value;
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  h[12] = '4';                       // version 4: random
  h[16] = "89ab"[digit(h[16]) & 3];  // variant 10xx
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

std::optional<std::filesystem::path> selfTestBase(const char* runtimeDir,
                                                  std::optional<std::filesystem::path> temp) {
  if (runtimeDir != nullptr) {
    std::filesystem::path runtime(runtimeDir);
    // A trailing slash would make lstat follow a link.
    while (runtime.has_relative_path() && !runtime.has_filename()) runtime = runtime.parent_path();
    // The same test as for an existing folder on the way: a runtime folder that is a link,
    // another user's or open to others is no safer than the shared temporary folder.
    if (runtime.is_absolute() && checkPrivate(runtime).ok()) return runtime;
  }
  return temp;
}

std::filesystem::path selfTestDirectory(const std::filesystem::path& base, std::string_view uuid) {
  return base / "trelmo" / ("tavrel-smoke-" + std::string(uuid));
}

Error createPrivateDirectory(const std::filesystem::path& base, const std::filesystem::path& dir) {
  auto relative = dir.lexically_relative(base);
  if (relative.empty() || *relative.begin() == "..") {
    return Error("not below " + base.string() + ": " + dir.string());
  }
  std::filesystem::path path = base;
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    path /= *part;
    // Compared with end(), not with std::prev(end()): libc++ 14 never finds the latter equal
    // to an iterator that came from begin(), and would take an existing last folder as a parent.
    const bool parent = std::next(part) != relative.end();
    if (parent && ::access(path.c_str(), F_OK) == 0) {
      if (auto err = checkPrivate(path)) return err;
      continue;
    }
    if (auto err = makePrivate(path)) return err;
  }
  return {};
}

std::optional<Verdict> Finish::begin(bool ok) {
  if (finished_) return std::nullopt;
  finished_ = true;
  return ok ? Verdict{kPassLine, 0} : Verdict{kFailLine, 1};
}

}  // namespace quorvia::desktop
