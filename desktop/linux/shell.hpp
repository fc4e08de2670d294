#pragma once

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/url/url.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/linux/connector_child.hpp"
#include "desktop/shell/instance.hpp"
#include "desktop/shell/launch_line.hpp"
#include "desktop/shell/self_test.hpp"
#include "internal/base/unique_fd.hpp"

namespace quorvia::desktop {

// The Linux desktop shell: one window whose web view shows the connector's control page. It
// starts the connector, reads and checks its launch line, keeps the web view on the page's own
// loopback origin, hands activation and instance links to the default browser, and stops the
// connector when it quits. It is one GtkApplication per user session: a later launch hands its
// activation over to the running one, which brings its window to the front, and only the running
// one starts a connector. Every decision is taken by the portable rules in desktop/shell; this
// class only wires them to GTK and WebKitGTK. Everything runs on the GTK main thread.
class Shell {
 public:
  explicit Shell(std::span<const std::string> argv);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the application: the first launch of a session builds the window, starts the
  // connector and runs the main loop; a later one hands over and returns at once. The process's
  // exit status.
  int run();

 private:
  // Start-up and supervision (shell_startup.cpp).
  // How starting the connector went; the outcome is acted on once the main loop runs.
  enum class Launch { started, noConnector, noFolder, failed };

  void startup();   // once, in the launch that runs the app
  void activate();  // for that launch, and for every launch handed over to it
  void buildWindow();
  Launch launchConnector();
  void reportLaunch();
  void fail();
  void finish(bool ok);
  void quit();
  void stopChild();
  void watchLaunchLine(UniqueFd output);
  bool readLaunchBytes();  // false once the line is complete
  void checkLaunchLine(const std::string& line);

  // The web view's callbacks (shell_web_view.cpp).
  void connectWebView();
  bool decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void openURLMessage(WebKitJavascriptResult* message);
  void loadChanged(WebKitLoadEvent event);
  bool loadFailed(WebKitLoadEvent event);
  void checkPage();
  void pageChecked(GAsyncResult* result);
  void webProcessTerminated(WebKitWebProcessTerminationReason reason);
  bool filterContextMenu(WebKitContextMenu* menu);
  void stopSlowLoad();

  static void removeSource(guint& id);

  const bool smoke_;
  const Instance instance_;
  std::string program_;  // the only argument the toolkit sees
  GtkApplication* app_ = nullptr;
  std::optional<ConnectorChild> helper_;
  GtkWidget* window_ = nullptr;  // owns the web view
  WebKitWebView* web_ = nullptr;
  WebKitWebContext* context_ = nullptr;          // ephemeral: nothing the page stores survives
  WebKitUserContentManager* content_ = nullptr;  // carries the "openURL" handler
  std::optional<boost::urls::url> origin_;
  std::optional<std::filesystem::path> directory_;
  Finish finish_;
  Launch launch_ = Launch::started;
  int status_ = 0;
  bool quitting_ = false;
  bool committed_ = false;           // the page's content has begun to arrive
  bool reloadedAfterCrash_ = false;  // the page is shown again once after a web process crash
  GCancellable* pageCheck_ = nullptr;

  UniqueFd output_;  // the child's standard output, open while the child runs
  LaunchLineReader reader_;
  guint outputWatch_ = 0;
  guint watchdog_ = 0;
  guint loadTimer_ = 0;
  std::vector<guint> signalWatches_;
};

}  // namespace quorvia::desktop
