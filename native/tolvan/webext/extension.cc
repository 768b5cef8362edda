// The web process extension: gives the bridge to the frames whose document
// is of an app origin (and to the shell's own data: error page), answers the natives that
// need no shell, carries the others to the shell as user messages, and runs
// the shell's answers as scripts in the frame they are meant for.
#include <webkit2/webkit-web-extension.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "native/tolvan/gvariant/gvariant_value.h"
#include "native/tolvan/shell/desktop.h"
#include "native/tolvan/shell/paths.h"
#include "native/tolvan/webext/bridge_protocol.h"
#include "native/tolvan/webext/bridge_script.h"

namespace tolvan::webext {
namespace {

std::set<std::string> appOrigins;
std::set<std::string> allowedHosts;  // "host:port" of the app origins
PageFacts facts;
WebKitScriptWorld* world = nullptr;
WebKitScriptWorld* isolatedWorld = nullptr;  // what a page's scripts cannot reach or change
std::map<guint64, GWeakRef*> frames;     // frames that have the bridge, by id
std::map<guint64, guint64> mainFrameOf;  // page id to the id of its main frame, once it had the bridge

// Which bridge a frame gets: the full one in an app frame, the error page's
// few natives in a main frame showing a data: page, none elsewhere.
enum class Access { None, Full, ErrorPage };

// The security origin of the frame's document as the engine serialises it:
// "null" for an opaque one (a sandboxed frame, by its attribute or its
// Content-Security-Policy, or a data: document), whatever its address says.
// Read in a world of its own, so the page cannot stand in another value.
std::string SecurityOriginOf(WebKitFrame* frame) {
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, isolatedWorld);
  if (!ctx) return "";
  JSCValue* v = jsc_context_evaluate(ctx, "self.origin", -1);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  jsc_context_clear_exception(ctx);
  g_object_unref(ctx);
  return out;
}

Access AccessOf(WebKitFrame* frame) {
  if (appOrigins.count(SecurityOriginOf(frame))) return Access::Full;
  const char* uri = webkit_frame_get_uri(frame);
  if (webkit_frame_is_main_frame(frame) && uri && g_str_has_prefix(uri, "data:")) return Access::ErrorPage;
  return Access::None;
}

struct NativeBinding {
  std::string name;
  WebKitWebPage* page;  // outlives its frames' script values
  guint64 frameId;
  bool isMain;
  Access access;
};

JsArg ReadArg(JSCValue* v) {
  JsArg a;
  a.isString = jsc_value_is_string(v);
  a.isNumber = jsc_value_is_number(v);
  a.b = jsc_value_to_boolean(v);
  a.i = jsc_value_to_int32(v);
  a.d = jsc_value_to_double(v);
  if (!jsc_value_is_undefined(v) || a.isString) {
    char* s = jsc_value_to_string(v);
    a.s = s ? s : "";
    g_free(s);
  }
  if (jsc_value_is_undefined(v) || jsc_value_is_null(v)) a.s.clear();
  return a;
}

JSCValue* ToJs(JSCContext* ctx, const browser::Value& v) {
  if (auto* b = std::get_if<bool>(&v.v)) return jsc_value_new_boolean(ctx, *b);
  if (auto* i = std::get_if<int>(&v.v)) return jsc_value_new_number(ctx, *i);
  if (auto* d = std::get_if<double>(&v.v)) return jsc_value_new_number(ctx, *d);
  if (auto* s = std::get_if<std::string>(&v.v)) return jsc_value_new_string(ctx, s->c_str());
  return jsc_value_new_undefined(ctx);
}

JSCValue* OnNative(GPtrArray* args, gpointer data) {
  auto* bind = static_cast<NativeBinding*>(data);
  JSCContext* ctx = jsc_context_get_current();
  if (bind->access == Access::ErrorPage && !AllowedOnErrorPage(bind->name)) return jsc_value_new_undefined(ctx);
  WebKitFrame* frame = nullptr;
  if (auto it = frames.find(bind->frameId); it != frames.end()) {
    frame = static_cast<WebKitFrame*>(g_weak_ref_get(it->second));
  }
  // The frame's access as it is now, not as it was when the bridge was made.
  if (!frame || AccessOf(frame) != bind->access) {
    if (frame) g_object_unref(frame);
    return jsc_value_new_undefined(ctx);
  }
  std::vector<JsArg> in;
  for (guint i = 0; args && i < args->len; i++) in.push_back(ReadArg(static_cast<JSCValue*>(g_ptr_array_index(args, i))));
  NativeResult r = CallNative(bind->name, in, facts);
  if (r.message) {
    const char* uri = webkit_frame_get_uri(frame);
    GVariant* params = g_variant_new("(@avtsb)", browser::ToVariant(browser::Value(r.message->args)),
                                     bind->frameId, uri ? uri : "", bind->isMain);
    webkit_web_page_send_message_to_view(bind->page, webkit_user_message_new(r.message->name.c_str(), params),
                                         nullptr, nullptr, nullptr);
  }
  g_object_unref(frame);
  return r.value ? ToJs(ctx, *r.value) : jsc_value_new_undefined(ctx);
}

// What the page's "tolvan" answers: the frame's bridge while the frame's
// document may have it. A sandbox that comes with the document's
// Content-Security-Policy makes its origin opaque only after the window
// object was made, so the access is read when the page asks, not before.
struct BridgeSlot {
  GWeakRef frame;
  JSCValue* bridge = nullptr;
};

JSCValue* OnBridgeGet(gpointer data) {
  auto* slot = static_cast<BridgeSlot*>(data);
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&slot->frame));
  bool allowed = frame && slot->bridge && AccessOf(frame) != Access::None;
  if (frame) g_object_unref(frame);
  return allowed ? JSC_VALUE(g_object_ref(slot->bridge)) : jsc_value_new_undefined(jsc_context_get_current());
}

struct FrameLoadWatch {
  WebKitWebPage* page;  // outlives its frames' script values
  GWeakRef frame;
  guint64 frameId;
};

void OnFrameLoad(JSCValue* event, gpointer data) {
  auto* watch = static_cast<FrameLoadWatch*>(data);
  // Only the engine's own load event counts, not one the page dispatches.
  JSCValue* trusted = jsc_value_is_object(event) ? jsc_value_object_get_property(event, "isTrusted") : nullptr;
  bool real = trusted && jsc_value_to_boolean(trusted);
  if (trusted) g_object_unref(trusted);
  if (!real) return;
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&watch->frame));
  const char* uri = frame ? webkit_frame_get_uri(frame) : nullptr;
  GVariant* params = g_variant_new("(@avtsb)", browser::ToVariant(browser::Value(browser::ListValue{})),
                                   watch->frameId, uri ? uri : "", FALSE);
  webkit_web_page_send_message_to_view(watch->page, webkit_user_message_new(browser::kFrameLoadedMessage, params),
                                       nullptr, nullptr, nullptr);
  if (frame) g_object_unref(frame);
}

// The shell hears when each sub-frame has loaded, whatever its origin.
void WatchFrameLoad(JSCContext* ctx, WebKitWebPage* page, WebKitFrame* frame) {
  auto* watch = new FrameLoadWatch{page, {}, webkit_frame_get_id(frame)};
  g_weak_ref_init(&watch->frame, frame);
  JSCValue* fn = jsc_value_new_function(
      ctx, nullptr, G_CALLBACK(OnFrameLoad), watch,
      [](gpointer p) {
        auto* w = static_cast<FrameLoadWatch*>(p);
        g_weak_ref_clear(&w->frame);
        delete w;
      },
      G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  JSCValue* window = jsc_context_get_global_object(ctx);
  JSCValue* r = jsc_value_object_invoke_method(window, "addEventListener", G_TYPE_STRING, "load", JSC_TYPE_VALUE, fn,
                                               G_TYPE_NONE);
  if (r) g_object_unref(r);
  jsc_context_clear_exception(ctx);
  g_object_unref(window);
  g_object_unref(fn);
}

void OnWindowObjectCleared(WebKitScriptWorld* w, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) {
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, w);
    WatchFrameLoad(ctx, page, frame);
    g_object_unref(ctx);
  }
  Access access = AccessOf(frame);
  if (access == Access::None) return;
  guint64 id = webkit_frame_get_id(frame);
  if (webkit_frame_is_main_frame(frame)) mainFrameOf[webkit_web_page_get_id(page)] = id;
  if (!frames.count(id)) {
    auto* ref = new GWeakRef;
    g_weak_ref_init(ref, frame);
    frames[id] = ref;
  }
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, w);
  JSCValue* natives = jsc_value_new_object(ctx, nullptr, nullptr);
  for (const char* name : kNativeNames) {
    auto* bind = new NativeBinding{name, page, id, bool(webkit_frame_is_main_frame(frame)), access};
    JSCValue* fn = jsc_value_new_function_variadic(
        ctx, name, G_CALLBACK(OnNative), bind, [](gpointer p) { delete static_cast<NativeBinding*>(p); },
        JSC_TYPE_VALUE);
    jsc_value_object_set_property(natives, name, fn);
    g_object_unref(fn);
  }
  auto* slot = new BridgeSlot;
  g_weak_ref_init(&slot->frame, frame);
  JSCValue* install = jsc_context_evaluate(ctx, kBridgeScript, -1);
  if (jsc_value_is_function(install)) {
    JSCValue* r = jsc_value_function_call(install, JSC_TYPE_VALUE, natives, G_TYPE_NONE);
    if (r && jsc_value_is_object(r)) {
      slot->bridge = r;
    } else if (r) {
      g_object_unref(r);
    }
  }
  jsc_context_clear_exception(ctx);
  JSCValue* getter = jsc_value_new_function(
      ctx, "tolvan", G_CALLBACK(OnBridgeGet), slot,
      [](gpointer p) {
        auto* slot = static_cast<BridgeSlot*>(p);
        g_weak_ref_clear(&slot->frame);
        if (slot->bridge) g_object_unref(slot->bridge);
        delete slot;
      },
      JSC_TYPE_VALUE, 0);
  // Before any script of the page: a property the page can neither change nor define again.
  JSCValue* define = jsc_context_evaluate(
      ctx, "(function (get) { Object.defineProperty(self, 'tolvan', {get: get, enumerable: true}); })", -1);
  if (jsc_value_is_function(define)) {
    JSCValue* r = jsc_value_function_call(define, JSC_TYPE_VALUE, getter, G_TYPE_NONE);
    if (r) g_object_unref(r);
  }
  jsc_context_clear_exception(ctx);
  g_object_unref(define);
  g_object_unref(getter);
  g_object_unref(install);
  g_object_unref(natives);
  g_object_unref(ctx);
}

gboolean OnShellMessage(WebKitWebPage* page, WebKitUserMessage* m, gpointer) {
  GVariant* params = webkit_user_message_get_parameters(m);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(avt)"))) return TRUE;
  GVariant* args = g_variant_get_child_value(params, 0);
  guint64 id = 0;
  g_variant_get_child(params, 1, "t", &id);
  browser::ProcessMessage msg{webkit_user_message_get_name(m), browser::FromVariant(args).GetList()};
  g_variant_unref(args);
  WebKitFrame* frame = nullptr;
  if (id == 0) {
    auto m = mainFrameOf.find(webkit_web_page_get_id(page));
    id = m == mainFrameOf.end() ? 0 : m->second;
  }
  if (auto it = frames.find(id); it != frames.end()) {
    frame = static_cast<WebKitFrame*>(g_weak_ref_get(it->second));
  }
  // Only into a frame that has the bridge now: a frame that has since gone to
  // another origin keeps its id but gets nothing.
  std::string script = msg.name == browser::kRunScriptMessage ? msg.args.empty() ? "" : msg.args[0].GetString()
                                                              : ReplyScript(msg);
  if (frame && !script.empty() && AccessOf(frame) != Access::None) {
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* r = jsc_context_evaluate(ctx, script.c_str(), gssize(script.size()));
    jsc_context_clear_exception(ctx);
    if (r) g_object_unref(r);
    g_object_unref(ctx);
  }
  if (frame) g_object_unref(frame);
  return TRUE;
}

// Every request of the page's frames (documents of sub-frames, scripts,
// images, fetches): only the app's hosts and page-local addresses load.
gboolean OnSendRequest(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  std::string url = uri ? uri : "";
  return tolvan::shell::IsChromeInternalUrl(url) || !tolvan::shell::IsAllowedUrl(url, allowedHosts);  // TRUE cancels
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(OnShellMessage), nullptr);
  g_signal_connect(page, "send-request", G_CALLBACK(OnSendRequest), nullptr);
}

}  // namespace
}  // namespace tolvan::webext

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                const GVariant* data) {
  using namespace tolvan::webext;
  GVariant* d = const_cast<GVariant*>(data);
  if (d && g_variant_is_of_type(d, G_VARIANT_TYPE("(ass)"))) {
    GVariantIter* it = nullptr;
    const char* launch = nullptr;
    g_variant_get(d, "(as&s)", &it, &launch);
    const char* origin;
    while (g_variant_iter_next(it, "&s", &origin)) {
      appOrigins.insert(origin);
      std::string o = origin;
      if (size_t sep = o.find("://"); sep != std::string::npos) allowedHosts.insert(o.substr(sep + 3));
    }
    g_variant_iter_free(it);
    facts.launchArgs = launch ? launch : "";
  }
  facts.version = [] { return tolvan::shell::ExpectedBackendVersion(); };
  world = webkit_script_world_get_default();
  isolatedWorld = webkit_script_world_new();
  g_signal_connect(world, "window-object-cleared", G_CALLBACK(OnWindowObjectCleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
}
