/*
 * Tests the close list, the channel refuser and the page data against fake connections, without a
 * network. FakeConn::Finish plays the end of a connection: it runs the close callback and then
 * cancels the context, so both hooks of the close list are exercised. The refuser test overrides
 * AcceptChannel to feed failures from the refuser's own task.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/common/session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/common/http/http.h"
#include "core/common/util/handover/handover.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/testdata/fake_conn.h"

namespace tolvan::remotecontrol::common {
namespace {

using testdata::FakeConn;

TEST(CloseListTest, RunsInOrderOnceAndLateActionsAtOnce) {
  auto conn = std::make_shared<FakeConn>();
  std::vector<std::string> ran;
  AddCloseAction(conn, [&](const rpc::ConnPtr&, std::exception_ptr err) {
    ran.push_back(err ? "first with error" : "first");
  });
  AddCloseAction(conn, [&](const rpc::ConnPtr&, std::exception_ptr) {
    ran.push_back("second throws");
    throw Error("boom");
  });
  AddCloseAction(conn, [&](const rpc::ConnPtr&, std::exception_ptr) { ran.push_back("third"); });
  EXPECT_TRUE(ran.empty());
  // Finish fires both the callback and the context's end; the exact list below shows that the
  // second one repeats nothing.
  conn->Finish(std::make_exception_ptr(Error("gone")));
  EXPECT_EQ(ran, (std::vector<std::string>{"first with error", "second throws", "third"}));
  AddCloseAction(conn, [&](const rpc::ConnPtr&, std::exception_ptr) { ran.push_back("late"); });
  EXPECT_EQ(ran.back(), "late");
  EXPECT_EQ(ran.size(), 4u);

  // A connection that ended before its first action was added.
  auto ended = std::make_shared<FakeConn>();
  // FakeConn ignores OnClose once closed, so only the cancelled context can run the action added
  // below.
  ended->Finish(nullptr);
  bool late = false;
  AddCloseAction(ended, [&](const rpc::ConnPtr&, std::exception_ptr) { late = true; });
  EXPECT_TRUE(late);
}

// Hands the refuser openings that do not decode, then ends.
class BadOpeningsConn : public FakeConn {
 public:
  static constexpr int kBad = 200;  // more than the connection's accept queue holds
  rpc::AcceptedChannel AcceptChannel() override {
    std::lock_guard lock(mu);
    // Calls 1 to 200 throw a decode error; call 201 wakes the test and reports the connection
    // closed, which lets the refuser end.
    if (++calls <= kBad) throw Error("bad packet: short nested packet");
    cv.notify_all();
    throw rpc::ConnClosedError();
  }
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
};

TEST(ChannelRefuserTest, KeepsTakingOpeningsAfterOnesThatDoNotDecode) {
  auto conn = std::make_shared<BadOpeningsConn>();
  StartChannelRefuser(conn);
  std::unique_lock lock(conn->mu);
  // The predicate is checked before waiting, so a notification sent before this point is not
  // missed. The wait releases the mutex that AcceptChannel needs.
  EXPECT_TRUE(conn->cv.wait_for(lock, std::chrono::seconds(30), [&] { return conn->calls > BadOpeningsConn::kBad; }))
      << "the refuser stopped after " << conn->calls << " openings";
}

// The records stay in the process-wide registry after this test, so another test in the same
// process that reuses these page ids would find them.
TEST(PageDataTest, OnePerPageIdForTheLifeOfTheProcess) {
  http::Request none;
  auto c0 = std::make_shared<FakeConn>();
  try {
    InjectPageData(c0, none);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no valid page id");
  }
  EXPECT_EQ(GetPageData(c0), nullptr);

  http::Request a;
  a.header.Set("Tolvan-Page-Id", "page-a");
  http::Request a2;
  // The same page id, this time in the query instead of the header, must lead to the same record.
  a2.rawQuery = "tolvanPageId=page-a";
  http::Request b;
  b.header.Set("Tolvan-Page-Id", "page-b");
  auto c1 = std::make_shared<FakeConn>(), c2 = std::make_shared<FakeConn>(), c3 = std::make_shared<FakeConn>();
  InjectPageData(c1, a);
  InjectPageData(c2, a2);
  InjectPageData(c3, b);
  ASSERT_NE(GetPageData(c1), nullptr);
  EXPECT_EQ(GetPageData(c1), GetPageData(c2));
  EXPECT_NE(GetPageData(c1)->FileQueue, GetPageData(c3)->FileQueue);
  EXPECT_EQ(GetPageData(c1)->FileQueue->MaxProcessing, 6);
  auto kept = GetPageData(c1);
  // Ending both of the page's connections must not remove its record, which is bound to the
  // background context.
  c1->Finish(nullptr);
  c2->Finish(nullptr);
  EXPECT_EQ(GetPageDataByReq(a), kept);
  http::Request unknown;
  unknown.header.Set("Tolvan-Page-Id", "page-z");
  EXPECT_EQ(GetPageDataByReq(unknown), nullptr);
  EXPECT_EQ(GetPageDataByReq(none), nullptr);
}

}  // namespace
}  // namespace tolvan::remotecontrol::common
