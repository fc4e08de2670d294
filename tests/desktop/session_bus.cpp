#include "tests/desktop/session_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <fstream>

#include "internal/base/unique_fd.hpp"

namespace quorvia::testing {

SessionBus::SessionBus() {
  // The session bus's rules without its service folders: nothing on this machine is started on
  // demand (the accessibility bus, dconf), so nothing outlives the test beside the daemon.
  std::ofstream(dir_ / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir="
      << dir_.path()
      << "</listen>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";

  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return;
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  ChildSetup setup;
  setup.argv = {"dbus-daemon", "--config-file=" + (dir_ / "bus.conf"), "--nofork",
                "--print-address=3"};
  setup.env = currentEnvironment();
  setup.fds = {{3, writeEnd.get()}, {STDOUT_FILENO, -1}, {STDERR_FILENO, -1}};
  setup.endWithParent = true;
  auto started = startChild(setup);
  writeEnd.reset();
  if (!started.ok()) return;
  daemon_ = ChildProcess(started.value, SIGTERM);
  // The daemon writes its address once it accepts connections.
  std::string address;
  pollfd p{readEnd.get(), POLLIN, 0};
  while (address.size() < 4096 && ::poll(&p, 1, 10000) > 0) {
    char c = 0;
    if (::read(readEnd.get(), &c, 1) != 1 || c == '\n') break;
    address.push_back(c);
  }
  address_ = address;
}

}  // namespace quorvia::testing
