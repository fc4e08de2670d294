#include "internal/base/crypto.hpp"

#include <openssl/evp.h>
#include <sys/random.h>  // getentropy: glibc also declares it in unistd.h, Apple only here
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "internal/base/encoding.hpp"

namespace quorvia {

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  // One-shot EVP digest of SHA-256 cannot fail for in-memory input short of memory exhaustion.
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Result<std::string> randomHex(std::size_t bytes) {
  std::string buf(bytes, '\0');
  // getentropy serves at most 256 bytes a call, on Linux and macOS alike.
  for (std::size_t got = 0; got < bytes;) {
    std::size_t chunk = std::min<std::size_t>(256, bytes - got);
    if (getentropy(buf.data() + got, chunk) != 0)
      return Error(std::string("read random source: ") + std::strerror(errno));
    got += chunk;
  }
  return hexEncode(buf);
}

}  // namespace quorvia
