#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/process.hpp"

namespace quorvia::bench {

// The reference a user would otherwise pick: an OpenSSH remote forward on loopback. Runs its
// own sshd with a throwaway host key and user key from `dir`, and an ssh client that forwards
// 127.0.0.1:port() on the server side to the device at 127.0.0.1:devicePort. Both run in a
// private mount namespace whose home and /run are folders of their own, so that neither the
// system's ssh configuration nor ~/.ssh is read or written. More device ports get a forward each,
// all through the same ssh connection. When `route` is set, the client dials the port it returns
// for the sshd's port instead of the sshd itself (an emulated link in between).
class SshForward {
 public:
  using Route = std::function<std::uint16_t(std::uint16_t sshdPort)>;
  SshForward(const std::string& dir, const std::vector<std::uint16_t>& devicePorts,
             const Route& route = {});

  // The forwarded port of devicePorts[i].
  std::uint16_t port(std::size_t i = 0) const { return forwardPorts_.at(i); }
  Child& client() { return *ssh_; }
  // The cipher the client negotiated, as ssh logs it.
  std::string cipher() const;
  // Fails the run when either process has gone.
  void checkAlive();

 private:
  std::string dir_;
  std::vector<std::uint16_t> forwardPorts_;
  std::unique_ptr<Child> sshd_;
  std::unique_ptr<Child> ssh_;
};

}  // namespace quorvia::bench
