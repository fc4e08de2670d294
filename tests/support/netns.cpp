/*
 * Creates named network namespaces with iproute2 and runs code in them on helper threads. Names
 * have the form qvlan-PID-NUMBER-ROLE: the process id tells the sweep and the reaper whose a
 * namespace is, and the number keeps names within one process apart. The first Netns of a process
 * sweeps leftovers and starts the reaper before it adds its own namespace.
 */
#include "tests/support/netns.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quorvia::testsupport {

namespace {

constexpr const char* kPrefix = "qvlan-";

// Runs a shell command, returning its exit status and combined output.
int shell(const std::string& command, std::string& output) {
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), p) != nullptr) output += buf.data();
  // This is the wait status, not the bare exit code: exit code 1 comes back as 256. Callers only
  // compare it with 0.
  return ::pclose(p);
}

bool processAlive(long pid) {
  // Signal 0 delivers nothing and only checks that the process exists; EPERM means it exists under
  // another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Removes namespaces (and /etc/netns folders) left behind by test processes that are gone.
void sweepStale() {
  for (const char* dir : {"/run/netns", "/etc/netns"}) {
    DIR* d = ::opendir(dir);
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind(kPrefix, 0) != 0) continue;
      // strtol stops at the next dash, so "qvlan-4242-0-a" gives 4242. A name without a number
      // gives 0 and is removed as stale.
      long pid = std::strtol(n.c_str() + std::strlen(kPrefix), nullptr, 10);
      if (pid > 0 && processAlive(pid)) continue;
      std::string out;
      if (std::string(dir) == "/run/netns") {
        shell("ip netns del '" + n + "'", out);
      } else {
        shell("rm -rf '/etc/netns/" + n + "'", out);
      }
    }
    ::closedir(d);
  }
}

// A process outside this one's process group that removes this process's namespaces once it
// has ended, however it ended (a crash or SIGKILL included).
void startReaper() {
  int fds[2];
  // Close-on-exec keeps programs started later from inheriting the write end; a copy held by one
  // of them would delay the reaper past this process's end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::string pattern = std::string(kPrefix) + std::to_string(::getpid()) + "-";
  std::string script =
      "cat >/dev/null; for n in /run/netns/" + pattern +
      "*; do [ -e \"$n\" ] && ip netns del \"${n##*/}\"; done; rm -rf /etc/netns/" + pattern + "*";
  pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (child == 0) {
    ::setsid();
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::dup2(fds[0], 0);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  // The write end stays open (close-on-exec) until this process ends.
}

void prepareOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    sweepStale();
    startReaper();
  });
}

std::atomic<int> sequence{0};

}  // namespace

std::string netnsUnavailableReason() {
  if (::geteuid() != 0) return "network namespace tests need root (CAP_SYS_ADMIN, CAP_NET_ADMIN)";
  std::string out;
  if (shell("ip -V", out) != 0) return "network namespace tests need iproute2's ip: " + out;
  return {};
}

bool ip(const std::string& args) {
  std::string out;
  int rc = shell("ip " + args, out);
  if (rc != 0) ADD_FAILURE() << "ip " << args << " failed (" << rc << "): " << out;
  return rc == 0;
}

Netns::Netns(const std::string& role)
    : name_(std::string(kPrefix) + std::to_string(::getpid()) + "-" +
            std::to_string(sequence.fetch_add(1)) + "-" + role) {
  prepareOnce();
  if (!testsupport::ip("netns add " + name_)) return;
  // setns needs an open descriptor of the namespace. On failure fd_ stays -1, which ok() and
  // enter() check.
  fd_ = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) ADD_FAILURE() << "open namespace " << name_ << ": " << std::strerror(errno);
  ip("link set lo up");
}

Netns::~Netns() {
  if (fd_ >= 0) ::close(fd_);
  std::string out;
  shell("ip netns del '" + name_ + "'", out);
  shell("rm -rf '/etc/netns/" + name_ + "'", out);
}

bool Netns::ip(const std::string& args) const {
  return testsupport::ip("-n " + name_ + " " + args);
}

std::string Netns::enter() const {
  if (fd_ < 0) return "namespace " + name_ + " was not created";
  // A private mount table for this thread, so that /sys shows this namespace's interfaces.
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // As a slave, this mount table passes none of its changes back, so replacing /sys below stays
  // invisible to the rest of the system.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    return std::string("mount --make-rslave /: ") + std::strerror(errno);
  }
  // This must come before the sysfs mount, because a new sysfs shows the interfaces of the network
  // namespace its mounting thread is in.
  if (::setns(fd_, CLONE_NEWNET) != 0) return std::string("setns: ") + std::strerror(errno);
  ::umount2("/sys", MNT_DETACH);
  if (::mount(name_.c_str(), "/sys", "sysfs", 0, nullptr) != 0) {
    return std::string("mount sysfs: ") + std::strerror(errno);
  }
  return {};
}

int Netns::socket(int domain, int type) const {
  // Threads share one descriptor table, so the socket remains usable by the caller after the
  // helper thread has ended.
  return run([&] { return ::socket(domain, type | SOCK_CLOEXEC, 0); });
}

}  // namespace quorvia::testsupport
