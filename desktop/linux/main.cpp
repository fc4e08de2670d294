// The Linux desktop app: one window that shows the connector's control page.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

#include "desktop/linux/shell.hpp"
#include "desktop/shell/child_command.hpp"

int main(int argc, char** argv) {
  // The self-test switch is read from the arguments as they came, before GTK takes its own.
  std::vector<std::string> args(argv, argv + argc);
  if (!gtk_init_check(&argc, &argv)) {
    if (quorvia::desktop::smokeRequested(args)) {
      std::printf("%s\n", std::string(quorvia::desktop::kFailLine).c_str());
    } else {
      std::fputs("quorvia: no display to open the window on\n", stderr);
    }
    return 1;
  }
  quorvia::desktop::Shell shell(args);
  return shell.run();
}
