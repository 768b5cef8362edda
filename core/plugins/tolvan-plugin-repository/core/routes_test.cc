/*
 * Calls the repository plugin's route handlers directly, without a socket, and checks their reply
 * envelopes and the files they leave on disk. CallRoute builds a request from strings, records
 * what the handler writes and parses it as a single JSON document; Post and Call are short forms
 * of it. The fixture points the plugin environment at one temporary folder for the whole suite, so
 * its tests share one data folder and one backup key. Backup tests stay apart by using different
 * env names, and a test that changes the shared key or settings must put them back.
 */
#include "core/plugins/tolvan-plugin-repository/core/routes.h"

#include <gtest/gtest.h>

#include "core/plugins/tolvan-plugin-repository/core/repository/test_support.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/common/testpeer/testpeer.h"
#include "core/common/util/digest.h"
#include "core/common/util/prikey.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-plugin-repository/core/sync/seal.h"
#include "core/plugins/tolvan-plugin-repository/core/sync/sync.h"

namespace tolvan::repository::core {
namespace {

using test_support::ErrorOf;
using test_support::Slurp;

// A response writer that keeps what the handler wrote.
struct Recorder : http::ResponseWriter {
  http::Headers h;
  // Zero means that no header was written yet; HeaderWritten relies on this.
  int status = 0;
  std::string body;
  http::Headers& Header() override { return h; }
  void WriteHeader(int s) override {
    // The first status wins, so a later call cannot hide what the handler answered first.
    if (!status) status = s;
  }
  void Write(const void* p, size_t n) override {
    // A body written without a header implies 200, as on a real connection.
    if (!status) status = 200;
    body.append(static_cast<const char*>(p), n);
  }
  void Flush() override {}
  // There is no connection behind the recorder, so there is nothing to hand over.
  net::ConnPtr Hijack() override { return nullptr; }
  bool HeaderWritten() const override { return status != 0; }
  int Status() const override { return status; }
};

struct StringBody : http::BodyReader {
  std::string s;
  size_t pos = 0;
  explicit StringBody(std::string v) : s(std::move(v)) {}
  size_t Read(void* p, size_t n) override {
    // pos stays at or below s.size(), so the subtraction cannot wrap. At the end n becomes 0,
    // which tells the reader that the body is finished.
    n = std::min(n, s.size() - pos);
    memcpy(p, s.data() + pos, n);
    pos += n;
    return n;
  }
};

// One request to a handler: the reply envelope (exactly one was written).
nlohmann::json CallRoute(http::Handler h, const std::string& method, const std::string& body,
                         const std::string& query = "") {
  http::Request r;
  r.method = method;
  // The query is set in its raw form, without a leading question mark.
  r.rawQuery = query;
  r.body = std::make_shared<StringBody>(body);
  Recorder w;
  h(w, r);
  auto j = nlohmann::json::parse(w.body);  // a second reply would make this fail
  // Ties the HTTP status to the envelope for every call made through here: code 0 goes with 200,
  // any other code with 400.
  EXPECT_EQ(w.status, j["code"] == 0 ? 200 : 400);
  return j;
}

nlohmann::json Call(const std::string& method, const std::string& body, const std::string& query = "") {
  return CallRoute(GetPriKey, method, body, query);
}

nlohmann::json Post(http::Handler h, const nlohmann::json& body) { return CallRoute(h, "POST", body.dump()); }

TEST(GetPriKeyTest, PasswordSeedAndErrors) {
  auto byPassword = Call("POST", R"({"password":"s3cret"})");
  ASSERT_EQ(byPassword["code"], 0);
  // The seed derived from a password must lead to the same key as the password itself, so a caller
  // may send either.
  auto seed = util::GetPriKeySeed("s3cret");
  EXPECT_EQ(Call("POST", "{\"seed\":\"" + seed + "\"}")["body"], byPassword["body"]);
  // An empty password in the body does not count as given; the one in the query is used instead.
  EXPECT_EQ(Call("POST", R"({"password":""})", "password=s3cret")["body"], byPassword["body"]);
  EXPECT_EQ(Call("GET", "")["message"], "method not allowed");
  // An empty body gets the message about the missing fields, while a malformed one below fails as
  // a decoding error.
  EXPECT_EQ(Call("POST", "")["message"], "password or seed is required");
  EXPECT_EQ(Call("POST", "{bad")["code"], 3);
  EXPECT_EQ(Call("POST", R"({"seed":"*not base64*"})")["code"], 3);
}

namespace fs = std::filesystem;


// Returns the permission bits alone, without the file type. A failed stat gives 0, so a missing
// file fails any comparison with a real mode.
unsigned ModeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Sets every field that the export writes, so that a list can be compared whole after a round
// trip. The id doubles as the name.
nlohmann::json Asset(const std::string& id, int64_t updated) {
  return {{"id", id}, {"type", 1}, {"dirPath", "/"}, {"name", id}, {"keyword", ""}, {"updated", updated}, {"created", 1}};
}

// The plugin's data lives in a folder of this test binary.
class RoutesTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The folder must exist before the environment, whose RootDir is taken
  // from it.
  static void SetUpTestSuite() {
    home_ = new testpeer::TempDir("repository-routes");
    env_ = new plugin::ScopedEnvironment([](plugin::Environment& e) { e.RootDir = home_->path(); });
  }
  static void TearDownTestSuite() {
    // Reverse order of the set-up: the environment that names the folder goes before the folder
    // itself.
    delete env_;
    env_ = nullptr;
    delete home_;
    home_ = nullptr;
  }
  static std::string DataDir() { return plugin::GetPersistentDir("repository"); }
  static testpeer::TempDir* home_;
  static plugin::ScopedEnvironment* env_;
};
testpeer::TempDir* RoutesTest::home_ = nullptr;
plugin::ScopedEnvironment* RoutesTest::env_ = nullptr;

TEST_F(RoutesTest, ExportAndImport) {
  nlohmann::json list = {Asset("a", 5), Asset("b", 6)};
  // An empty password asks for a plain export, which the import below reads with an empty password
  // again.
  auto plain = Post(Export, {{"list", list}, {"version", 7}, {"password", ""}});
  ASSERT_EQ(plain["code"], 0) << plain;
  auto back = Post(Import, {{"data", plain["body"]}, {"password", ""}});
  ASSERT_EQ(back["code"], 0) << back;
  EXPECT_EQ(back["body"]["version"], 7);
  EXPECT_EQ(back["body"]["list"], list);

  auto sealed = Post(Export, {{"list", list}, {"version", 7}, {"password", "pw"}});
  ASSERT_EQ(sealed["code"], 0);
  std::string bytes = util::Base64StdDecode(sealed["body"].get<std::string>());
  EXPECT_EQ(bytes.find("pw"), std::string::npos);
  // rfind with position 0 can match at index 0 alone, so comparing its result with 0 is a prefix
  // test. The same idiom checks the error texts below.
  EXPECT_EQ(bytes.rfind(sync::kSealMagic, 0), 0u);
  EXPECT_EQ(Post(Import, {{"data", sealed["body"]}, {"password", "pw"}})["body"]["list"], list);
  // A missing password and a wrong one give the same kind of error, so a sealed export is not
  // mistaken for a damaged plain one.
  for (const char* wrong : {"", "x"}) {
    auto r = Post(Import, {{"data", sealed["body"]}, {"password", wrong}});
    EXPECT_EQ(r["code"], 3);
    EXPECT_EQ(r["message"].get<std::string>().rfind("Decryption key error:", 0), 0u) << r;
  }
  // The reverse mismatch is an error too: given a password, the import does not fall back to
  // reading the data as plain.
  auto plainWithPw = Post(Import, {{"data", plain["body"]}, {"password", "pw"}});
  EXPECT_EQ(plainWithPw["message"].get<std::string>().rfind("Decryption key error:", 0), 0u) << plainWithPw;
  // Base64 is decoded first, so this fails before any password matters; the request does not even
  // carry one.
  EXPECT_EQ(Post(Import, {{"data", "*"}})["message"], "illegal base64 data at input byte 0");

  // An export of the older form, made by other tools: AES-128-CBC with key
  // and IV the MD5 of the password, then gzip -9.
  testpeer::TempDir d("legacy-export");
  // The entry has no "updated" field, which the import must accept. The password inside the
  // document plays no part in opening it.
  d.Write("doc", R"({"list":[{"id":"L","type":2,"dirPath":"","name":"n","keyword":"","created":0}],"version":3,"password":"ignored"})");
  // "openssl md5 -r" prints the digest first, and cut keeps its 32 hex digits as key and IV. The
  // quote in the password shows that its raw characters are hashed, not a JSON-escaped form.
  // "base64 -w0" keeps the output on one line.
  testpeer::Run({"/bin/sh", "-c",
                 "cd '" + d.path() + "' && K=$(printf %s 'p\"w' | openssl md5 -r | cut -c1-32) && "
                 "openssl enc -aes-128-cbc -K $K -iv $K -in doc | gzip -9 | base64 -w0 > out"},
                {});
  auto legacy = Post(Import, {{"data", Slurp(d.path() + "/out")}, {"password", "p\"w"}});
  ASSERT_EQ(legacy["code"], 0) << legacy;
  EXPECT_EQ(legacy["body"]["list"][0]["id"], "L");
  EXPECT_EQ(legacy["body"]["version"], 3);
}

TEST_F(RoutesTest, BadBodiesGetOneReply) {
  // The six handlers that decode a JSON body must all stop at the decoding error; a handler that
  // went on and answered again would break the parse in CallRoute.
  for (http::Handler h : {http::Handler(Import), http::Handler(Export), http::Handler(Sync), http::Handler(Del),
                          http::Handler(Backup), http::Handler(DelBackup)}) {
    auto r = CallRoute(h, "POST", "x");
    EXPECT_EQ(r["code"], 3);
    EXPECT_NE(r["message"].get<std::string>().find("parse error"), std::string::npos) << r;
    EXPECT_TRUE(r["body"].is_null());
  }
  // Valid JSON of the wrong shape gets a different text, which names the value, the request type
  // and the field.
  EXPECT_EQ(CallRoute(Sync, "POST", R"({"list":5})")["message"],
            "json: cannot unmarshal number 5 into field MemberAssetSyncRequest.list of type []model.AssetConfModel");
  // 65u << 20 is 68157440 bytes. They are all spaces, so without the size check the reply would be
  // a parse error instead.
  EXPECT_EQ(CallRoute(Sync, "POST", std::string(65u << 20, ' '))["message"], "request body too large");
}

TEST_F(RoutesTest, SyncAndDelThroughTheFactory) {
  testpeer::TempDir d("routes-sync");
  // The folder "r" does not exist yet; the first sync has to make it, with the modes checked
  // below.
  nlohmann::json source = {{"type", "local"}, {"local", {{"path", d.path() + "/r"}}}};
  auto first = Post(Sync, {{"list", {Asset("a", 1)}}, {"source", source}, {"force", true}});
  ASSERT_EQ(first["code"], 0) << first;
  // The reply holds the assets that the page lacks. The repository was empty, so there are none.
  EXPECT_EQ(first["body"], nlohmann::json::array());
  std::string file = d.path() + "/r/" + sync::kRepositoryFile;
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(d.path() + "/r"), 0700u);
  // A null list counts as an empty one, so the asset stored by the first sync comes back to the
  // page.
  EXPECT_EQ(Post(Sync, {{"list", nullptr}, {"source", source}})["body"][0]["id"], "a");

  EXPECT_EQ(Post(Del, source)["code"], 0);
  EXPECT_FALSE(fs::exists(file));
  // Deleting a second time succeeds although the file is gone, so a repeated request does no harm.
  EXPECT_EQ(Post(Del, source)["code"], 0);
  // Type names are compared with their case: "Local" is not "local".
  EXPECT_EQ(Post(Sync, {{"source", {{"type", "Local"}}}})["message"], "unsupported repository type: Local");
  EXPECT_EQ(Post(Del, {{"type", "disabled"}})["message"], "repository is disabled");
  EXPECT_EQ(Post(Sync, {{"source", {{"type", "local"}}}})["message"], "local path is required");
}

TEST_F(RoutesTest, BackupMergesAndRecoversFromAnUnreadableSet) {
  std::string dir = DataDir() + "/backup-e1";
  std::string file = dir + "/" + sync::kRepositoryFile;
  auto first = Post(Backup, {{"list", {Asset("a", 1)}}, {"env", "e1"}});
  ASSERT_EQ(first["code"], 0) << first;
  // Backup answers like a sync: what the stored set has and the page lacks, here nothing.
  EXPECT_EQ(first["body"], nlohmann::json::array());
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(DataDir() + "/backup.key"), 0600u);
  // The page sends just "b", so "a" comes back from the stored set, and the file now holds the
  // merge of both.
  EXPECT_EQ(Post(Backup, {{"list", {Asset("b", 1)}}, {"env", "e1"}})["body"][0]["id"], "a");
  // Opening the file with BackupKey() also shows that the set is sealed under this installation's
  // key.
  auto stored = model::DecodeAssetList(nlohmann::ordered_json::parse(sync::Sealer(BackupKey()).Open(Slurp(file))));
  EXPECT_EQ(stored.size(), 2u);

  // A set written under another key: it moves to ".old", the new set holds the page's list.
  std::string other = sync::Sealer("another key").Seal(R"([{"id":"x","type":0,"dirPath":"","name":"","keyword":"","created":0}])");
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the next request reads it.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << other;
  auto recovered = Post(Backup, {{"list", {Asset("c", 1)}}, {"env", "e1"}});
  ASSERT_EQ(recovered["code"], 0) << recovered;
  // Nothing in the unreadable set could be merged, so the page gets nothing back, yet the backup
  // succeeds.
  EXPECT_EQ(recovered["body"], nlohmann::json::array());
  // The old set is kept byte for byte, so it can still be opened by whoever has its key.
  EXPECT_EQ(Slurp(dir + ".old/" + sync::kRepositoryFile), other);
  // No folder under the temporary ".new" name may remain after the change.
  EXPECT_FALSE(fs::exists(dir + ".new"));
  stored = model::DecodeAssetList(nlohmann::ordered_json::parse(sync::Sealer(BackupKey()).Open(Slurp(file))));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, "c");

  EXPECT_EQ(Post(DelBackup, {{"env", "e1"}})["code"], 0);
  EXPECT_FALSE(fs::exists(file));
  // Deleting a backup removes the current set but leaves the one that was set aside.
  EXPECT_TRUE(fs::exists(dir + ".old"));
  EXPECT_EQ(Post(DelBackup, {{"env", "never"}})["code"], 0);
}

TEST_F(RoutesTest, AnExistingBackupKeyFileIsNeverReplaced) {
  ASSERT_EQ(Post(Backup, {{"list", {Asset("k", 1)}}, {"env", "keyed"}})["code"], 0);
  const std::string keyFile = DataDir() + "/backup.key";
  const std::string set = DataDir() + "/backup-keyed/" + sync::kRepositoryFile;
  // Both files are remembered here, to prove after each failed backup that neither has changed.
  const std::string good = Slurp(keyFile), stored = Slurp(set);
  struct Case {
    const char* what;
    std::string bytes;
    unsigned mode;
  };
  // The damaged case is the good key with two bytes added, so a reader that took just the leading
  // 32 characters would wrongly accept it.
  std::vector<Case> cases{{"damaged", good + "\n#", 0600}, {"empty", "", 0600}};
  // Root can read a file whatever its mode, so this case would not fail there and is left out.
  if (::geteuid() != 0) cases.push_back({"unreadable", good, 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The bytes go in before the mode is set, as mode 0 would refuse the write.
    std::ofstream(keyFile, std::ios::binary | std::ios::trunc) << c.bytes;
    fs::permissions(keyFile, fs::perms(c.mode));
    auto r = Post(Backup, {{"list", {Asset("k2", 2)}}, {"env", "keyed"}});
    // A replacement key could not open the existing sets, so a bad key file must stop the backup
    // instead of being made anew.
    EXPECT_EQ(r["code"], 3);
    EXPECT_NE(r["message"].get<std::string>().find("backup key file"), std::string::npos) << r;
    // The mode is restored before the file is read for comparison and before the next case writes
    // it.
    fs::permissions(keyFile, fs::perms(0600));
    EXPECT_EQ(Slurp(keyFile), c.bytes) << "the key file is left as it was";
    EXPECT_EQ(Slurp(set), stored) << "the backup set is untouched";
    // A key failure must not be taken for an unreadable set, which would have been moved to
    // ".old".
    EXPECT_FALSE(fs::exists(DataDir() + "/backup-keyed.old"));
    EXPECT_EQ(Post(DelBackup, {{"env", "never-made"}})["code"], 0) << "deleting needs no key";
  }
  // With the original key back, the set opens again and "k" is returned: the failures lost
  // nothing.
  std::ofstream(keyFile, std::ios::binary | std::ios::trunc) << good;
  auto again = Post(Backup, {{"list", {Asset("k2", 2)}}, {"env", "keyed"}});
  ASSERT_EQ(again["code"], 0) << again;
  EXPECT_EQ(again["body"][0]["id"], "k");
}

TEST_F(RoutesTest, BackupEnvNamesOneFolder) {
  // The explicit length 3 keeps the zero byte, where a plain literal would end after "a". The last
  // name has 129 characters and is refused for its length.
  for (const std::string& env : std::vector<std::string>{"../x", "a/b", std::string("a\0b", 3), std::string(129, 'e')}) {
    auto r = Post(Backup, {{"list", {Asset("a", 1)}}, {"env", env}});
    EXPECT_EQ(r["code"], 3);
    EXPECT_EQ(r["message"], "invalid env");
    EXPECT_EQ(Post(DelBackup, {{"env", env}})["message"], "invalid env");
  }
  // Joined to the prefix as it stands, "../x" would give "backup-../x", whose first part is the
  // folder looked for here.
  EXPECT_FALSE(fs::exists(DataDir() + "/backup-..")) << "nothing was made";
  EXPECT_FALSE(fs::exists(home_->path() + "/data/x"));
  // The request has no list at all, which is accepted like an empty one.
  EXPECT_EQ(Post(Backup, {{"env", ""}})["code"], 0) << "an empty env is one folder too";
  EXPECT_TRUE(fs::exists(DataDir() + "/backup-"));
}

TEST_F(RoutesTest, BackupOfAnOlderBuildOpensWithItsKey) {
  const std::string legacyKey = "Old0Build0Key0Old0Build0Key0Old0";
  // The second field is the legacy key; the other two are left empty, so no time server is asked.
  Configure({"", legacyKey, ""});
  std::string dir = DataDir() + "/backup-legacy";
  fs::create_directories(dir);
  // The file is written in the older form: AES under the MD5 of the key, not through the Sealer.
  std::ofstream(dir + "/" + sync::kRepositoryFile, std::ios::binary)
      << util::AesEncrypt(R"([{"id":"old","type":0,"dirPath":"","name":"","keyword":"","updated":9,"created":0}])",
                          util::Md5Sum(legacyKey));
  auto r = Post(Backup, {{"list", {Asset("new", 1)}}, {"env", "legacy"}});
  // The settings are reset before the assertions, because a failing ASSERT returns at once and
  // would leave the legacy key for later tests.
  Configure({});
  ASSERT_EQ(r["code"], 0) << r;
  ASSERT_EQ(r["body"].size(), 1u);
  EXPECT_EQ(r["body"][0]["id"], "old");
  // The set was opened with the legacy key and merged, so it was not set aside as unreadable.
  EXPECT_FALSE(fs::exists(dir + ".old"));
}

TEST_F(RoutesTest, SystemInfo) {
  testpeer::TempDir d("sysinfo");
  d.Write("os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
  d.Write("machine-id", "  0123456789abcdef\n");
  // The first machine-id file is missing, so the second one counts, with its surrounding white
  // space removed.
  auto info = ReadSystemInfo(d.path() + "/os-release", d.path() + "/no-dbus-file", d.path() + "/machine-id");
  // The zeroed buffer and the size less one keep the name terminated even if gethostname cuts it
  // short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.arch, "amd64");
  // Built from ID and VERSION_ID, without the quotes, and not from the longer NAME or PRETTY_NAME.
  EXPECT_EQ(info.osVersion, "debian 12");
  EXPECT_EQ(info.hostname, host);
  EXPECT_EQ(info.machineId, "0123456789abcdef");
  EXPECT_EQ(buildOSVersion("debian", "", "x"), "debian");
  // A version without a platform is dropped, and the OS name is used alone.
  EXPECT_EQ(buildOSVersion("", "12", "Linux"), "Linux");
  d.Write("empty-release", "X=1\n");
  // A file that can be read but names no system falls back to "linux amd64", while a missing file
  // gives an empty version.
  EXPECT_EQ(ReadSystemInfo(d.path() + "/empty-release", "", "").osVersion, "linux amd64");
  EXPECT_EQ(ReadSystemInfo(d.path() + "/none", "", "").osVersion, "");

  // This call reads the machine's real files, so just the fields known on any Linux host are
  // compared.
  auto r = CallRoute(GetSystemInfo, "GET", "");
  EXPECT_EQ(r["body"]["os"], "linux");
  EXPECT_EQ(r["body"]["hostname"], host);
}

}  // namespace
}  // namespace tolvan::repository::core
