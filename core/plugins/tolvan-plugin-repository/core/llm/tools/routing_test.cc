// The routers, the frontend managers and the page-defined tools against a
// recording connection: what is sent where, time-outs, and the ends of a wait.
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/routing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/plugins/tolvan-plugin-repository/core/llm/tools/remote_tool.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/testdata/recording_conn.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/tool_context.h"

namespace tolvan::repository::tools {
namespace {

using json = nlohmann::json;
using testdata::RecordingConn;
using testdata::WaitSent;

// Runs f and returns the text of what it throws, so success and failure can be compared in one
// EXPECT_EQ. A normal return gives "(no error)". The test threads depend on the catch, because an
// exception leaving a std::thread would end the process.
template <class F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// WithTargetRef normalises blanks, so On("", "") is the local target.
Context On(const std::string& id, const std::string& type, const std::string& container = "") {
  return WithTargetRef(Context(), id, type, container);
}

// A local manager that records what reaches it.
class StubLocal : public CommandManager, public CommandApprovalRequester, public CommandApprovalResolver {
 public:
  // Entries are kept in arrival order and without a lock: the test thread both makes the local
  // calls and reads them.
  std::vector<std::string> calls;
  // Makes Execute throw after the call has been recorded.
  bool failExecute = false;
  BashResult Execute(const Context&, const CommandRequest& req) override {
    calls.push_back("execute");
    if (failExecute) throw Error("boom");
    BashResult r;
    // A background run gets the fixed id L1 and reports Running, a foreground run gets no id; the
    // shell test needs an id for the router to remember.
    r.ShellID = req.RunInBackground ? "L1" : "";
    r.Running = req.RunInBackground;
    return r;
  }
  KillShellResult Kill(const Context&, const std::string& id) override {
    calls.push_back("kill " + id);
    KillShellResult r;
    r.ShellID = id;
    // The shell test leans on this answer: after it the router is expected to forget L1.
    r.Killed = true;
    return r;
  }
  BashOutputResult Output(const Context&, const std::string& id, const std::string&) override {
    calls.push_back("output " + id);
    return {};
  }
  WaitShellResult Wait(const Context&, const std::string& id) override {
    calls.push_back("wait " + id);
    return {};
  }
  void WaitForApproval(const Context& ctx, CommandRequest&) override {
    // Records the target found in the context, which shows that the remote target survives
    // although the call lands here.
    calls.push_back("approval " + targetKey(GetTargetRef(ctx)));
  }
  void ResolveApproval(const std::string& id, const ApprovalDecision& d, const std::string& reason) override {
    // Written exactly as received, so any trimming seen in a test was done by the router.
    calls.push_back("resolve " + id + " " + d + " " + reason);
  }
};

// Both routers must refuse a target with the same words, in an operation as well as in
// ValidateTarget, so that validating first predicts what the operation would say.
TEST(RoutingTest, TargetsWithoutAWayThereFail) {
  auto cmds = std::make_shared<RoutingCommandManager>(std::make_shared<StubLocal>(), nullptr);
  // The local file manager can be null because none of the cases has the local type.
  auto files = std::make_shared<RoutingFileManager>(nullptr, nullptr);
  struct Case {
    Context ctx;
    std::string want;
  } cases[] = {
      {On("A", "docker"), "unsupported runtime target type: docker"},
      {On("A", "ssh"), "ssh runtime target requires frontend rpc connection"},
      {On("A", "container", "web"), "container runtime target requires frontend rpc connection"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { cmds->Execute(c.ctx, CommandRequest{}); }), c.want);
    EXPECT_EQ(ErrorOf([&] { cmds->ValidateTarget(c.ctx); }), c.want);
    EXPECT_EQ(ErrorOf([&] { files->ReadFile(c.ctx, "/x"); }), c.want);
    EXPECT_EQ(ErrorOf([&] { files->ValidateTarget(c.ctx); }), c.want);
  }
  // Frontend managers without a connection, the validation included.
  FrontendFileManager f(nullptr, {"A", "ssh", ""});
  FrontendCommandManager c(nullptr, {"A", "ssh", ""});
  // The context carries no target here; the manager's own comes from its constructor.
  EXPECT_EQ(ErrorOf([&] { f.ValidateTarget(Context()); }), "frontend rpc connection is unavailable");
  EXPECT_EQ(ErrorOf([&] { f.Stat(Context(), "/x"); }), "frontend rpc connection is unavailable");
  EXPECT_EQ(ErrorOf([&] { c.Wait(Context(), "S"); }), "frontend rpc connection is unavailable");
}

// Follows one shell id through start, kill and reuse, and then checks that approvals go to the
// local manager. The steps build on each other: the later Output goes to A because the kill before
// it cleared L1.
TEST(RoutingTest, ShellsKeepTheTargetTheyStartedOn) {
  auto local = std::make_shared<StubLocal>();
  auto conn = std::make_shared<RecordingConn>();
  RoutingCommandManager m(local, conn);
  // The local target validates without a request.
  m.ValidateTarget(On("", ""));
  EXPECT_EQ(conn->Count(), 0u);
  // A local background shell: a kill from a call on A still goes to the local manager.
  CommandRequest bg;
  bg.RunInBackground = true;
  // The reply has an id and Running set, which is what makes the router remember L1 as a local
  // shell.
  EXPECT_EQ(m.Execute(On("", ""), bg).ShellID, "L1");
  EXPECT_TRUE(m.Kill(On("A", "ssh"), " L1 ").Killed);
  // Of the two spaces after "kill", one is the stub's and one belongs to the id. The router still
  // found the shell, so it looks ids up trimmed but passes them on as given.
  EXPECT_EQ(local->calls.back(), "kill  L1 ");  // the id reaches the manager unchanged
  EXPECT_EQ(conn->Count(), 0u);
  // The kill said it no longer runs: the next call goes by its own target.
  std::thread t([&] { EXPECT_EQ(ErrorOf([&] { m.Output(On("A", "ssh"), "L1", ""); }), "(no error)"); });
  // Output blocks until it is answered, hence the thread; Answer(0) needs the request to be
  // recorded first.
  ASSERT_TRUE(WaitSent(*conn, 1));
  EXPECT_EQ(conn->At(0).method, "runtimeCommandOutput");
  conn->Answer(0, R"({"ok":true,"result":{"shell_id":"L1","running":false}})");
  t.join();
  // A failed Execute leaves nothing.
  local->failExecute = true;
  // The local manager's error comes through with its text unchanged.
  EXPECT_EQ(ErrorOf([&] { m.Execute(On("", ""), bg); }), "boom");
  // Approvals are always the local manager's, the remote target recorded.
  CommandRequest req;
  m.WaitForApproval(On("B", "container", "web"), req);
  // The key reads type, id, container.
  EXPECT_EQ(local->calls.back(), "approval container:B:web");
  // A blank id is refused with an error before the decision is passed on.
  EXPECT_EQ(ErrorOf([&] { m.ResolveApproval("  ", kDecisionApprove, ""); }), "approval id is required");
  m.ResolveApproval(" x ", kDecisionReject, " no ");
  // The stub got "x" and "no" from " x " and " no ", so here, unlike in Kill, the router hands
  // over the trimmed values.
  EXPECT_EQ(local->calls.back(), "resolve x reject no");
  // StubLocal does not implement PendingApprovalCounter; the router then reports 0 instead of
  // failing.
  EXPECT_EQ(m.PendingApprovalCount(), 0);
}

TEST(FrontendRuntimeTest, TimeOutsInSecondsAndTheEndsOfAWait) {
  auto conn = std::make_shared<RecordingConn>();
  // 1500 ms is not a whole number of seconds, so the check below shows the rounding: 1.5 becomes
  // 2, where cutting off would give 1.
  FrontendCommandManager m(conn, {"A", "ssh", ""}, 1500);
  std::thread v([&] { EXPECT_EQ(ErrorOf([&] { m.ValidateTarget(Context()); }), "(no error)"); });
  ASSERT_TRUE(WaitSent(*conn, 1));
  EXPECT_EQ(conn->At(0).timeoutSeconds, 2);  // rounded up
  // The first 33 bytes are compared as raw text because parsing would lose the key order that is
  // being checked.
  EXPECT_EQ(conn->At(0).payload.substr(0, 33), R"({"assetId":"A","targetType":"ssh")");  // the head first
  conn->Answer(0, R"({"OK":true})");  // keys in any case
  v.join();
  // A page that answers with the wrong shape for a command result.
  std::string err;
  std::thread k([&] { err = ErrorOf([&] { m.Kill(Context(), "S"); }); });
  // Requests are counted over the connection's whole life: the validation was number 0, so the
  // kill is number 1.
  ASSERT_TRUE(WaitSent(*conn, 2));
  EXPECT_EQ(conn->At(1).method, "runtimeCommandKill");
  conn->Answer(1, R"({"ok":true,"result":"killed"})");
  k.join();
  // Although ok is true, a result of the wrong JSON type is an error that names the method, the
  // type found and the field.
  EXPECT_EQ(err, "failed to parse runtimeCommandKill response: json: cannot unmarshal string into field result of type object");
}

// The manager has its default time-out, yet Wait sends 0, so a long-running shell is not cut off
// and the context is what ends the wait.
TEST(FrontendRuntimeTest, WaitHasNoTimeOutAndEndsWithTheCall) {
  auto conn = std::make_shared<RecordingConn>();
  FrontendCommandManager m(conn, {"A", "ssh", ""});
  auto [ctx, cancel] = WithCancel(Context());
  std::string err;
  // ctx is a structured binding, which a lambda cannot capture directly before C++20; the
  // init-capture makes a copy of it.
  std::thread t([&, c = ctx] { err = ErrorOf([&] { m.Wait(c, " S "); }); });
  ASSERT_TRUE(WaitSent(*conn, 1));
  EXPECT_EQ(conn->At(0).timeoutSeconds, 0);
  // Sent as "S" from " S ": the frontend manager trims the id.
  EXPECT_EQ(json::parse(conn->At(0).payload)["shellId"], "S");
  // Cancelling after WaitSent means the wait has really begun, not that the call was refused at
  // its start.
  cancel();
  t.join();
  EXPECT_EQ(err, "context canceled");
  conn->Answer(0, R"({"ok":true})");  // a late reply changes nothing
}

TEST(FrontendRuntimeTest, RepliesAndTheirFailures) {
  auto conn = std::make_shared<RecordingConn>();
  FrontendFileManager f(conn, {"B", "container", "web"});
  struct Case {
    std::string reply;
    // A reply without info counts as a success with a default FileInfo, hence "false 0". The error
    // field matters when ok is false; it is then trimmed, and a missing one is replaced by a fixed
    // text.
    std::string want;  // the error, or the Stat result as "exists size"
  } cases[] = {
      {R"({"ok":true})", "false 0"},
      {R"({"ok":true,"info":{"path":"/x","exists":true,"size":7,"modTime":"2026-01-02T03:04:05.5Z"}})", "true 7"},
      {R"({"ok":false})", "frontend runtime returned an empty error"},
      {R"({"ok":false,"error":"  gone \n"})", "gone"},
      {R"({"ok":true,"error":"ignored"})", "false 0"},
      {R"("text")", "failed to parse runtimeFileStat response: json: cannot unmarshal string into field request of type object"},
      {R"({"ok":true,"info":"x"})", "failed to parse runtimeFileStat response: json: cannot unmarshal string into field info of type object"},
      {R"({"ok":true,"info":{"modTime":"yesterday"}})", "failed to parse runtimeFileStat response: parsing time \"yesterday\" as RFC 3339"},
  };
  // One case sends one request, so i is also the request's index on the shared connection.
  for (size_t i = 0; i < std::size(cases); i++) {
    std::string got;
    std::thread t([&] {
      got = ErrorOf([&] {
        FileInfo fi = f.Stat(Context(), "/x");
        // A successful Stat is thrown as an Error too, so that results and failures both come out
        // of ErrorOf and fit one want string.
        throw Error(std::string(fi.Exists ? "true" : "false") + " " + std::to_string(fi.Size));
      });
    });
    ASSERT_TRUE(WaitSent(*conn, i + 1));
    conn->Answer(i, cases[i].reply);
    t.join();
    EXPECT_EQ(got, cases[i].want) << cases[i].reply;
  }
  EXPECT_EQ(json::parse(conn->At(0).payload)["containerId"], "web");
  // The RPC layer giving up is the method's time-out.
  std::string err;
  std::thread t([&] { err = ErrorOf([&] { f.ReadFile(Context(), "/x"); }); });
  ASSERT_TRUE(WaitSent(*conn, std::size(cases) + 1));
  // The eight cases used indexes 0 to 7, so this read is request 8.
  conn->Expire(std::size(cases));
  t.join();
  EXPECT_EQ(err, "runtimeFileRead timed out waiting for frontend response");
}

TEST(FrontendRuntimeTest, RFC3339Times) {
  using namespace std::chrono;
  // Dereferences the optional unchecked, so it is for valid times; the invalid ones are tested
  // below without it.
  auto at = [](std::string_view s) { return duration_cast<nanoseconds>(parseRFC3339(s)->time_since_epoch()).count(); };
  EXPECT_EQ(at("1970-01-01T00:00:01Z"), 1000000000);
  // 01:00:01.25 at +01:00 is 00:00:01.25 UTC, or 1250000000 ns.
  EXPECT_EQ(at("1970-01-01T01:00:01.25+01:00"), 1250000000);
  // A negative offset adds to the time: one minute more gives 60 s plus the 123456789 ns fraction.
  EXPECT_EQ(at("1970-01-01T00:00:00.123456789-00:01"), 60123456789);
  // In order: empty, no time, no offset, month 13, a point without digits, an offset without its
  // colon, and text after the end.
  for (const char* bad : {"", "1970-01-01", "1970-01-01T00:00:00", "1970-13-01T00:00:00Z", "1970-01-01T00:00:00.Z",
                          "1970-01-01T00:00:00+0100", "1970-01-01T00:00:00Zjunk"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

// Separates the ends that throw, a cancelled call and a closed socket, from those that return a
// failure text, a time-out and a failed send. The connection is shared, so End and FailSends come
// last.
TEST(RemoteToolTest, WaitsEndWithTheCallTheSocketOrTheTimeOut) {
  auto conn = std::make_shared<RecordingConn>();
  RemoteToolDef def{"list_assets", "Lists.", 0, ""};
  RemoteTool untimed(def, conn, 0);
  // No time-out: the call's own end ends the wait at once.
  auto [ctx, cancel] = WithCancel(Context());
  std::string err;
  std::thread t([&, c = ctx] { err = ErrorOf([&] { untimed.InvokableRun(c, "{}"); }); });
  ASSERT_TRUE(WaitSent(*conn, 1));
  EXPECT_EQ(conn->At(0).timeoutSeconds, 0);
  // The arguments travel as a JSON string, not as a nested object.
  EXPECT_EQ(conn->At(0).payload, R"({"toolName":"list_assets","arguments":"{}","options":null})");
  // Started once the request is out, so it measures the cancellation alone.
  auto t0 = Clock::now();
  cancel();
  t.join();
  EXPECT_EQ(err, "context canceled");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  // A reply after the time-out was handed over changes nothing.
  RemoteTool timed(def, conn, 1500);
  std::string out;
  std::thread t2([&] { out = timed.InvokableRun(Context(), "{}"); });
  ASSERT_TRUE(WaitSent(*conn, 2));
  EXPECT_EQ(conn->At(1).timeoutSeconds, 2);
  conn->Expire(1);
  // Request 1 has already been settled by Expire; the first outcome stands.
  conn->Answer(1, R"({"result":"late"})");
  t2.join();
  EXPECT_EQ(out.substr(0, out.find("\nNext")),
            "Tool execution failed: list_assets\nReason: tool execution timed out waiting for frontend response");
  // The socket's end while waiting is an error, not a result.
  std::thread t3([&] { err = ErrorOf([&] { untimed.InvokableRun(Context(), "{}"); }); });
  ASSERT_TRUE(WaitSent(*conn, 3));
  conn->End();
  t3.join();
  // The text equals that of a cancelled call although this context was never cancelled.
  EXPECT_EQ(err, "context canceled");
  // A send that fails is a failure text.
  conn->FailSends();
  // Needs no thread, since a failed send returns without waiting for a reply.
  std::string sent = untimed.InvokableRun(Context(), "{}");
  EXPECT_EQ(sent.substr(0, sent.find("\nNext")),
            "Tool execution failed: list_assets\nReason: failed to send tool call to frontend: conn is closed");
}

TEST(RemoteToolTest, ParameterDescriptionsBecomeASchema) {
  // No description still gives a full object schema, without a "required" list.
  EXPECT_EQ(remoteParamsSchema(""), R"({"type":"object","properties":{}})");
  // Keys match in any case. The output is sorted by name, so a precedes b; elemInfo turns into
  // items and subParams into properties, and b alone is listed as required.
  EXPECT_EQ(remoteParamsSchema(R"({"b":{"TYPE":"integer","Required":true},"a":{"type":"array","elemInfo":{"type":"object","subParams":{"x":{"type":"string"}}}}})"),
            R"({"type":"object","properties":{"a":{"type":"array","items":{"type":"object","properties":{"x":{"type":"string"}}}},"b":{"type":"integer"}},"required":["b"]})");
  // The wrong shape is caught when the definition is parsed, before a schema is built from it.
  EXPECT_EQ(ErrorOf([] { ParseRemoteToolDef(R"({"name":"x","parameters":[1]})"); }),
            "json: cannot unmarshal array into field RemoteToolDef.parameters of type map[string]*schema.ParameterInfo");
  RemoteToolDef d = ParseRemoteToolDef(R"({"Name":"n","desc":"d","timeout":1000})");
  EXPECT_EQ(d.Name, "n");
  EXPECT_EQ(d.Timeout, 1000);
}

}  // namespace
}  // namespace tolvan::repository::tools
