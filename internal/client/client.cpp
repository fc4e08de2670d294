#include "internal/client/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "internal/base/crypto.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/json.hpp"
#include "internal/base/unique_fd.hpp"

namespace quorvia::client {
namespace {

constexpr const char* kFolderNotPrivate = "Der Identitätsordner muss privat sein (0700).";
constexpr const char* kUnsafeFile = "Unsichere Identitätsdatei; wird nicht überschrieben.";
constexpr const char* kInvalidFile = "Lokale Identität ungültig; wird nicht überschrieben.";
constexpr const char* kNotExclusive = "Identität konnte nicht exklusiv angelegt werden.";
constexpr const char* kNotSaved = "Identität konnte nicht sicher gespeichert werden.";

Error osError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

using Fd = UniqueFd;

bool isPrivateMode(mode_t mode) {
  return (mode & 077) == 0;
}

// The folder without trailing separators, so that joining never doubles one.
std::string trimFolder(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string joinPath(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// Creates `path` and any missing parents with `mode`; existing folders stay as they are.
Error makeFolders(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", path, ENOTDIR);
  }
  auto slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = makeFolders(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it in between; only a directory will do.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", path, err);
  }
  return {};
}

// Forces the written data to stable storage; plain fsync on macOS stops at the drive cache.
bool flushToDisk(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
  return ::fsync(fd) == 0;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<Identity> decodeIdentity(std::string_view content) {
  auto doc = json::parse(content);
  if (!doc.ok()) return Error(kInvalidFile);
  auto fields = json::Fields::of(doc.value);
  if (!fields.ok()) return Error(kInvalidFile);
  Identity id;
  if (fields.value.readString("installation", id.Installation) ||
      fields.value.readString("credential", id.Credential))
    return Error(kInvalidFile);
  if (!validHex(id.Installation, 32) || !validHex(id.Credential, 64)) return Error(kInvalidFile);
  return id;
}

// Reads an existing identity file. The descriptor is checked again after opening so that a
// file swapped in after the first look is never read or followed.
Result<Identity> readIdentity(const std::string& path, const struct stat& seen) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Error(errno == ELOOP ? kUnsafeFile : kInvalidFile);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error(kInvalidFile);
  if (!S_ISREG(st.st_mode) || !isPrivateMode(st.st_mode) || st.st_dev != seen.st_dev ||
      st.st_ino != seen.st_ino)
    return Error(kUnsafeFile);

  std::string content;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(kInvalidFile);
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > kMaxIdentityFileSize) return Error(kInvalidFile);
  }
  return decodeIdentity(content);
}

Result<std::string> encodeIdentity(const Identity& id) {
  json::Writer w;
  w.beginObject();
  w.key("installation").string(id.Installation);
  w.key("credential").string(id.Credential);
  w.endObject();
  if (w.error()) return w.error();
  return w.take();
}

// Writes, flushes and closes the new file; all three are attempted whatever fails first.
bool storeDurably(Fd& fd, std::string_view content) {
  bool written = writeAll(fd.get(), content);
  bool flushed = flushToDisk(fd.get());
  bool closed = fd.close();
  return written && flushed && closed;
}

bool flushFolder(const std::string& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return false;
  bool flushed = flushToDisk(dir.get());
  return dir.close() && flushed;
}

// The identity is written and flushed under a private scratch name and only then linked to its
// final name. link() refuses an existing target, which keeps the create exclusive, and the
// final name never shows a partly written identity, not even after a crash or power loss.
Result<Identity> createIdentity(const std::string& folder, const std::string& path) {
  Identity id;
  auto installation = randomHex(16);
  if (!installation.ok()) return installation.err;
  auto credential = randomHex(32);
  if (!credential.ok()) return credential.err;
  id.Installation = std::move(installation.value);
  id.Credential = std::move(credential.value);

  auto content = encodeIdentity(id);
  if (!content.ok()) return content.err;
  auto suffix = randomHex(8);
  if (!suffix.ok()) return suffix.err;
  std::string scratch = path + "." + suffix.value + ".tmp";

  Fd fd(::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error(kNotExclusive);
  if (!storeDurably(fd, content.value)) {
    ::unlink(scratch.c_str());
    return Error(kNotSaved);
  }
  bool linked = ::link(scratch.c_str(), path.c_str()) == 0;
  ::unlink(scratch.c_str());
  if (!linked) return Error(kNotExclusive);
  if (!flushFolder(folder)) return Error(kNotSaved);
  return id;
}

}  // namespace

Result<std::string> randomHex(std::size_t bytes) {
  return quorvia::randomHex(bytes);
}

bool validHex(const std::string& text, std::size_t length) {
  return quorvia::validHex(text, length);
}

Result<Identity> LoadIdentity(const std::string& folderArg) {
  const std::string folder = trimFolder(folderArg);
  if (auto err = makeFolders(folder, 0700)) return err;

  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !isPrivateMode(st.st_mode))
    return Error(kFolderNotPrivate);

  const std::string path = joinPath(folder, kIdentityFileName);
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return createIdentity(folder, path);
    return osError("lstat", path, err);
  }
  if (!S_ISREG(st.st_mode) || !isPrivateMode(st.st_mode)) return Error(kUnsafeFile);
  return readIdentity(path, st);
}

}  // namespace quorvia::client
