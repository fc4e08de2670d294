/*
 * Sets up a remote forward through real OpenSSH binaries and holds both processes for the length
 * of a run. The constructor does the whole setup in a fixed order: keys, then the files that refer
 * to them, then sshd, then the ssh client with one -R option per device port. It returns only when
 * each forwarded port accepts connections, and throws Failure otherwise. Keys, configuration and
 * logs live under dir_, and cipher() later reads the client's log from there.
 */
#include "bench/ssh_forward.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

namespace quorvia::bench {

namespace {

// sshd re-executes itself and therefore has to be started by an absolute path.
constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSsh = "/usr/bin/ssh";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

// Writes the private key to dir/file and the public half to dir/file.pub, which the constructor
// copies into authorized_keys and known_hosts.
void keygen(const std::string& dir, const std::string& file) {
  auto c = Child::spawn(
      {{kKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "pool-bench", "-f", dir + "/" + file},
       {},
       dir + "/keygen.log",
       false,
       {}});
  if (c->finish(std::chrono::seconds(20)) != 0) {
    throw Failure("ssh-keygen failed\n" + c->logTail());
  }
}

// The options pair with the client's command line: it logs in as root with a key, which
// prohibit-password still permits, and asks only for -R forwards, which "AllowTcpForwarding
// remote" covers. GatewayPorts no keeps the forwarded listeners on loopback. StrictModes no skips
// sshd's ownership and mode checks on the key files.
std::string sshdConfig(const std::string& dir, std::uint16_t port) {
  return "Port " + std::to_string(port) +
         "\n"
         "ListenAddress 127.0.0.1\n"
         "HostKey " +
         dir +
         "/host_key\n"
         "PidFile " +
         dir +
         "/sshd.pid\n"
         "AuthorizedKeysFile " +
         dir +
         "/authorized_keys\n"
         "PermitRootLogin prohibit-password\n"
         "PubkeyAuthentication yes\n"
         "PasswordAuthentication no\n"
         "KbdInteractiveAuthentication no\n"
         "UsePAM no\n"
         "StrictModes no\n"
         "AllowTcpForwarding remote\n"
         "GatewayPorts no\n"
         "X11Forwarding no\n"
         "AllowAgentForwarding no\n"
         "PermitTTY no\n"
         "PrintMotd no\n"
         "LogLevel ERROR\n";
}

// Waits until the port accepts connections while `owner` keeps running.
void awaitListening(Child& owner, std::uint16_t port, const char* what) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!listening(port)) {
    if (interrupted()) throw Failure("interrupted");
    // Tested on each round, so a process that dies at startup is reported at once with its log
    // instead of after the full 15 s.
    if (!owner.running()) throw Failure(std::string(what) + " ended early\n" + owner.logTail());
    if (std::chrono::steady_clock::now() > until) {
      throw Failure(std::string(what) + " is not listening after 15 s\n" + owner.logTail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

SshForward::SshForward(const std::string& dir, const std::vector<std::uint16_t>& devicePorts,
                       const Route& route)
    : dir_(dir + "/ssh") {
  for (const char* tool : {kSshd, kSsh, kKeygen}) {
    if (!std::filesystem::exists(tool)) {
      throw Failure(std::string(tool) + " is missing: run bench/install-deps.sh");
    }
  }
  std::filesystem::create_directories(dir_ + "/home");
  // Replaces the folder's mode before any private key is written into it.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  keygen(dir_, "host_key");
  keygen(dir_, "user_key");
  writeFile(dir_ + "/authorized_keys", readFile(dir_ + "/user_key.pub"));
  // The line starts with the alias that the client sets as HostKeyAlias. Strict host key checking
  // thus finds the key whichever port is dialled, the sshd's own or the one from `route`.
  writeFile(dir_ + "/known_hosts", "pool-bench-sshd " + readFile(dir_ + "/host_key.pub"));

  // Chosen before sshd starts, because both the configuration file and `route` need the number.
  const std::uint16_t sshdPort = freePort();
  writeFile(dir_ + "/sshd_config", sshdConfig(dir_, sshdPort));
  // -D keeps sshd in the foreground, so the Child stands for the daemon itself and running() can
  // tell when it ends. -e sends its log to stderr.
  sshd_ = Child::spawn({{kSshd, "-D", "-e", "-f", dir_ + "/sshd_config"},
                        {},
                        dir_ + "/sshd.log",
                        false,
                        dir_ + "/home"});
  awaitListening(*sshd_, sshdPort, "sshd");
  // Called only once sshd accepts connections, so a link built here has a live target.
  const std::uint16_t dialPort = route ? route(sshdPort) : sshdPort;

  // -v is needed by cipher(), as ssh logs the negotiated cipher only at debug level.
  // ExitOnForwardFailure turns a port that cannot be bound into an exit of ssh, which
  // awaitListening then reports. BatchMode keeps ssh from waiting at a prompt.
  std::vector<std::string> argv{kSsh, "-v",
                                "-F", "/dev/null",
                                "-N", "-T",
                                "-p", std::to_string(dialPort),
                                "-i", dir_ + "/user_key",
                                "-o", "IdentitiesOnly=yes",
                                "-o", "BatchMode=yes",
                                "-o", "HostKeyAlias=pool-bench-sshd",
                                "-o", "UserKnownHostsFile=" + dir_ + "/known_hosts",
                                "-o", "GlobalKnownHostsFile=/dev/null",
                                "-o", "StrictHostKeyChecking=yes",
                                "-o", "UpdateHostKeys=no",
                                "-o", "ExitOnForwardFailure=yes",
                                "-o", "ControlMaster=no",
                                "-o", "ControlPath=none"};
  // The kernel may hand out the same free port twice in a row.
  auto taken = [&](std::uint16_t candidate) {
    return candidate == sshdPort || candidate == dialPort ||
           std::find(forwardPorts_.begin(), forwardPorts_.end(), candidate) != forwardPorts_.end();
  };
  auto freshPort = [&] {
    std::uint16_t candidate = freePort();
    for (int tries = 0; tries < 20 && taken(candidate); ++tries) candidate = freePort();
    return candidate;
  };
  for (const auto devicePort : devicePorts) {
    forwardPorts_.push_back(freshPort());
    argv.insert(argv.end(), {"-R", "127.0.0.1:" + std::to_string(forwardPorts_.back()) +
                                       ":127.0.0.1:" + std::to_string(devicePort)});
  }
  argv.emplace_back("root@127.0.0.1");
  ssh_ = Child::spawn({argv, {}, dir_ + "/ssh.log", false, dir_ + "/home"});
  // The listeners appear only after login, so passing this loop also means that the cipher has
  // been negotiated.
  for (const auto forwarded : forwardPorts_) awaitListening(*ssh_, forwarded, "ssh -R");
}

void SshForward::checkAlive() {
  // sshd is checked first: the client ends too when its server goes, and the message should name
  // the server then.
  if (!sshd_->running()) throw Failure("sshd ended\n" + sshd_->logTail());
  if (!ssh_->running()) throw Failure("ssh -R ended\n" + ssh_->logTail());
}

std::string SshForward::cipher() const {
  const std::string log = readFile(ssh_->log());
  const std::string key = "server->client cipher: ";
  const auto at = log.find(key);
  if (at == std::string::npos) return "unknown cipher";
  // The name runs to the next blank or line end: "server->client cipher: aes256-ctr MAC: ..."
  // gives "aes256-ctr". The first match in the log counts.
  const auto from = at + key.size();
  return log.substr(from, log.find_first_of(" \n", from) - from);
}

}  // namespace quorvia::bench
