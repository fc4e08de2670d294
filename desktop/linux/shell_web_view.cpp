// The window, and the web view's callbacks: navigation policy, link bridge, self-test check.
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>

#include "desktop/linux/shell.hpp"
#include "desktop/shell/shell_urls.hpp"
#include "quorvia/build_settings.hpp"

namespace quorvia::desktop {
namespace {

constexpr int kWidth = 940;
constexpr int kHeight = 900;

// The editing entries of the context menu stay; every entry that would open, download or
// navigate elsewhere (open link, open in new window, download, back, reload, inspect) goes.
constexpr std::array kKeptMenuActions{
    WEBKIT_CONTEXT_MENU_ACTION_COPY,   WEBKIT_CONTEXT_MENU_ACTION_CUT,
    WEBKIT_CONTEXT_MENU_ACTION_PASTE,  WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
    WEBKIT_CONTEXT_MENU_ACTION_DELETE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
};

MessageSource pageSource(WebKitWebView* web) {
  // WebKitGTK does not say which frame posted a message. The page in the main frame is the
  // one the navigation policy let in, and every sub-frame is held to the same origin by the
  // same policy, so the main frame's address stands for the sender.
  MessageSource source{"openURL", true, {}, {}, std::nullopt};
  const char* uri = webkit_web_view_get_uri(web);
  if (uri == nullptr) return source;
  auto page = boost::urls::parse_uri(uri);
  if (!page) return source;
  source.protocol = page->scheme();
  source.host = page->encoded_host();
  source.port = explicitPort(*page);
  return source;
}

}  // namespace

void Shell::buildWindow() {
  context_ = webkit_web_context_new_ephemeral();
  content_ = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive unhandled.
  g_signal_connect(
      content_, "script-message-received::openURL",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self) {
        static_cast<Shell*>(self)->openURLMessage(message);
      }),
      this);
  webkit_user_content_manager_register_script_message_handler(content_, "openURL");
  web_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                      "user-content-manager", content_, nullptr));
  connectWebView();

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Quorvia · Tavrel");
  gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  g_signal_connect(
      window_, "destroy",
      G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<Shell*>(self)->quit(); }), this);

  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accelerators);
  GtkWidget* quitItem = gtk_menu_item_new_with_label("Quorvia beenden");
  gtk_widget_add_accelerator(quitItem, "activate", accelerators, GDK_KEY_q, GDK_CONTROL_MASK,
                             GTK_ACCEL_VISIBLE);
  g_object_unref(accelerators);  // the window holds it
  g_signal_connect(
      quitItem, "activate",
      G_CALLBACK(+[](GtkMenuItem*, gpointer self) { static_cast<Shell*>(self)->quit(); }), this);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quitItem);
  GtkWidget* appItem = gtk_menu_item_new_with_label("Quorvia");
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(appItem), menu);
  GtkWidget* bar = gtk_menu_bar_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), appItem);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(web_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
}

void Shell::connectWebView() {
  g_signal_connect(web_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                     return static_cast<Shell*>(self)->decidePolicy(decision, type);
                   }),
                   this);
  g_signal_connect(web_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     static_cast<Shell*>(self)->loadChanged(event);
                   }),
                   this);
  g_signal_connect(web_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gchar*, GError*,
                                  gpointer self) -> gboolean {
                     return static_cast<Shell*>(self)->loadFailed(event);
                   }),
                   this);
  g_signal_connect(
      web_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
        static_cast<Shell*>(self)->webProcessTerminated(reason);
      }),
      this);
  g_signal_connect(web_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer self) -> gboolean {
                     return static_cast<Shell*>(self)->filterContextMenu(menu);
                   }),
                   this);
  // Nothing is saved from the page: a download is cancelled as it starts.
  g_signal_connect(context_, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     webkit_download_cancel(download);
                   }),
                   nullptr);
}

bool Shell::decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
      std::optional<std::string_view> target;
      if (uri != nullptr && *uri != '\0') target = uri;
      if (allowNavigation(target, origin_)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return true;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // There is one window; links leave the page only through "openURL".
      webkit_policy_decision_ignore(decision);
      return true;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // What the view cannot show would become a download.
      if (!webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return true;
      }
      return false;
    default:
      return false;
  }
}

void Shell::openURLMessage(WebKitJavascriptResult* message) {
  if (!acceptMessage(pageSource(web_), origin_)) return;
  JSCValue* body = webkit_javascript_result_get_js_value(message);
  if (body == nullptr || !jsc_value_is_string(body)) return;
  gchar* text = jsc_value_to_string(body);
  std::string link(text != nullptr ? text : "");
  g_free(text);
  if (classifyLink(link, *origin_, settings::kPortalHost) == LinkKind::none) return;
  // Failures to open are dropped, like every refused link: the page gets no answer either way.
  gtk_show_uri_on_window(GTK_WINDOW(window_), link.c_str(), GDK_CURRENT_TIME, nullptr);
}

void Shell::loadChanged(WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    committed_ = true;
    removeSource(loadTimer_);
  }
  if (event == WEBKIT_LOAD_FINISHED) checkPage();
}

bool Shell::loadFailed(WebKitLoadEvent event) {
  if (event != WEBKIT_LOAD_STARTED) return false;  // after the content began: the default
  if (smoke_) finish(false);
  return true;  // before it: no error page, no retry
}

void Shell::stopSlowLoad() {
  if (!committed_) webkit_web_view_stop_loading(web_);
}

void Shell::checkPage() {
  if (!smoke_ || finish_.finished()) return;
  if (pageCheck_ == nullptr) pageCheck_ = g_cancellable_new();
  webkit_web_view_call_async_javascript_function(
      web_, kPageCheckScript.data(), static_cast<gssize>(kPageCheckScript.size()), nullptr, nullptr,
      nullptr, pageCheck_,
      +[](GObject* view, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_clear_error(&error);
        bool passed =
            value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        if (value != nullptr) g_object_unref(value);
        if (cancelled) return;  // the shell is going away
        // A script that threw or did not run fails like a false result.
        static_cast<Shell*>(self)->finish(passed);
      },
      this);
}

void Shell::webProcessTerminated(WebKitWebProcessTerminationReason reason) {
  if (smoke_) return finish(false);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !origin_ || reloadedAfterCrash_) return;
  // The page of the same origin once more, rather than an empty window; a second crash leaves
  // it empty.
  reloadedAfterCrash_ = true;
  webkit_web_view_load_uri(web_, origin_->c_str());
}

bool Shell::filterContextMenu(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> drop;
  for (GList* i = webkit_context_menu_get_items(menu); i != nullptr; i = i->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(i->data);
    auto action = webkit_context_menu_item_get_stock_action(item);
    if (std::find(kKeptMenuActions.begin(), kKeptMenuActions.end(), action) ==
        kKeptMenuActions.end()) {
      drop.push_back(item);
    }
  }
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) == 0;  // true: no menu at all
}

}  // namespace quorvia::desktop
