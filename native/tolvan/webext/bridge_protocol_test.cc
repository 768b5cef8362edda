#include "native/tolvan/webext/bridge_protocol.h"

#include <gtest/gtest.h>

namespace tolvan::webext {
namespace {

using browser::ProcessMessage;
using browser::Value;

JsArg Str(const std::string& s) {
  JsArg a;
  a.isString = true;
  a.s = s;
  return a;
}
JsArg Num(double d) {
  JsArg a;
  a.isNumber = true;
  a.d = d;
  a.i = int32_t(d);
  a.b = d != 0;
  a.s = std::to_string(d);
  return a;
}

TEST(ReplyScriptTest, ScriptsOfTheShellsMessages) {
  struct Case {
    ProcessMessage msg;
    std::string want;
  } cases[] = {
      {{"getZoomResponse", {1.5}}, "if(tolvan.zoomResolve){tolvan.zoomResolve(1.5);tolvan.zoomResolve=null}"},
      {{"getZoomResponse", {1.0 / 3}}, "if(tolvan.zoomResolve){tolvan.zoomResolve(0.333333);tolvan.zoomResolve=null}"},
      {{"getZoomResponse", {1e-7}}, "if(tolvan.zoomResolve){tolvan.zoomResolve(1e-07);tolvan.zoomResolve=null}"},
      {{"isMaximizedResponse", {true}},
       "if(tolvan.isMaximizedResolve){tolvan.isMaximizedResolve(true);tolvan.isMaximizedResolve=null}"},
      {{"isClosedResponse", {}}, "if(tolvan.isClosedResolve){tolvan.isClosedResolve(false);tolvan.isClosedResolve=null}"},
      {{"onBeforeUnload", {true}}, "tolvan.onBeforeUnload(true)"},
      {{"onDragFile", {"[]"}}, "tolvan.dragFiles = [];"},
      {{"onDragFile", {"[\"/a b\"]"}}, "tolvan.dragFiles = [\"/a b\"];"},
      {{"onDragFile", {"alert(1)"}}, "tolvan.dragFiles = [];"},
      {{"onDownloadUpdated", {browser::DictionaryValue{{"id", 3}, {"name", "中.txt"}}}},
       "tolvan.onDownloadUpdated({\"id\":3,\"name\":\"\\u4e2d.txt\"})"},
      {{"restartBackendResponse", {true, ""}},
       "if(tolvan.restartBackendResolve||tolvan.restartBackendReject){if(tolvan.restartBackendResolve){tolvan."
       "restartBackendResolve();}tolvan.restartBackendResolve=null;tolvan.restartBackendReject=null;}"},
      {{"restartBackendResponse", {false, "a \"b\" \\ </script>\u2028"}},
       "if(tolvan.restartBackendResolve||tolvan.restartBackendReject){if(tolvan.restartBackendReject){tolvan."
       "restartBackendReject(new Error(\"a \\\"b\\\" \\\\ </script>\\u2028\"));}tolvan.restartBackendResolve=null;"
       "tolvan.restartBackendReject=null;}"},
      {{"isSomethingResponse", {true}}, ""},
      {{"show", {}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplyScript(c.msg), c.want) << c.msg.name;
}

TEST(NativeCallTest, AnswersAndMessages) {
  PageFacts facts{"{\"argv\":[]}", [] { return 506; }};
  EXPECT_EQ(CallNative("version", {}, facts).value, Value(506));
  EXPECT_EQ(CallNative("arch", {}, facts).value, Value("amd64"));
  EXPECT_EQ(CallNative("os", {}, facts).value, Value("linux"));
  EXPECT_EQ(CallNative("launchArgs", {}, facts).value, Value("{\"argv\":[]}"));
  EXPECT_EQ(CallNative("getConf", {Str("k")}, facts).value, Value(""));
  EXPECT_FALSE(CallNative("setConf", {Str("k"), Str("v")}, facts).message);
  EXPECT_FALSE(CallNative("nope", {}, facts).known);

  NativeResult drag = CallNative("startNativeFileDrag", {Num(5)}, facts);
  EXPECT_EQ(drag.value, Value(false));
  EXPECT_FALSE(drag.message);
  drag = CallNative("startNativeFileDrag", {Str("[\"/a\"]")}, facts);
  EXPECT_EQ(drag.value, Value(true));
  EXPECT_EQ(drag.message->args, browser::ListValue{"[\"/a\"]"});

  struct Case {
    std::string name;
    std::vector<JsArg> args;
    browser::ListValue want;
  } cases[] = {
      {"restartBackend", {}, {"", 0, ""}},
      {"restartBackend", {Str("u"), Str("507")}, {"u", 0, ""}},
      {"restartBackend", {Str("u"), Num(507), Str("5.0.7")}, {"u", 507, "5.0.7"}},
      {"setBounds", {Num(1), Num(2.9), Num(3), Num(4)}, {1, 2, 3, 4}},
      {"setZoom", {Num(1.5)}, {1.5}},
      {"setAlwaysOnTop", {Num(1)}, {true}},
      {"loadApp", {Str("")}, {""}},
      {"selectFile", {Num(1), Str("t"), Str("/p"), Str(".txt,,.md")}, {1, "t", "/p", ".txt,,.md"}},
      {"copy", {}, {}},
      {"getZoom", {}, {}},
  };
  for (const auto& c : cases) {
    NativeResult r = CallNative(c.name, c.args, facts);
    ASSERT_TRUE(r.message) << c.name;
    EXPECT_EQ(r.message->name, c.name);
    EXPECT_EQ(r.message->args, c.want) << c.name;
    EXPECT_FALSE(r.value) << c.name;
  }
}

TEST(OriginTest, PlainAuthoritiesOnly) {
  struct Case {
    const char *url, *want;
  } cases[] = {{"http://127.0.0.1:35580/a?b", "http://127.0.0.1:35580"},
               {"HTTP://LocalHost:35580", "http://localhost:35580"},
               {"http://127.0.0.1:35580@evil.example/", ""},
               {"http://a\\b/", ""},
               {"data:text/html,x", ""},
               {"about:blank", ""},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(OriginOf(c.url), c.want) << c.url;
  EXPECT_TRUE(AllowedOnErrorPage("show"));
  EXPECT_FALSE(AllowedOnErrorPage("restartBackend"));
  EXPECT_FALSE(AllowedOnErrorPage("openBrowser"));
}

}  // namespace
}  // namespace tolvan::webext
