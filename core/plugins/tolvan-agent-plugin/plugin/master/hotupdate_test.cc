// The hot update job against a loopback HTTPS update service whose
// certificate comes from a CA made for the test. The last test runs the
// master in a child process (this binary started again, see main) and lets
// the restart request shut it down for real.
#include "core/plugins/tolvan-agent-plugin/plugin/master/hotupdate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "core/common/http/client.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/tls/testcert.h"
#include "core/common/tls/tls.h"
#include "core/common/util/httputil/httputil.h"
#include "core/common/util/httputil/rawserver_test.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/hotupdate_testutil.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/master.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

// Drives the hot update job from the detail request to the installed runtime entry and checks the
// statuses it reports, the files it writes and the requests it sends. The suite setup makes one
// package, one set of certificates and one service; SetUp then rebuilds the runtime folder, temp
// folder, service replies and manager options before a test body runs. Run starts a job, waits for
// an end state and returns the statuses gathered by an observer. The manager and the plugin
// environment are global to the process, so tests share them and rely on SetUp and TearDown to put
// them back.
extern char** environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace tolvan::master {
namespace {

using httputil::testing::RawServer;
using testutil::Make7z;
using testutil::RawEntry;
using testutil::ReadText;
using testutil::WriteRaw7z;

// How the service hands out one package.
struct Serving {
  std::string bytes;
  int dropFirst = 0;                      // connections closed before an answer
  size_t cutAt = std::string::npos;       // the body ends here, its full length announced
  std::chrono::milliseconds chunkDelay{0};  // between blocks of 64 KiB
};

// Answers two kinds of request: the version detail, with whatever text was last set, and packages,
// looked up by exact request target. Tests change both while the server may be answering, so mu_
// guards the reply, the packages and the recorded requests.
class UpdateService {
 public:
  explicit UpdateService(const tls::testcert::Set& certs)
      : server_(tls::Listen(net::ListenTcp("127.0.0.1", 0), tls::ServerConfig(Options(certs))),
                [this](const std::string& t, const std::string& h, net::Conn& c) { Handle(t, h, c); }) {}

  std::string Base() const { return "https://127.0.0.1:" + std::to_string(server_.Port()) + "/"; }
  std::string Url(const std::string& path) const { return Base() + path.substr(1); }
  // Takes the raw body, so a test can also send a refusal, a null record or an object without the
  // usual fields.
  void SetReply(const std::string& reply) {
    std::lock_guard lock(mu_);
    reply_ = reply;
  }
  void SetDetail(const json& data) { SetReply(json{{"status", 0}, {"msg", ""}, {"data", data}}.dump()); }
  // Replaces the whole entry for that path, including its drop counter. A transfer already under
  // way goes on with the copy Handle took.
  void Serve(const std::string& path, Serving s) {
    std::lock_guard lock(mu_);
    packages_[path] = std::move(s);
  }
  std::vector<std::string> DetailRequests() {
    std::lock_guard lock(mu_);
    return detailRequests_;
  }
  // Leaves reply_ as it was; SetUp sets a new detail right after.
  void Reset() {
    std::lock_guard lock(mu_);
    detailRequests_.clear();
    packages_.clear();
  }

 private:
  static tls::ServerOptions Options(const tls::testcert::Set& certs) {
    tls::ServerOptions o;
    o.certPem = certs.serverCertPem;
    o.keyPem = certs.serverKeyPem;
    return o;
  }
  void Handle(const std::string& target, const std::string& head, net::Conn& c) {
    std::unique_lock lock(mu_);
    // rfind with position 0 is a prefix test, so whatever id follows the question mark gets the
    // same reply. That is why a job for rel-507 can be answered with the record of rel-506.
    if (target.rfind("/client/version/detail?", 0) == 0) {
      detailRequests_.push_back(head);
      std::string reply = reply_;
      // The reply was copied under the lock; releasing it before the network write keeps a slow
      // client from holding up the test's own calls.
      lock.unlock();
      RawServer::Answer(c, 200, "OK", reply, "application/json");
      return;
    }
    auto it = packages_.find(target);
    if (it == packages_.end()) {
      lock.unlock();
      RawServer::Answer(c, 404, "Not Found", "404 page not found");
      return;
    }
    // Returning without writing leaves the client with no answer at all. The counter lives in the
    // map entry, not in a copy, so it goes down across requests.
    if (it->second.dropFirst > 0) {
      it->second.dropFirst--;
      return;
    }
    // A copy, since the transfer can take hundreds of milliseconds with a chunk delay and the lock
    // is not held during it.
    Serving s = it->second;
    lock.unlock();
    // Announces the full size even when cutAt ends the body sooner, which is what lets the client
    // notice a cut download.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(s.bytes.size()) + "\r\nConnection: close\r\n\r\n");
    // The default npos gives the full size. With cutAt at 300 KiB the loop sends four blocks of 64
    // KiB and a last one of 44 KiB.
    size_t end = std::min(s.cutAt, s.bytes.size());
    for (size_t off = 0; off < end; off += 64 * 1024) {
      // No pause before the first block. The test package is a little over 1 MiB, so it goes out
      // in 17 blocks with 16 pauses: about 48 ms at 3 ms each, about half a second at 30 ms.
      if (s.chunkDelay.count() && off) std::this_thread::sleep_for(s.chunkDelay);
      c.Write(s.bytes.substr(off, std::min<size_t>(64 * 1024, end - off)));
    }
  }

  std::mutex mu_;
  std::string reply_;
  std::map<std::string, Serving> packages_;
  std::vector<std::string> detailRequests_;
  // Declared last, so it is constructed after the mutex and the maps its handler uses and
  // destroyed before them.
  RawServer server_;
};

// The fixed seed gives the same bytes on each run, and random bytes do not compress, so the
// package stays as large as its content.
std::string Noise(size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold, hence the cast.
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ordered_json keeps the fields in the order they were written, so tests can compare the whole
// text instead of single fields.
std::string Encode(const HotUpdateStatus& s) { return httputil::EncodeJson(nlohmann::ordered_json(s)); }

// The states that end a job. The empty state of a manager that has run nothing is not one of them.
bool Final(const std::string& state) {
  return state == HotUpdateState::ReadyToRestart || state == HotUpdateState::Failed;
}

// A state's index here serves as its rank when tests check that states move forward. Failed is
// left out on purpose of the lookup: searching for it yields end().
const std::vector<std::string> kStateOrder = {HotUpdateState::Fetching, HotUpdateState::Downloading,
                                              HotUpdateState::Verifying, HotUpdateState::Extracting,
                                              HotUpdateState::ReadyToRestart};

// The states in the order they came, each once per run of equal ones.
std::vector<std::string> Distinct(const std::vector<std::string>& states) {
  std::vector<std::string> out;
  for (auto& s : states)
    if (out.empty() || out.back() != s) out.push_back(s);
  return out;
}

class HotUpdateTest : public ::testing::Test {
 protected:
  // The order matters: the certificates need the folder, the service needs the certificates, and
  // Init needs the service's address. md5_ has to be set before Detail is called, whose default
  // argument reads it.
  static void SetUpTestSuite() {
    dir_ = new testpeer::TempDir("hotupdate-test");
    certs_ = new tls::testcert::Set(tls::testcert::Make(dir_->path()));
    service_ = new UpdateService(*certs_);
    plugin::Init("", kMasterPluginId, "tolvan-cn", service_->Base(), 35580, false, "hotupdate-test-token",
                 dir_->path() + "/home");
    sharedRoot_ = plugin::Env().SharedRootDir;
    // A small executable plus 1 MiB of noise, so that the download spans many blocks and progress
    // can be seen part way.
    package_ = Make7z(dir_->path(), "good.7z",
                      {{"tolvan-backend", "#!/bin/sh\necho 5.0.6\n", 0755}, {"data.bin", Noise(1 << 20)}});
    md5_ = computeFileMD5(package_);
  }

  void SetUp() override {
    // emplace destroys an earlier value first, so SetUp can be called again inside a test, as the
    // failure test does for each of its cases.
    env_.emplace([](plugin::Environment& e) {
      e.Env = "production";
      e.SharedRootDir = sharedRoot_;
    });
    runtime_ = plugin::Env().SharedRootDir + "/runtime";
    // A version left by an earlier test would be found as installed already, and checks for an
    // empty versions folder would fail.
    fs::remove_all(runtime_);
    fs::create_directories(runtime_);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a job can read it.
    std::ofstream(runtime_ + "/current.production.json") << kBefore;
    tmp_ = dir_->path() + "/tmp-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(tmp_);
    // Points temporary files at a folder named after the test, so counting its entries shows
    // whether a download was left behind.
    setenv("TMPDIR", tmp_.c_str(), 1);
    service_->Reset();
    service_->Serve("/pkg/good.7z", {ReadText(package_)});
    service_->SetDetail(Detail());
    SetOptions(certs_->caPem);
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    // The observer captures this fixture. It has to be dropped here, before the fixture is
    // destroyed, or a later status would be written into a dead object.
    globalHotUpdateManager().SetOptions({});
    env_.reset();
  }

  std::optional<plugin::ScopedEnvironment> env_;

  // An empty caPem leaves the client without the test's CA, which the unknown authority case uses
  // to make the detail request fail.
  void SetOptions(const std::string& caPem, extractLimits limits = {}) {
    hotUpdateOptions o;
    o.client.caPem = caPem;
    o.limits = limits;
    o.observer = [this](const HotUpdateStatus& s) {
      // The job reports while the test thread may be clearing or copying the list, so both sides
      // take seenMu_.
      std::lock_guard lock(seenMu_);
      seen_.push_back(s);
    };
    globalHotUpdateManager().SetOptions(o);
  }

  // A url that starts with a slash is turned into an address of the service; anything else is
  // passed on as it is. The linux package is at index 1, which the failure cases edit. Its
  // neighbour for windows must be skipped, its channel has blanks around it, its checksum is in
  // upper case and its fileSize is wrong, so a passing update shows that none of these gets in the
  // way.
  static json Detail(const std::string& url = "/pkg/good.7z", const std::string& md5 = Upper(md5_)) {
    return {{"version",
             {{"id", "rel-506"},
              {"version", 506},
              {"versionName", "5.0.6"},
              {"description", "notes"},
              {"env", "production"},
              {"hotUpdate", true}}},
            {"packages",
             {{{"os", "windows"}, {"arch", "amd64"}, {"downloadUrl", "https://127.0.0.1:1/x"}, {"md5", "00"}},
              {{"id", "p1"},
               {"os", "linux"},
               {"arch", "amd64"},
               {"channel", " default "},
               {"downloadUrl", url.rfind("/", 0) == 0 ? service_->Url(url) : url},
               {"md5", md5},
               {"fileSize", "1"}}}}};
  }

  // Waits until the job has ended and returns every status it went
  // through, the one Start returned first.
  std::vector<HotUpdateStatus> Run(const std::string& id) {
    {
      std::lock_guard lock(seenMu_);
      seen_.clear();
    }
    // The wait below relies on Start replacing an old end state before it returns; otherwise a
    // second Run would stop at once on the previous job's result.
    auto first = globalHotUpdateManager().Start(id);
    // After 30 seconds Run returns what it has instead of failing, so callers must check the last
    // state themselves.
    auto until = Clock::now() + 30s;
    while (!Final(globalHotUpdateManager().GetStatus().state) && Clock::now() < until) std::this_thread::sleep_for(2ms);
    std::lock_guard lock(seenMu_);
    // The first status may also be in seen_; States merges such equal neighbours.
    std::vector<HotUpdateStatus> all{first};
    all.insert(all.end(), seen_.begin(), seen_.end());
    return all;
  }
  static std::vector<std::string> States(const std::vector<HotUpdateStatus>& all) {
    std::vector<std::string> out;
    for (auto& s : all) out.push_back(s.state);
    return Distinct(out);
  }
  std::vector<std::string> Installed() const {
    std::vector<std::string> out;
    // With an error code instead of exceptions, a versions folder that does not exist simply gives
    // an empty list.
    std::error_code ec;
    for (fs::directory_iterator it(runtime_ + "/versions", ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename());
    return out;
  }
  size_t TempFiles() const { return size_t(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator())); }
  // The job publishes its final status before it removes the download, so
  // the folder empties a moment after Run returns.
  size_t TempFilesLeft() const {
    auto until = Clock::now() + 30s;
    while (TempFiles() != 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return TempFiles();
  }

  // The entry in place before the update. Failure cases compare the file with this text byte for
  // byte.
  static constexpr const char* kBefore = R"({"version":505,"versionName":"5.0.5","entryPath":"versions/old/entry.json"})";
  static inline testpeer::TempDir* dir_ = nullptr;
  static inline tls::testcert::Set* certs_ = nullptr;
  static inline UpdateService* service_ = nullptr;
  static inline std::string sharedRoot_, package_, md5_;
  std::string runtime_, tmp_;
  std::mutex seenMu_;
  std::vector<HotUpdateStatus> seen_;
};

TEST(HotUpdateStatusTest, JsonOmitsEmptyTextsAndWritesWholeNumbersPlain) {
  hotUpdateManager fresh;
  EXPECT_EQ(Encode(fresh.GetStatus()), R"({"state":"","currentBytes":0,"totalBytes":0,"progress":0})");
  // The percentage is 91 / 200 * 100 = 45.5, and the empty error is left out of the text.
  HotUpdateStatus s{"downloading", "rel-506", "5.0.6", "Downloading update", 91, 200, 45.5, ""};
  EXPECT_EQ(Encode(s), R"({"state":"downloading","versionId":"rel-506","versionName":"5.0.6",)"
                       R"("message":"Downloading update","currentBytes":91,"totalBytes":200,"progress":45.5})");
  EXPECT_THROW(fresh.CanPrepareRestart(), Error);
}

TEST(HotUpdateStatusTest, ReleaseEnvironmentVisibility) {
  struct Case {
    std::string current, target;
    bool visible;
  };
  // Production sees production and releases without an environment, but not beta. Beta and test
  // see each other and production. Dev sees dev but not production, and the comparison is case
  // sensitive, so "Beta" does not match "beta".
  for (auto& c : std::vector<Case>{{"production", "production", true},
                                   {"production", "", true},
                                   {"production", "beta", false},
                                   {"beta", "production", true},
                                   {"beta", "test", true},
                                   {"test", "beta", true},
                                   {"dev", "dev", true},
                                   {"dev", "production", false},
                                   {"Beta", "beta", false}})
    EXPECT_EQ(isVisibleReleaseEnv(c.current, c.target), c.visible) << c.current << " " << c.target;
}

TEST_F(HotUpdateTest, FullUpdateReportsEveryStateInOrder) {
  // The pauses between blocks give the job time to report counts strictly between 0 and 100
  // percent.
  service_->Serve("/pkg/good.7z", {ReadText(package_), 0, std::string::npos, 3ms});
  // The blanks around the id must be gone from the status and from the request to the service,
  // both checked below.
  auto all = Run(" rel-506 ");
  EXPECT_EQ(States(all), kStateOrder);
  EXPECT_EQ(all.front().versionId, "rel-506");
  EXPECT_EQ(all.front().message, "Checking for update");
  int64_t size = int64_t(ReadText(package_).size());
  bool between = false;
  for (auto& s : all) {
    // Statuses from before the size is known carry no total and would make the division
    // meaningless.
    if (s.state != HotUpdateState::Downloading || s.totalBytes <= 0) continue;
    EXPECT_EQ(s.totalBytes, size);
    EXPECT_DOUBLE_EQ(s.progress, double(s.currentBytes) / double(size) * 100);
    between |= s.progress > 0 && s.progress < 100;
  }
  EXPECT_TRUE(between) << "progress was reported while downloading";
  EXPECT_EQ(Encode(globalHotUpdateManager().GetStatus()),
            R"({"state":"ready_to_restart","versionId":"rel-506","versionName":"5.0.6","message":"Update ready to restart",)"
            R"("currentBytes":)" + std::to_string(size) + R"(,"totalBytes":)" + std::to_string(size) +
                R"(,"progress":100})");
  EXPECT_NO_THROW(globalHotUpdateManager().CanPrepareRestart());

  // Install folders are named by version id and checksum. md5_ is used as computed, although the
  // service sent it in upper case.
  std::string dir = "rel-506-" + md5_;
  std::string current = R"({"version":506,"versionName":"5.0.6","entryPath":"versions/)" + dir + R"(/entry.json"})";
  EXPECT_EQ(ReadText(runtime_ + "/current.production.json"), current);
  // In production the same text is written to current.json as well; the beta test shows that this
  // file is absent there.
  EXPECT_EQ(ReadText(runtime_ + "/current.json"), current);
  EXPECT_EQ(readRuntimeEntry(runtime_ + "/versions/" + dir + "/entry.json").archiveMd5, md5_);
  EXPECT_EQ(TempFilesLeft(), 0u) << "the download is removed";

  auto requests = service_->DetailRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("GET /client/version/detail?id=rel-506 HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("\r\nTolvan-Client: master\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\ntolvan-env: production\r\n"), std::string::npos);
}

TEST_F(HotUpdateTest, BetaClientInstallsAProductionVersion) {
  // The environment "test" shares the beta pointer: the entry is expected in current.beta.json,
  // not in a file named after "test".
  plugin::ScopedEnvironment beta([](plugin::Environment& e) { e.Env = "test"; });
  auto all = Run("rel-506");
  EXPECT_EQ(all.back().state, HotUpdateState::ReadyToRestart) << all.back().error;
  EXPECT_TRUE(fs::exists(runtime_ + "/current.beta.json"));
  EXPECT_FALSE(fs::exists(runtime_ + "/current.json"));
}

TEST_F(HotUpdateTest, FailuresLeaveTheCurrentEntryAlone) {
  std::string dir = dir_->path();
  const std::string exe = "#!/bin/sh\n";
  // Announces the package with its true checksum, so the job gets past verification and fails in
  // extraction, where the hostile entry is.
  auto pkg = [&](const std::string& name, std::string path) {
    service_->Serve("/pkg/" + name, {ReadText(path)});
    service_->SetDetail(Detail("/pkg/" + name, computeFileMD5(path)));
  };
  auto withDetail = [&](const std::function<void(json&)>& change) {
    json d = Detail();
    change(d);
    service_->SetDetail(d);
  };
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;  // the whole text, or its start when it ends in "…"
  };
  std::vector<Case> cases = {
      {"checksum mismatch", [&] { service_->SetDetail(Detail("/pkg/good.7z", std::string(32, '0'))); },
       "Package checksum mismatch"},
      {"cut download",
       [&] { service_->Serve("/pkg/good.7z", {ReadText(package_), 0, 300 * 1024}); },
       "Failed to download update: …"},
      {"plain http package URL",
       [&] { service_->SetDetail(Detail("http://127.0.0.1:1/pkg/good.7z")); }, "Update package URL must use https"},
      {"unknown certificate authority", [&] { SetOptions(""); }, "Failed to get update info: …"},
      {"entry climbing out",
       [&] { pkg("up.7z", WriteRaw7z(dir + "/up.7z", {{"tolvan-backend", AE_IFREG, 0755, exe}, {"../x", AE_IFREG, 0644, "x"}})); },
       "Failed to extract update package: handling file 1: ../x: unsafe archive entry path: ../x"},
      {"absolute entry",
       [&] { pkg("abs.7z", WriteRaw7z(dir + "/abs.7z", {{"/tmp/x", AE_IFREG, 0644, "x"}})); },
       "Failed to extract update package: handling file 0: /tmp/x: unsafe archive entry path: /tmp/x"},
      {"symbolic link out",
       [&] { pkg("link.7z", Make7z(dir, "link.7z", {{"tolvan-backend", "", 0, "/bin/sh"}})); },
       "Failed to extract update package: handling file 0: tolvan-backend: symbolic links are not supported: tolvan-backend"},
      {"device file",
       [&] { pkg("dev.7z", WriteRaw7z(dir + "/dev.7z", {{"tty", AE_IFCHR, 0666, ""}})); },
       "Failed to extract update package: handling file 0: tty: unsupported archive entry type: tty"},
      {"ten gigabytes of zeros", [&] { pkg("zeros.7z", TOLVAN_HOTUPDATE_TESTDATA "/zeros-10g.7z"); },
       "Failed to extract update package: handling file 0: tolvan-backend: update package unpacks to more than "
       "2147483648 bytes"},
      {"env mismatch", [&] { withDetail([](json& d) { d["version"]["env"] = "beta"; }); },
       "Update env mismatch: target=beta current=production"},
      {"no hot update", [&] { withDetail([](json& d) { d["version"]["hotUpdate"] = false; }); },
       "Target version does not support hot update"},
      {"other channel only", [&] { withDetail([](json& d) { d["packages"][1]["channel"] = "nightly"; }); },
       "No update package for this platform"},
      {"empty checksum", [&] { withDetail([](json& d) { d["packages"][1]["md5"] = " "; }); },
       "Update package checksum is empty"},
      {"empty URL", [&] { withDetail([](json& d) { d["packages"][1]["downloadUrl"] = ""; }); },
       "Update package URL is empty"},
      {"service refuses", [&] { service_->SetReply(R"({"Status":1,"Msg":"no such version","Data":null})"); },
       "Failed to get update info: no such version"},
      {"no record", [&] { service_->SetReply(R"({"status":0,"msg":"","data":null})"); }, "empty update detail"},
  };
  for (auto& c : cases) {
    // Clears what the previous case left in the service, the options and the runtime folder. It
    // must come before setup, whose changes it would otherwise undo.
    SetUp();
    c.setup();
    auto all = Run("rel-506");
    auto last = all.back();
    EXPECT_EQ(last.state, HotUpdateState::Failed) << c.name;
    EXPECT_EQ(last.message, "Update failed") << c.name;
    // The ellipsis takes three bytes in UTF-8. Texts ending in it are compared by their start,
    // because the rest comes from the network or TLS layer.
    if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "…") == 0) {
      EXPECT_EQ(last.error.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << c.name << ": " << last.error;
    } else {
      EXPECT_EQ(last.error, c.error) << c.name;
    }
    EXPECT_EQ(last.versionId, "rel-506") << c.name;
    EXPECT_THROW(globalHotUpdateManager().CanPrepareRestart(), Error) << c.name;
    EXPECT_EQ(ReadText(runtime_ + "/current.production.json"), kBefore) << c.name;
    EXPECT_FALSE(fs::exists(runtime_ + "/current.json")) << c.name;
    EXPECT_EQ(Installed(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(TempFilesLeft(), 0u) << c.name;
  }
}

TEST_F(HotUpdateTest, FailedStatusKeepsTheLastCountsAndNames) {
  // A wrong checksum fails the job after the whole file has arrived, so the counts stay at the
  // full size and progress at 100.
  service_->SetDetail(Detail("/pkg/good.7z", std::string(32, 'f')));
  auto all = Run("rel-506");
  int64_t size = int64_t(ReadText(package_).size());
  EXPECT_EQ(States(all), (std::vector<std::string>{"fetching", "downloading", "verifying", "failed"}));
  EXPECT_EQ(Encode(all.back()),
            R"({"state":"failed","versionId":"rel-506","versionName":"5.0.6","message":"Update failed","currentBytes":)" +
                std::to_string(size) + R"(,"totalBytes":)" + std::to_string(size) +
                R"(,"progress":100,"error":"Package checksum mismatch"})");
  // A new job starts from clean counts. The version name is missing from the text because no
  // detail ever supplied it, while the id comes from Start.
  service_->SetReply("{}");
  all = Run("rel-999");
  EXPECT_EQ(Encode(all.back()), R"({"state":"failed","versionId":"rel-999","message":"Update failed",)"
                                R"("currentBytes":0,"totalBytes":0,"progress":0,"error":"empty update detail"})");
}

TEST_F(HotUpdateTest, SecondStartWhileRunningAndConsistentPolling) {
  // At 30 ms a block the download lasts about half a second, long enough for the next two Start
  // calls to meet a running job.
  service_->Serve("/pkg/good.7z", {ReadText(package_), 0, std::string::npos, 30ms});
  auto first = globalHotUpdateManager().Start("rel-506");
  EXPECT_EQ(first.state, HotUpdateState::Fetching);
  // The same id joins the running job and returns its status; a different id throws.
  auto again = globalHotUpdateManager().Start("rel-506");
  EXPECT_EQ(again.versionId, "rel-506");
  try {
    globalHotUpdateManager().Start("rel-507");
    ADD_FAILURE() << "a second job started";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "another hot update task is running");
  }
  std::vector<std::string> polled;
  int64_t lastBytes = 0;
  size_t lastIndex = 0;
  auto until = Clock::now() + 30s;
  for (;;) {
    auto s = globalHotUpdateManager().GetStatus();
    auto at = std::find(kStateOrder.begin(), kStateOrder.end(), s.state);
    // Failed is not in the list, so a failed job stops the test here with its error text.
    ASSERT_NE(at, kStateOrder.end()) << s.state << " " << s.error;
    EXPECT_GE(size_t(at - kStateOrder.begin()), lastIndex) << "states never go back";
    lastIndex = size_t(at - kStateOrder.begin());
    EXPECT_GE(s.currentBytes, lastBytes);
    lastBytes = s.currentBytes;
    // State, counts and progress must come from one consistent snapshot: a status read halfway
    // through an update would break this equality.
    if (s.totalBytes > 0 && s.state == HotUpdateState::Downloading) {
      EXPECT_DOUBLE_EQ(s.progress, double(s.currentBytes) / double(s.totalBytes) * 100);
    }
    polled.push_back(s.state);
    if (Final(s.state) || Clock::now() > until) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(polled.back(), HotUpdateState::ReadyToRestart);
  EXPECT_NE(std::find(polled.begin(), polled.end(), HotUpdateState::Downloading), polled.end());
  EXPECT_EQ(service_->DetailRequests().size(), 1u) << "the repeated start did not begin another job";

  // A finished job is not active: any id starts a new one, which finds the
  // version installed already.
  auto next = Run("rel-507");
  EXPECT_EQ(next.front().versionId, "rel-507");
  EXPECT_EQ(next.front().state, HotUpdateState::Fetching);
  EXPECT_EQ(next.back().state, HotUpdateState::ReadyToRestart) << next.back().error;
  // The service still describes rel-506 with the same checksum, so the second job ends at the
  // existing folder and adds none.
  EXPECT_EQ(Installed().size(), 1u);
}

TEST_F(HotUpdateTest, WithoutServiceAddressNothingStarts) {
  std::optional<plugin::ScopedEnvironment> noService;
  noService.emplace([](plugin::Environment& e) { e.ApiEndpoint = ""; });
  // The manager keeps the status of whichever test ran before, so the text is compared with itself
  // and not with a fixed one.
  std::string before = Encode(globalHotUpdateManager().GetStatus());
  try {
    globalHotUpdateManager().Start("rel-506");
    ADD_FAILURE() << "started";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "the update service address is not set in this build");
  }
  EXPECT_EQ(Encode(globalHotUpdateManager().GetStatus()), before);
  try {
    // The service address is still empty here, yet the error is about the id: the id is checked
    // first.
    globalHotUpdateManager().Start(" \t");
    ADD_FAILURE() << "started";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "versionId is required");
  }
  noService.reset();
  EXPECT_TRUE(service_->DetailRequests().empty());
}

// --- the real master in a child process ---------------------------------

constexpr const char* kChildPort = "TOLVAN_HOTUPDATE_CHILD_PORT";
constexpr const char* kChildApi = "TOLVAN_HOTUPDATE_CHILD_API";
constexpr const char* kChildHome = "TOLVAN_HOTUPDATE_CHILD_HOME";
constexpr const char* kChildCa = "TOLVAN_HOTUPDATE_CHILD_CA";

struct Reply {
  int status = 0;
  std::string body;
};

Reply Call(uint16_t port, const std::string& method, const std::string& path, const std::string& body = "") {
  http::Client c;
  c.timeout = 5s;
  std::string origin = "http://127.0.0.1:" + std::to_string(port);
  http::ClientRequest req{method, origin + path, {}, body};
  // The origin matches the host and port the child passes to the master as allowed.
  req.header.Set("Origin", origin);
  if (!body.empty()) req.header.Set("Content-Type", "application/json");
  auto r = c.Do(Context(), req);
  Reply out{r.status, r.ReadAll()};
  r.Close();
  return out;
}

TEST_F(HotUpdateTest, MasterInstallsThenRestartsAndExitsZero) {
  uint16_t port = testpeer::FreePort();
  std::string home = dir_->path() + "/child-home";
  std::string log = dir_->path() + "/child.log";
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.push_back(*e);
  env.push_back(std::string(kChildPort) + "=" + std::to_string(port));
  env.push_back(std::string(kChildApi) + "=" + service_->Base());
  env.push_back(std::string(kChildHome) + "=" + home);
  env.push_back(std::string(kChildCa) + "=" + certs_->caFile);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must not grow after this point; moving a
  // short string would leave its pointer dangling.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe");
  // Just the program name: the child takes its settings from the environment, and main chooses its
  // role there too.
  std::vector<char*> argv = {self.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error joins the log file opened as standard output, so a failed check can print both.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Kills and collects the child when an assertion leaves the test early. It holds a reference, so
  // setting pid to -1 after a normal exit disarms it and no reused process id is signalled.
  struct Reaper {
    pid_t& pid;
    ~Reaper() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};
  ASSERT_TRUE(testpeer::WaitPort(port, 10s)) << ReadText(log);
  // An open port is not enough; this also waits for /ready to answer 200, for up to 500 tries 10
  // ms apart.
  for (int i = 0; i < 500 && Call(port, "GET", "/ready").status != 200; i++) std::this_thread::sleep_for(10ms);

  auto ok = [](const std::string& body) { return R"({"code":0,"message":"","body":)" + body + "}"; };
  auto failed = [](const std::string& msg) { return R"({"code":3,"message":")" + msg + R"(","body":null})"; };
  EXPECT_EQ(Call(port, "GET", "/hot-update/status").body, ok(R"({"state":"","currentBytes":0,"totalBytes":0,"progress":0})"));
  auto get = Call(port, "GET", "/hot-update/start");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(Call(port, "GET", "/hot-update/prepare-restart").status, 405);
  auto blank = Call(port, "POST", "/hot-update/start", R"({"versionId":"  "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, failed("versionId is required"));
  EXPECT_EQ(Call(port, "POST", "/hot-update/start", "not json").status, 400);
  EXPECT_EQ(Call(port, "POST", "/hot-update/prepare-restart", "{}").body, failed("hot update is not ready to restart"));

  service_->Serve("/pkg/good.7z", {ReadText(package_), 0, std::string::npos, 3ms});
  auto start = Call(port, "POST", "/hot-update/start", R"({"versionId":"rel-506"})");
  EXPECT_EQ(start.body, ok(R"({"state":"fetching","versionId":"rel-506","message":"Checking for update",)"
                           R"("currentBytes":0,"totalBytes":0,"progress":0})"));
  std::vector<std::string> states;
  json last;
  auto until = Clock::now() + 30s;
  while (Clock::now() < until) {
    last = json::parse(Call(port, "GET", "/hot-update/status").body)["body"];
    states.push_back(last["state"]);
    if (Final(states.back())) break;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(states.back(), HotUpdateState::ReadyToRestart) << last.dump();
  // Polling may miss a short state, never reorder them.
  std::vector<long> at;
  // Turns the states into ranks. Seeing fetching, downloading and ready_to_restart gives 0, 1, 4,
  // which is fine; a step back breaks the sorting, and failed gives 5, the size of the list.
  for (auto& st : Distinct(states)) at.push_back(std::find(kStateOrder.begin(), kStateOrder.end(), st) - kStateOrder.begin());
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && std::adjacent_find(at.begin(), at.end()) == at.end() &&
              at.back() < long(kStateOrder.size()))
      << "states seen out of order";
  EXPECT_EQ(last["progress"], 100);

  std::string rt = home + "/.tolvan-cn/runtime";
  std::string dir = "rel-506-" + md5_;
  std::string current = R"({"version":506,"versionName":"5.0.6","entryPath":"versions/)" + dir + R"(/entry.json"})";
  EXPECT_EQ(ReadText(rt + "/current.production.json"), current);
  EXPECT_EQ(ReadText(rt + "/current.json"), current);
  EXPECT_EQ(ReadText(rt + "/versions/" + dir + "/entry.json").rfind(R"({"versionId":"rel-506","version":506,)", 0), 0u);
  EXPECT_EQ(ReadText(rt + "/versions/" + dir + "/tolvan-backend"), "#!/bin/sh\necho 5.0.6\n");

  EXPECT_EQ(Call(port, "POST", "/hot-update/prepare-restart", "{}").body, ok(R"("ok")"));
  int status = -1;
  // Gives the shutdown about 12 seconds. If the child is still running then, status stays -1, the
  // check fails and the reaper kills it.
  for (int i = 0; i < 1200 && status < 0; i++) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      // A death by signal is reported as 128 plus its number, as shells do: SIGKILL, 9, becomes
      // 137.
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_EQ(status, 0) << ReadText(log);
}

// The child's part: the master as the backend runs it, until an orderly
// shutdown ends the server; the exit status says whether it was clean.
int RunMasterChild() {
  // Has the kernel kill the child when its parent dies, so a crashed test run leaves no master
  // behind.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Writing to a connection the peer has closed then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  int port = std::atoi(std::getenv(kChildPort));
  std::string api = std::getenv(kChildApi), home = std::getenv(kChildHome);
  hotUpdateOptions opt;
  opt.client.caPem = ReadText(std::getenv(kChildCa));
  globalHotUpdateManager().SetOptions(opt);
  std::string allowed = "127.0.0.1:" + std::to_string(port);
  // With room for one message, the server task can send its result without waiting for the
  // receiver.
  auto done = std::make_shared<Chan<std::string>>(1);
  Go("master-server", [=] {
    try {
      Start("tolvan-cn", 505, "5.0.5", api, allowed, port, false, home);
      // An empty text means that Start returned without an exception; a failure sends the
      // exception's message instead.
      done->Send("");
    } catch (...) {
      done->Send(CurrentExceptionMessage());
    }
  });
  SetMasterReady(true);
  // Blocks until the server task has ended, so Shutdown below runs after the server, not beside
  // it.
  auto r = done->Recv();
  if (!r || !r->empty()) {
    std::fprintf(stderr, "master failed: %s\n", r ? r->c_str() : "?");
    return 1;
  }
  std::string err = Shutdown(Context());
  if (!err.empty()) std::fprintf(stderr, "shutdown failed: %s\n", err.c_str());
  // The exit codes tell the failures apart: 1 when the server failed, 3 when the shutdown did.
  return err.empty() ? 0 : 3;
}

}  // namespace
}  // namespace tolvan::master

int main(int argc, char** argv) {
  // The port variable marks the child. It is checked before the test framework starts, so the
  // child does not run the tests and spawn further children.
  if (std::getenv(tolvan::master::kChildPort)) {
    int status = tolvan::master::RunMasterChild();
    tolvan::log::Flush();
    // Ends the process without running static destructors, which tasks still running could be
    // using. Nothing is flushed on this path, so the log is flushed by hand first.
    std::_Exit(status);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
