// Start-up, the launch line, the end of a self-test and the stop of the connector.
#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "desktop/linux/shell.hpp"
#include "desktop/shell/child_command.hpp"
#include "desktop/shell/instance.hpp"
#include "desktop/shell/shell_urls.hpp"

namespace quorvia::desktop {
namespace {

constexpr const char* kAlertTitle = "Quorvia konnte nicht gestartet werden.";
constexpr const char* kAlertText =
    "Bitte die vollständige App verwenden. Die Clientidentität benötigt ein privates Verzeichnis.";

// The connector ships beside the app's own executable, in a build folder as in an install.
std::optional<std::filesystem::path> connectorProgram() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto program = self.parent_path() / kConnectorName;
  if (!std::filesystem::is_regular_file(program, ec)) return std::nullopt;
  return program;
}

void printLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

Shell::Shell(std::span<const std::string> argv)
    : smoke_(smokeRequested(argv)),
      instance_(instanceFor(argv)),
      program_(argv.empty() ? std::string() : argv.front()) {}

int Shell::run() {
  // Without a session bus there is no name to ask for: GApplication then runs the launch on its
  // own, as if it were the first.
  app_ = gtk_application_new(
      std::string(kApplicationId).c_str(),
      instance_ == Instance::own ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<Shell*>(self)->startup();
                   }),
                   this);
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<Shell*>(self)->activate();
                   }),
                   this);
  // The shell has read its own switches; GApplication would refuse them as unknown options, and
  // a launch that hands over passes on nothing but its activation.
  std::array<char*, 2> toolkitArgs{program_.data(), nullptr};
  // Not 0 only when the launch could not register on a bus that is there.
  int toolkitStatus = g_application_run(G_APPLICATION(app_), 1, toolkitArgs.data());
  stopChild();  // quitting, however it came about: the connector ends with the app
  return toolkitStatus != 0 ? toolkitStatus : status_;
}

void Shell::startup() {
  // The connector starts first and comes up while the toolkit and the web engine build the
  // window; its launch line is read once the main loop runs.
  launch_ = launchConnector();
  buildWindow();
  gtk_window_set_application(GTK_WINDOW(window_), app_);
  // A failed launch is acted on once the main loop runs, so that every way out can end the
  // loop, and before anything the connector may have written.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) -> gboolean {
        static_cast<Shell*>(self)->reportLaunch();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    signalWatches_.push_back(g_unix_signal_add(
        sig,
        [](gpointer self) -> gboolean {
          auto* shell = static_cast<Shell*>(self);
          shell->smoke_ ? shell->finish(false) : shell->quit();
          return G_SOURCE_CONTINUE;
        },
        this));
  }
}

void Shell::activate() {
  if (smoke_ || quitting_) return;
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void Shell::reportLaunch() {
  switch (launch_) {
    case Launch::started:
      return;
    case Launch::noFolder:
      return finish(false);
    case Launch::noConnector:
    case Launch::failed:
      return fail();
  }
}

Shell::Launch Shell::launchConnector() {
  auto program = connectorProgram();
  if (!program) return Launch::noConnector;

  if (smoke_) {
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    auto base = selfTestBase(std::getenv("XDG_RUNTIME_DIR"),
                             ec ? std::nullopt : std::optional(std::move(temp)));
    auto uuid = randomUUID();
    if (!base || !uuid.ok()) return Launch::noFolder;
    auto dir = selfTestDirectory(*base, uuid.value);
    if (createPrivateDirectory(*base, dir)) return Launch::noFolder;
    directory_ = dir;
    watchdog_ = g_timeout_add_seconds(
        static_cast<guint>(kSelfTestWatchdog.count()),
        [](gpointer self) -> gboolean {
          auto* shell = static_cast<Shell*>(self);
          shell->watchdog_ = 0;
          shell->finish(false);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  auto started = ConnectorChild::launch(*program, childArguments(::getpid(), directory_));
  if (!started.ok()) return Launch::failed;
  helper_.emplace(std::move(started.value.child));
  watchLaunchLine(std::move(started.value.output));
  return Launch::started;
}

void Shell::watchLaunchLine(UniqueFd output) {
  output_ = std::move(output);
  ::fcntl(output_.get(), F_SETFL, ::fcntl(output_.get(), F_GETFL) | O_NONBLOCK);
  outputWatch_ = g_unix_fd_add(
      output_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint, GIOCondition, gpointer self) -> gboolean {
        return static_cast<Shell*>(self)->readLaunchBytes() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      this);
}

bool Shell::readLaunchBytes() {
  // One byte per read, so that nothing after the first line is taken out of the pipe.
  while (reader_.wantsMore()) {
    char byte = 0;
    ssize_t n = ::read(output_.get(), &byte, 1);
    if (n == 1) {
      reader_.add(byte);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return true;
    } else {
      break;  // end of output, or a read error: the line is what has come so far
    }
  }
  outputWatch_ = 0;
  // The pipe stays open while the child runs: what it writes later stays unread in it.
  checkLaunchLine(reader_.line());
  return false;
}

void Shell::checkLaunchLine(const std::string& line) {
  auto url = desktop::checkLaunchLine(line);
  if (!url) return fail();
  origin_ = *url;  // before the load: the navigation policy allows the page only from now on
  webkit_web_view_load_uri(web_, origin_->c_str());
  loadTimer_ = g_timeout_add_seconds(
      static_cast<guint>(kPageLoadTimeout.count()),
      [](gpointer self) -> gboolean {
        auto* shell = static_cast<Shell*>(self);
        shell->loadTimer_ = 0;
        shell->stopSlowLoad();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Shell::fail() {
  if (smoke_) return finish(false);
  GtkWidget* alert = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL,
                                            GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", kAlertTitle);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", kAlertText);
  gtk_window_set_title(GTK_WINDOW(alert), "Quorvia");
  gtk_dialog_run(GTK_DIALOG(alert));
  gtk_widget_destroy(alert);
  quit();
}

void Shell::finish(bool ok) {
  auto verdict = finish_.begin(ok);
  if (!verdict) return;
  stopChild();
  if (directory_) {
    std::error_code ignored;  // a folder that cannot be removed does not change the verdict
    std::filesystem::remove_all(*directory_, ignored);
  }
  printLine(verdict->line);
  status_ = verdict->status;
  quit();
}

void Shell::quit() {
  if (quitting_) return;
  quitting_ = true;
  g_application_quit(G_APPLICATION(app_));
}

void Shell::stopChild() {
  removeSource(outputWatch_);
  if (helper_) helper_->stop();
  output_.reset();
}

void Shell::removeSource(guint& id) {
  if (id != 0) g_source_remove(id);
  id = 0;
}

Shell::~Shell() {
  removeSource(watchdog_);
  removeSource(loadTimer_);
  for (guint& id : signalWatches_) removeSource(id);
  stopChild();
  if (pageCheck_) g_cancellable_cancel(pageCheck_);
  if (web_) g_signal_handlers_disconnect_by_data(web_, this);
  if (content_) g_signal_handlers_disconnect_by_data(content_, this);
  if (context_) g_signal_handlers_disconnect_by_data(context_, this);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  if (pageCheck_) g_object_unref(pageCheck_);
  if (content_) g_object_unref(content_);
  if (context_) g_object_unref(context_);
  if (app_) {
    g_signal_handlers_disconnect_by_data(app_, this);
    g_object_unref(app_);
  }
}

}  // namespace quorvia::desktop
