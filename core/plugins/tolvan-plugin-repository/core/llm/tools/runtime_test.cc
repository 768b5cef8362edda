/*
 * Checks the helpers declared in runtime.h without a real runtime: how loose target values become
 * one normal form with its keys, how a call's context gets its target, which configured targets
 * are refused, and what cards and logs may show. Each test builds its own contexts with
 * WithTargetRef and WithToolTarget, which return new contexts, so the tests share no state and may
 * run in any order. A small fake file manager that serves local targets only backs the path and
 * validation tests.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/runtime.h"

#include <gtest/gtest.h>

#include "core/plugins/tolvan-plugin-repository/core/llm/tools/tool_context.h"

namespace tolvan::repository::tools {
namespace {

TEST(TargetRefTest, NormalFormKeysAndLogText) {
  struct Case {
    TargetRef in;
    std::string key, log;
  } cases[] = {
      {{"", "", ""}, "local:local", "type=local asset_id=local"},
      {{"", "", "  c1 "}, "local:local:c1", "type=local asset_id=local container_id=c1"},
      {{" A ", "ssh", ""}, "ssh:A", "type=ssh asset_id=A"},
      {{"B", "container", "web"}, "container:B:web", "type=container asset_id=B container_id=web"},
      {{"A", "SSH", ""}, "SSH:A", "type=SSH asset_id=A"},  // type names are compared exactly
  };
  // The inputs go in raw, with blanks and empty fields, so the key and the log text must normalise
  // by themselves.
  for (auto& c : cases) {
    EXPECT_EQ(targetKey(c.in), c.key);
    EXPECT_EQ(formatTargetRef(c.in), c.log);
  }
  EXPECT_EQ(normalizeTargetRef("", "", " c1 "), (TargetRef{"local", "local", "c1"}));
  // The doubled slash folds, "." drops out and "x/.." cancels, which leaves /srv/app/y.txt behind
  // the target key.
  EXPECT_EQ(targetPathKey("A", "ssh", "", "  /srv//app/./x/../y.txt  "), "ssh:A::/srv/app/y.txt");
  // A blank path gives no key at all, not a bare "ssh:A::".
  EXPECT_EQ(targetPathKey("A", "ssh", "", "  "), "");
  EXPECT_EQ(normalizePathKey("/a/b/"), "/a/b");
}

TEST(TargetRefTest, ToolArgumentsPickTheCallsTarget) {
  // The session target is ssh:S, so the blank row can't pass by falling back to the local default.
  Context session = WithTargetRef(Context(), "S", "ssh", "");
  struct Case {
    std::string asset, container;
    TargetRef want;
  } cases[] = {
      {"  A ", " ", {"A", "ssh", ""}},
      {"A", "web", {"A", "container", "web"}},
      {" ", "  ", {"S", "ssh", ""}},  // blanks keep the context's own target
  };
  for (auto& c : cases) {
    Context ctx = WithToolTarget(session, c.asset, c.container);
    EXPECT_EQ(GetTargetRef(ctx), c.want) << c.asset << "/" << c.container;
    EXPECT_TRUE(HasRuntimeToolTarget(ctx));
  }
  // Marking a call makes a new context; the session context it came from stays unmarked.
  EXPECT_FALSE(HasRuntimeToolTarget(session));
  EXPECT_EQ(GetTargetRef(Context()), (TargetRef{"local", "local", ""}));
  try {
    // A container without an asset must fail even here, where the session has asset S: the missing
    // half is not borrowed from the context.
    WithToolTarget(session, " ", "web");
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "container_id requires asset_ref");
  }
}

TEST(TargetRefTest, ConfiguredRuntimeTargets) {
  EXPECT_EQ(ParseRuntimeTarget("", " ", ""), (TargetRef{"local", "local", ""}));
  // The type is lower-cased here, while normalizeTargetRef leaves "SSH" as it is.
  EXPECT_EQ(ParseRuntimeTarget("A", " SSH ", ""), (TargetRef{"A", "ssh", ""}));
  EXPECT_EQ(ParseRuntimeTarget("B", "container", " web "), (TargetRef{"B", "container", "web"}));
  struct Case {
    std::string asset, type, container, err;
  } bad[] = {
      {"", "ssh", "", "ssh runtime target requires assetId"},
      {"B", "container", "", "container runtime target requires containerId (container name)"},
      {"", "container", "web", "container runtime target requires assetId"},
      {"A", "telnet", "", "unsupported runtime target type: telnet"},
  };
  // ADD_FAILURE records a row that did not throw and goes on, so one wrong row doesn't hide the
  // others.
  for (auto& c : bad) {
    try {
      ParseRuntimeTarget(c.asset, c.type, c.container);
      ADD_FAILURE() << c.type << " passed";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.err);
    }
  }
}

TEST(TargetRefTest, EnrichedCardDataOnlyForRuntimeCalls) {
  Context base = WithTargetRef(Context(), "B", "container", "web");
  CardData data = {{"path", "/x"}};
  // The context has a target but no runtime mark, so the card data must stay as it was.
  enrichRuntimeTargetData(base, data);
  EXPECT_EQ(data.dump(), R"({"path":"/x"})");
  // Blank arguments keep container B:web and only add the mark.
  Context marked = WithToolTarget(base, "", "");
  enrichRuntimeTargetData(marked, data);
  EXPECT_EQ(data.dump(), R"({"path":"/x","target_type":"container","asset_id":"B","container_id":"web"})");
  CardData local = CardData::object();
  // With no container the key is left out, not written as an empty string.
  enrichRuntimeTargetData(WithToolTarget(Context(), "", ""), local);
  EXPECT_EQ(local.dump(), R"({"target_type":"local","asset_id":"local"})");
}

TEST(ApprovalDecisionTest, NormalizedOrEmpty) {
  EXPECT_EQ(NormalizeApprovalDecision(" Approve_Session "), "approve_session");
  EXPECT_EQ(NormalizeApprovalDecision("REJECT"), "reject");
  EXPECT_EQ(NormalizeApprovalDecision("cancel"), "cancel");
  // The whole word must match: "approved" is not taken for "approve".
  EXPECT_EQ(NormalizeApprovalDecision("approved"), "");
  EXPECT_EQ(NormalizeApprovalDecision(""), "");
}

TEST(SummarizeCommandTest, OnlyTheFirstWordAndLength) {
  const std::string ell = "\xe2\x80\xa6";
  struct Case {
    std::string cmd, want;
  };
  // The length counts the raw text: the curl row's 45 bytes include its two leading blanks. The
  // shown word ends at a blank or "=", so the value after PGPASSWORD= stays hidden, and a command
  // starting with "=" shows its length only. In the last row a two-byte character starts at byte
  // 40 and is dropped whole, not cut in half.
  for (const Case& c : std::vector<Case>{
           {"mysql -uroot -pS3cret", "mysql " + ell + " (21 bytes)"},
           {"  curl -H 'Authorization: Bearer x' https://h", "curl " + ell + " (45 bytes)"},
           {"export TOKEN=x", "export " + ell + " (14 bytes)"},
           {"PGPASSWORD=S3cret psql -h db", "PGPASSWORD " + ell + " (28 bytes)"},
           {"=S3cret", "(7 bytes)"},
           {" \t\n", "(3 bytes)"},
           {std::string(39, 'c') + "\xc3\xa9x", std::string(39, 'c') + " " + ell + " (42 bytes)"},
       })
    EXPECT_EQ(summarizeCommandForLog(c.cmd), c.want) << c.cmd;
}

// A manager whose relative paths resolve against /work.
class WorkDirFiles : public FileManager, public RuntimeTargetValidator {
 public:
  std::string AbsPath(const Context&, const std::string& p) override { return p[0] == '/' ? p : "/work/" + p; }
  std::vector<std::string> Glob(const Context&, const std::string&, const std::string&) override { return {}; }
  std::string Grep(const Context&, const GrepQuery&) override { return ""; }
  void MkdirAll(const Context&, const std::string&, uint32_t) override {}
  std::vector<FileEntry> ReadDir(const Context&, const std::string&) override { return {}; }
  std::string ReadFile(const Context&, const std::string&) override { return ""; }
  void RemoveFile(const Context&, const std::string&) override {}
  FileInfo Stat(const Context&, const std::string&) override { return {}; }
  std::string WorkingDir(const Context&) override { return "/work"; }
  void WriteFile(const Context&, const std::string&, const std::string&, uint32_t) override {}
  // For ssh:A this throws "target unavailable: ssh:A".
  void ValidateTarget(const Context& ctx) override {
    if (GetTargetRef(ctx).Type != "local") throw Error("target unavailable: " + targetKey(GetTargetRef(ctx)));
  }
};

TEST(ResolvePathTest, ThroughTheManagerAndCleaned) {
  auto files = std::make_shared<WorkDirFiles>();
  // AbsPath gives /work/src/../main.go; the cleaning afterwards is what removes "src/..".
  EXPECT_EQ(resolvePathWithManager(Context(), files, "src/../main.go"), "/work/main.go");
  EXPECT_EQ(resolvePathWithManager(Context(), files, "  "), "");
  EXPECT_EQ(resolvePathWithManager(Context(), nullptr, "/srv/app/../x/"), "/srv/x");
}

TEST(ValidateTargetTest, FirstOfferingManagerDecides) {
  std::shared_ptr<CommandManager> noCommands;
  ValidateRuntimeToolTarget(Context());  // no managers
  ValidateRuntimeToolTarget(Context(), noCommands);
  auto files = std::make_shared<WorkDirFiles>();
  // The null manager is skipped, and an empty context counts as local, which the fake accepts.
  ValidateRuntimeToolTarget(Context(), noCommands, files);
  Context ssh = WithTargetRef(Context(), "A", "ssh", "");
  EXPECT_THROW(ValidateRuntimeToolTarget(ssh, noCommands, files), Error);
}

}  // namespace
}  // namespace tolvan::repository::tools
