// The WebDAV backend against Apache's mod_dav on loopback.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/plugins/tolvan-plugin-repository/core/repository/test_support.h"

#include <nlohmann/json.hpp>

#include "core/common/http/http.h"
#include "core/common/net/conn.h"
#include "core/common/testpeer/apache.h"
#include "core/common/testpeer/stall_relay.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/git.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/remote.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/webdav.h"
#include "core/plugins/tolvan-plugin-repository/core/sync/seal.h"
#include "core/plugins/tolvan-plugin-repository/core/sync/sync.h"

namespace tolvan::repository::repository {
namespace {

using test_support::ErrorOf;
using test_support::Slurp;

namespace fs = std::filesystem;



// The tests share one Apache instance and its folders, so each test of the backend keeps to a path
// of its own, such as "one/two", "tls" or "pages". A new test needs a fresh path too, or it may
// find files another one left.
class WebDAVPeerTest : public ::testing::Test {
 protected:
  static testpeer::Apache& A() { return testpeer::Apache::Shared(); }
  static WebdavConfig Config(const std::string& base, const std::string& path) {
    WebdavConfig c;
    c.endpoint = base;
    c.path = path;
    c.user = A().user();
    c.password = A().password();
    return c;
  }
  // Files under a folder whose names end in ".temp".
  static int Temps(const std::string& dir) {
    int n = 0;
    // A folder that was never made holds no temporary files; the iterator would throw on it.
    if (!fs::exists(dir)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.path().string().size() >= 5 && e.path().string().ends_with(".temp")) n++;
    return n;
  }
};

TEST_F(WebDAVPeerTest, MissingThenWrittenThenRead) {
  // The doubled and outer slashes are deliberate: the file must still land in one/two, as the look
  // at the server's disk below confirms.
  auto repo = NewWebDAVRepository(Config(A().url() + "/dav/", "/one//two/"));
  EXPECT_FALSE(repo->ReadFile("f.json").has_value()) << "a missing collection reads as no file";
  // The length is given because the text holds a zero byte: 6 bytes for the bracketed part (é
  // takes two), 1 for the zero and 3 for "end" make 10. Without it the string would stop at the
  // zero.
  std::string data("[\"é\"]\0end", 10);
  repo->WriteFile("f.json", data);
  EXPECT_EQ(repo->ReadFile("f.json"), std::optional<std::string>(data));
  EXPECT_EQ(Slurp(A().davDir() + "/one/two/f.json"), data);
  repo->WriteFile("f.json", "second");
  EXPECT_EQ(*repo->ReadFile("f.json"), "second");
  // No ".temp" file may remain after the two writes, the first of a new file and the second over
  // an existing one.
  EXPECT_EQ(Temps(A().davDir()), 0);
  repo->DeleteFile("f.json");
  EXPECT_FALSE(repo->ReadFile("f.json").has_value());
  // Deleting a file that is already gone must succeed, so a repeated delete is harmless.
  EXPECT_NO_THROW(repo->DeleteFile("f.json"));

  // The same folder spelled without the outer slashes, so only the password differs from the
  // working set-up.
  auto c = Config(A().url() + "/dav", "one/two");
  c.password = "wrong-secret";
  std::string err = ErrorOf([&] { NewWebDAVRepository(c)->ReadFile("f.json"); });
  EXPECT_NE(err.find("401"), std::string::npos) << err;
  // Error texts can reach the page and the log, so the password must not appear in them.
  EXPECT_EQ(err.find("wrong-secret"), std::string::npos);
  EXPECT_EQ(ErrorOf([] { NewWebDAVRepository(WebdavConfig{}); }), "webdav endpoint is required");
}

TEST_F(WebDAVPeerTest, AFailureMentioning404IsNotAMissingFile) {
  // The status is 500 while the body reads "404". A client that searched the text for "404" would
  // take this for a missing file; only the status may decide.
  http::Server server([](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(500);
    w.Write("404", 3);
  });
  // Port 0 lets the system pick a free port, which is read back for the URL.
  auto ln = net::ListenTcp("127.0.0.1", 0);
  uint16_t port = ln->Port();
  std::thread t([&] { server.Serve(*ln); });
  std::string err = ErrorOf([&] { NewWebDAVRepository(Config("http://127.0.0.1:" + std::to_string(port), ""))->ReadFile("f"); });
  // Serve runs in the thread until the server is closed, so the close has to come before the join.
  server.Close();
  t.join();
  EXPECT_NE(err.find("PROPFIND /f: 500"), std::string::npos) << err;
}

// Uses a folder where the server refuses MOVE, which forces WriteFile onto its fallback of writing
// in place.
TEST_F(WebDAVPeerTest, RefusedMoveStillLandsAndReadersNeverSeeAGap) {
  auto repo = NewWebDAVRepository(Config(A().url() + "/nomove/", "s"));
  repo->WriteFile("f.json", "v0");
  WebDAVClient direct(A().url() + "/nomove/", A().user(), A().password(), true);
  try {
    // First proves that the server really refuses; if it took the MOVE, the rest of the test would
    // pass without ever reaching the fallback.
    direct.Move("/nomove/s/f.json", "/nomove/s/g.json", true);
    ADD_FAILURE() << "the server took a MOVE";
  } catch (const WebDAVError& e) {
    EXPECT_EQ(e.status, 403) << e.what();
  }
  // The refused MOVE must have left its source untouched.
  EXPECT_EQ(*repo->ReadFile("f.json"), "v0");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::string bad;
  std::thread reader([&] {
    auto r = NewWebDAVRepository(Config(A().url() + "/nomove/", "s"));
    // The second condition guarantees at least one read even when the writer finishes before this
    // thread gets going.
    while (!done || reads == 0) {
      auto got = r->ReadFile("f.json");
      reads++;
      // Each version is "v" and one digit, because the writer uses i % 10 (20 gives "v0"). Any
      // other length or first letter therefore means a partial or foreign file, and no value means
      // a moment without one.
      if (!got || got->size() != 2 || (*got)[0] != 'v') {
        bad = got ? "content " + *got : "no file";
        return;
      }
    }
  });
  for (int i = 1; i <= 20 && bad.empty(); i++) repo->WriteFile("f.json", "v" + std::to_string(i % 10));
  done = true;
  reader.join();
  EXPECT_EQ(bad, "") << "after " << reads << " reads";
  EXPECT_EQ(Temps(A().noMoveDir()), 0);
}

// The server's certificate is from an unknown CA, so verification has to fail until it is turned
// off.
TEST_F(WebDAVPeerTest, HttpsVerifiesUnlessTurnedOff) {
  auto c = Config(A().tlsUrl() + "/dav/", "tls");
  std::string err = ErrorOf([&] { NewWebDAVRepository(c)->ReadFile("f"); });
  EXPECT_NE(err.find("certificate"), std::string::npos) << err;
  // Decodes a source that leaves out the TLS setting: a missing setting must mean verification on,
  // not off.
  auto absent = DecodeRepositorySource(nlohmann::ordered_json{
      {"type", "webdav"},
      {"webdav", {{"endpoint", c.endpoint}, {"path", "tls"}, {"user", c.user}, {"password", c.password}}}});
  EXPECT_NE(ErrorOf([&] { NewRepository(absent)->ReadFile("f"); }).find("certificate"), std::string::npos);
  c.tlsVerify = false;
  auto repo = NewWebDAVRepository(c);
  repo->WriteFile("f", "x");
  EXPECT_EQ(*repo->ReadFile("f"), "x");
}

TEST_F(WebDAVPeerTest, TwoPagesSyncThroughTheServer) {
  model::MemberAssetSyncRequest req;
  req.source.type = "webdav";
  req.source.encryptKey = "dav key";
  req.source.webdav = Config(A().url() + "/dav/", "pages");
  model::AssetConfModel a;
  a.id = "from-page-1";
  a.updated = 5;
  req.list = {a};
  EXPECT_TRUE(sync::Sync(req).empty());
  // Finding the magic at position 0 means the stored file begins with it, so what lies on the
  // server is sealed and not plain JSON.
  EXPECT_EQ(Slurp(A().davDir() + "/pages/" + sync::kRepositoryFile).rfind(sync::kSealMagic, 0), 0u);
  // The second page brings nothing of its own, so the asset it gets back can only have come from
  // the server.
  req.list.clear();
  auto got = sync::Sync(req);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "from-page-1");
}

// A server that sends the head of its answer to GET and then nothing: the
// sync fails once the silence limit has passed, naming the request; the
// source's lock is free again, so the next sync of it runs; the stored file
// is left as it was.
TEST_F(WebDAVPeerTest, AStalledAnswerFailsTheSyncInTime) {
  // Only the answer to a GET is held back. The PROPFIND that ReadFile sends first gets through, so
  // the stall hits the reading of the body.
  testpeer::StallRelay relay(A().port(), "GET ");
  model::MemberAssetSyncRequest req;
  req.source.type = "webdav";
  req.source.webdav = Config("http://127.0.0.1:" + std::to_string(relay.port()) + "/dav/", "stalled");
  const std::string file = std::string("/stalled/") + sync::kRepositoryFile;
  // The expected "1 s" is the silence limit that the helper sets for the stalled sync; change both
  // together.
  test_support::ExpectStalledSyncFails(req, relay, [&] { return Slurp(A().davDir() + file); },
                                       "GET /dav" + file + ": no data from the server for 1 s");
}

// git over HTTPS through the same server's git http-backend.
TEST_F(WebDAVPeerTest, GitOverHttpsWithBasicLogin) {
  std::string bare = A().gitDir() + "/assets.git";
  testpeer::Run({testpeer::FindProgram({"git"}), "init", "-q", "--bare", "-b", "main", bare}, {});
  // The repository was just made by the test's own user. When the server runs as another one, it
  // must own the files, or its git backend could not write the push.
  if (A().runAs().drop)
    testpeer::Run({testpeer::FindProgram({"chown"}, {"/bin", "/usr/bin"}), "-R",
                   std::to_string(A().runAs().uid) + ":" + std::to_string(A().runAs().gid), bare},
                  {});
  GitConfig c;
  c.repository = A().tlsUrl() + "/git/assets.git";
  c.user = A().user();
  c.password = "wrong-secret";
  c.tlsVerify = false;
  std::string err = ErrorOf([&] { NewGitRepository(c); });
  // Finding the prefix at 0 checks that the message starts with it, so the failure is known to
  // come from the clone.
  EXPECT_EQ(err.rfind("git clone error: ", 0), 0u) << err;
  EXPECT_NE(err.find("401"), std::string::npos) << err;
  EXPECT_EQ(err.find("wrong-secret"), std::string::npos);

  c.password = A().password();
  // The password is right now, which leaves the certificate as the reason for the failure.
  c.tlsVerify = true;
  err = ErrorOf([&] { NewGitRepository(c); });
  EXPECT_EQ(err.rfind("git clone error: ", 0), 0u) << "an unknown CA: " << err;

  c.tlsVerify = false;
  auto repo = NewGitRepository(c);
  // A clone of an empty repository works and simply has no such file.
  EXPECT_FALSE(repo->ReadFile("f.json").has_value());
  repo->WriteFile("f.json", "over https");
  repo->Close();
  // A second clone reads from the server, so this shows that the write was pushed and not just
  // committed locally.
  EXPECT_EQ(*NewGitRepository(c)->ReadFile("f.json"), "over https");
}

// A push whose server falls silent halfway (after the head of its answer to
// the push's first request): the sync fails once the silence limit, or the
// overall limit, has passed, the remote keeps its commit, and the next sync
// of the source runs.
TEST_F(WebDAVPeerTest, AStalledGitPushFailsTheSyncInTime) {
  std::string bare = A().gitDir() + "/stall.git";
  testpeer::Run({testpeer::FindProgram({"git"}), "init", "-q", "--bare", "-b", "main", bare}, {});
  if (A().runAs().drop)
    testpeer::Run({testpeer::FindProgram({"chown"}, {"/bin", "/usr/bin"}), "-R",
                   std::to_string(A().runAs().uid) + ":" + std::to_string(A().runAs().gid), bare},
                  {});
  // Git asks for this address only when it pushes; a fetch names git-upload-pack instead. The pull
  // before each push thus passes the relay, and only the push stalls.
  testpeer::StallRelay relay(A().port(), "/git/stall.git/info/refs?service=git-receive-pack");
  model::MemberAssetSyncRequest req;
  req.source.type = "git";
  req.source.encryptKey = "git key";
  req.source.git.repository = "http://127.0.0.1:" + std::to_string(relay.port()) + "/git/stall.git";
  req.source.git.user = A().user();
  req.source.git.password = A().password();
  model::AssetConfModel a;
  a.id = "a";
  a.updated = 5;
  req.list = {a};
  relay.SetStalling(false);
  // This first sync creates the branch main, which the rev-parse below needs.
  EXPECT_TRUE(sync::Sync(req).empty());
  auto commits = [&] { return test_support::Git({"--git-dir", bare, "rev-list", "--count", "main"}); };
  const std::string head = test_support::Git({"--git-dir", bare, "rev-parse", "main"});
  relay.SetStalling(true);
  // Each case lets a different limit strike first: 1 s of silence within 20 s overall, then 5 s
  // overall with 20 s of silence allowed.
  struct Case {
    TransferLimits limits;
    std::string want;
  } cases[] = {{{std::chrono::seconds(1), std::chrono::seconds(20)}, "git push error: no data from the server for 1 s"},
               {{std::chrono::seconds(20), std::chrono::seconds(5)}, "git push error: took longer than 5 s"}};
  for (const auto& c : cases) {
    SetTransferLimits(c.limits);
    // Goes from 5 to 6 and then 7. Without a newer asset there would be nothing to push, and the
    // relay would have nothing to stall.
    req.list[0].updated++;
    auto t0 = std::chrono::steady_clock::now();
    std::string err = ErrorOf([&] { sync::Sync(req); });
    // The pull before the push is bounded by the same limits: 5 s leaves it
    // room on a busy machine, and the whole sync still ends well within 15 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    EXPECT_EQ(test_support::Git({"--git-dir", bare, "rev-parse", "main"}), head) << "the remote is as it was";
  }
  // One stall for each case shows that both failures came from the held-back push.
  EXPECT_EQ(relay.Stalled(), 2);
  // The limits are not tied to this test, so they go back to their defaults before anything else
  // runs.
  SetTransferLimits({});
  relay.SetStalling(false);
  EXPECT_TRUE(sync::Sync(req).empty()) << "the source is free again";
  // One commit from the first sync and one from the last; the two stalled pushes added none.
  EXPECT_EQ(commits(), "2");
}

}  // namespace
}  // namespace tolvan::repository::repository
