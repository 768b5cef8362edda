// The shell's error page in the engine, without the shell: error-page-runner
// ADDRESS builds the page for that reload address, loads it, clicks Reload
// and prints what the page's script did, one line each:
//   parsed URL    the engine's reading of ADDRESS (new URL(ADDRESS).href)
//   navigate URI  where Reload went (the page has no bridge, so it replaces its location)
// The navigation itself is refused, so nothing is fetched.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "native/tolvan/app/error_page.h"

namespace {

std::string address;
bool loaded = false;

void Print(const char* key, const char* value) {
  std::printf("%s %s\n", key, value ? value : "");
  std::fflush(stdout);
}

gboolean OnPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !loaded) return FALSE;
  WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  Print("navigate", webkit_uri_request_get_uri(webkit_navigation_action_get_request(a)));
  webkit_policy_decision_ignore(d);
  gtk_main_quit();
  return TRUE;
}

void OnParsed(GObject* view, GAsyncResult* result, gpointer) {
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  char* text = v && jsc_value_is_string(v) ? jsc_value_to_string(v) : nullptr;
  Print("parsed", text);
  g_free(text);
  if (v) g_object_unref(v);
  static const char kClick[] = "document.getElementById('reload-btn').click()";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), kClick, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void OnLoad(WebKitWebView* view, WebKitLoadEvent e, gpointer) {
  if (e != WEBKIT_LOAD_FINISHED || loaded) return;
  loaded = true;
  std::string parse = "new URL(" + nlohmann::json(address).dump() + ").href";
  webkit_web_view_evaluate_javascript(view, parse.c_str(), -1, nullptr, nullptr, nullptr, OnParsed, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  address = argv[1];
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 850, 550);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnPolicy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoad), nullptr);
  gtk_widget_show_all(win);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), tolvan::shell::BuildErrorPageDataUrl(address).c_str());
  gtk_main();
  return 0;
}
