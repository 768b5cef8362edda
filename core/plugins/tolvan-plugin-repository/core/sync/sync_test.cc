/*
 * Checks the merge, the sealed form and the network clock against real files, a real git remote
 * and a UDP server on loopback. The fixture gives each test its own temporary folder and a fixed
 * time, so expected timestamps are exact. Most merge tests seed the file with one sync, run
 * another with a different page list, then compare both the returned records and the file read
 * back. The clock tests change a process-wide server setting and reset it to empty at their end.
 */
#include "core/plugins/tolvan-plugin-repository/core/sync/sync.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/plugins/tolvan-plugin-repository/core/repository/test_support.h"

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/common/util/digest.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/git.h"
#include "core/plugins/tolvan-plugin-repository/core/sync/seal.h"

namespace tolvan::repository::sync {
namespace {

using test_support::ErrorOf;
using test_support::Slurp;

namespace fs = std::filesystem;
using namespace std::chrono;
using OJson = nlohmann::ordered_json;

// 2030-01-01T00:00:00Z
const TimePoint kT = TimePoint(seconds(1893456000));
// The same instant as kT in milliseconds, the unit in which the merge compares "updated".
const int64_t kTms = 1893456000000;



model::AssetConfModel Asset(const std::string& id, int64_t updated, const std::string& name = "n") {
  model::AssetConfModel a;
  a.id = id;
  a.updated = updated;
  a.name = name;
  return a;
}

class SyncTest : public ::testing::Test {
 protected:
  // The syncs of these tests run at kT.
  model::AssetList Sync(const model::MemberAssetSyncRequest& req, const std::vector<std::string>& readKeys = {}) {
    // The fixture's own Sync hides the namespace's function of that name, so the call has to be
    // qualified.
    return sync::Sync(req, readKeys, options_);
  }

  // The lambda fills the first member, nowFunc, while newRepository keeps its default. Reordering
  // the fields of SyncOptions would break this initialisation.
  SyncOptions options_{[] { return kT; }};

  model::MemberAssetSyncRequest Req(model::AssetList list, const std::string& key = "") {
    model::MemberAssetSyncRequest r;
    r.list = std::move(list);
    r.source.type = "local";
    r.source.local.path = dir_.path() + "/repo";
    r.source.encryptKey = key;
    return r;
  }
  std::string File() const { return dir_.path() + "/repo/" + kRepositoryFile; }
  // The stored records by id.
  std::map<std::string, model::AssetConfModel> Stored(const std::string& key = "") {
    std::string data = Slurp(File());
    // A new Sealer has no remembered salt or key, so this reads the file from its bytes and the
    // key text alone.
    if (!key.empty()) data = Sealer(key).Open(data);
    std::map<std::string, model::AssetConfModel> m;
    // Records of one id would collapse here, so the size of the map counts distinct ids, not
    // records.
    for (auto& a : model::DecodeAssetList(OJson::parse(data))) m[a.id] = a;
    return m;
  }

  testpeer::TempDir dir_{"sync-test"};
};

TEST_F(SyncTest, FirstSyncWritesThePageListAndReturnsNothing) {
  auto got = Sync(Req({Asset("a", 100), Asset("future", kTms + 3600000), Asset("zero", 0)}));
  EXPECT_TRUE(got.empty());
  auto m = Stored();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m["a"].updated, 100);
  EXPECT_EQ(m["future"].updated, kTms) << "a future time is written as now";
  EXPECT_EQ(m["zero"].updated, 0);
  // The raw text is searched because decoding gives 0 for the missing field too, as the line above
  // shows.
  EXPECT_EQ(Slurp(File()).find("\"updated\":0"), std::string::npos) << "updated 0 is omitted";
}

TEST_F(SyncTest, NewerWinsStrictly) {
  // The stored record is returned only when page < stored, and the page's record is written only
  // when page > stored. With 200 on both sides neither happens: nothing is returned and the file
  // keeps the name "stored".
  struct Case {
    int64_t page, stored;
    bool returned;
    int64_t fileUpdated;
    std::string fileName;
  } cases[] = {
      {100, 200, true, 200, "stored"},
      {200, 100, false, 200, "page"},
      {200, 200, false, 200, "stored"},
      {0, 200, true, 200, "stored"},
      {200, 0, false, 200, "page"},
      {0, 0, false, 0, "stored"},
  };
  for (const auto& c : cases) {
    // Without this the record of the previous case would still be in the file and the seeding sync
    // would merge with it.
    fs::remove_all(dir_.path() + "/repo");
    Sync(Req({Asset("x", c.stored, "stored")}));
    auto got = Sync(Req({Asset("x", c.page, "page")}));
    std::string label = std::to_string(c.page) + "/" + std::to_string(c.stored);
    ASSERT_EQ(got.size(), c.returned ? 1u : 0u) << label;
    if (c.returned) EXPECT_EQ(got[0].name, "stored") << label;
    auto m = Stored();
    EXPECT_EQ(m["x"].updated, c.fileUpdated) << label;
    EXPECT_EQ(m["x"].name, c.fileName) << label;
  }
}

TEST_F(SyncTest, OneSidedRecordsAndDuplicatesAndOptionalFields) {
  auto keep = Asset("keep", 500, "stored");
  keep.description = "";
  keep.sort = 0;
  keep.delFlag = "1";
  Sync(Req({keep, Asset("s", 500, "stored"), Asset("future", 50)}));
  // Two page records of one id, both newer: the later in list order is
  // written, and it is the one the stored record is compared with.
  auto got = Sync(Req({Asset("p", 10), Asset("s", 900, "first"), Asset("s", 600, "second"), Asset("future", 10)}));
  // Results follow the order of the stored list. "keep" is returned because the page lacks it,
  // "future" because 10 is older than 50, and "s" is not, since the page's last record of it has
  // 600 against 500.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "keep");
  EXPECT_EQ(got[0].description, std::optional<std::string>(""));
  EXPECT_EQ(got[0].sort, std::optional<int64_t>(0));
  EXPECT_EQ(got[0].delFlag, std::optional<std::string>("1"));
  EXPECT_FALSE(got[0].memberId.has_value());
  EXPECT_EQ(got[1].id, "future");
  auto m = Stored();
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m["s"].name, "second");
  EXPECT_EQ(m["p"].updated, 10);
  // Fields set to an empty text or to zero must be written out, while a field that was never set
  // must not appear at all.
  std::string text = Slurp(File());
  EXPECT_NE(text.find("\"description\":\"\""), std::string::npos);
  EXPECT_NE(text.find("\"sort\":0"), std::string::npos);
  EXPECT_EQ(text.find("memberId"), std::string::npos);
}

TEST_F(SyncTest, SealedFileAndItsFailures) {
  Sync(Req({Asset("a", 1)}, "k1"));
  std::string sealed = Slurp(File());
  EXPECT_EQ(sealed.rfind(kSealMagic, 0), 0u);
  EXPECT_EQ(sealed.find("\"a\""), std::string::npos);
  EXPECT_EQ(Sync(Req({Asset("b", 1)}, "k1")).size(), 1u);
  // Read again because the sync above added "b" and sealed the file anew; the cases below compare
  // with these bytes.
  sealed = Slurp(File());

  // With a key, each failure to open carries the decryption prefix, including plain "[]", which
  // has neither magic nor gzip start. Without a key the stored bytes go straight to the JSON
  // parser, so sealed or empty content gives a parse error instead.
  struct Case {
    std::string content;  // "" keeps the sealed file
    std::string key, prefix;
  } cases[] = {
      {"", "k2", "decryption authentication failed:cipher: message authentication failed"},
      {"", "", "[json.exception.parse_error"},
      {"[]", "k1", "decryption authentication failed:"},
      {"\x01", "k1", "decryption authentication failed:"},
      {"EMPTY", "k1", "decryption authentication failed:"},
      {"EMPTY", "", "[json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    // An empty content already stands for the sealed file, so a truly empty file needs the marker
    // EMPTY.
    std::string content = c.content.empty() ? sealed : c.content == "EMPTY" ? "" : c.content;
    std::ofstream(File(), std::ios::binary | std::ios::trunc) << content;
    std::string err = ErrorOf([&] { Sync(Req({Asset("c", 1)}, c.key)); });
    EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << err;
    EXPECT_EQ(Slurp(File()), content) << "a failed sync leaves the file as it was";
  }
}

TEST_F(SyncTest, OlderFormAndReadKeysAreReplacedBySealedForm) {
  fs::create_directories(dir_.path() + "/repo");
  std::string json = model::EncodeAssetList({Asset("old", 7)}).dump();
  // Uses the MD5 of the key text as the AES key, matching what Sealer::Open does for data with a
  // gzip start.
  std::ofstream(File(), std::ios::binary) << util::AesEncrypt(json, util::Md5Sum("old key"));
  // Under the older form a wrong key decrypts to garbage: the key that gives JSON is taken.
  auto got = Sync(Req({Asset("new", 8)}, "new key"), {"old key"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "old");
  // Opening with the new key alone shows that the file was rewritten under it, and both records
  // survived the change.
  EXPECT_EQ(Stored("new key").size(), 2u);
  EXPECT_EQ(Slurp(File()).rfind(kSealMagic, 0), 0u);
}

TEST_F(SyncTest, AMergeThatChangesNothingWritesNothing) {
  for (const std::string key : {"", "k"}) {
    SCOPED_TRACE(key);
    fs::remove_all(dir_.path() + "/repo");
    Sync(Req({Asset("a", 1), Asset("b", 2)}, key));
    const std::string first = Slurp(File());
    Sync(Req({Asset("a", 1), Asset("b", 2)}, key));
    // The page's "b" at 1 is older than the stored 2, so it is returned to the page but the file
    // has nothing to gain.
    Sync(Req({Asset("b", 1)}, key));
    Sync(Req({}, key));
    // With the key "k" this also catches a rewrite of equal records, because a second seal would
    // draw another nonce and give different bytes.
    EXPECT_EQ(Slurp(File()), first) << "the same records: the file is left as it was";
    Sync(Req({Asset("b", 3)}, key));
    EXPECT_NE(Slurp(File()), first);
    EXPECT_EQ(Stored(key)["b"].updated, 3);
  }
  // A record with a time later than now is still written as now.
  fs::remove_all(dir_.path() + "/repo");
  fs::create_directories(dir_.path() + "/repo");
  std::ofstream(File(), std::ios::binary) << model::EncodeAssetList({Asset("f", kTms + 5000)}).dump();
  // The empty page adds nothing, yet the stored time is 5 seconds ahead and is cut back to now, so
  // the merged list differs from the stored one and is written.
  Sync(Req({}));
  EXPECT_EQ(Stored()["f"].updated, kTms);
}

// Ten syncs of an unchanged list to a git remote, with a key: one commit.
TEST_F(SyncTest, UnchangedSyncsMakeNoGitCommits) {
  const std::string bare = dir_.path() + "/remote.git";
  test_support::Git({"init", "-q", "--bare", "-b", "main", bare});
  // The factory ignores the source it is given, so each sync works on the bare remote made above.
  options_.newRepository = [bare](const repository::RepositorySource&) {
    repository::GitConfig c;
    c.repository = bare;
    return repository::NewGitRepository(c, true);
  };
  auto req = Req({Asset("a", 1)}, "git key");
  req.source.type = "git";
  // The first sync writes the file and the other nine find it unchanged. The key matters: a
  // needless write would seal to new bytes and so add a commit.
  for (int i = 0; i < 10; i++) Sync(req);
  EXPECT_EQ(test_support::Git({"--git-dir", bare, "rev-list", "--count", "main"}), "1");
}

TEST_F(SyncTest, ConcurrentSyncsOfOneSourceKeepBothRecords) {
  // Both requests name the same source, so they share one lock and the later sync reads what the
  // earlier one wrote. Without it both could start from a missing file and the last write would
  // drop the other's record.
  for (int round = 0; round < 3; round++) {
    fs::remove_all(dir_.path() + "/repo");
    std::thread t1([&] { Sync(Req({Asset("one", 1)}, "k")); });
    std::thread t2([&] { Sync(Req({Asset("two", 2)}, "k")); });
    t1.join();
    t2.join();
    auto m = Stored("k");
    EXPECT_EQ(m.size(), 2u);
  }
}

TEST(SealerTest, RoundTripTamperAndOlderFormFromOpenssl) {
  Sealer s("pw");
  std::string sealed = s.Seal("hello");
  EXPECT_EQ(Sealer("pw").Open(sealed), "hello");
  EXPECT_NE(Sealer("pw").Seal("hello"), sealed) << "fresh salt and nonce";
  // A sealed empty text is exactly 52 bytes, the shortest input that passes the length check.
  EXPECT_EQ(s.Open(s.Seal("")), "");
  // Offset 9 lies in the salt (8 to 23), 30 in the nonce (24 to 35), and the last byte belongs to
  // the tag.
  for (size_t at : {size_t(9), size_t(30), sealed.size() - 1}) {
    std::string t = sealed;
    t[at] ^= 1;
    EXPECT_EQ(ErrorOf([&] { Sealer("pw").Open(t); }), "cipher: message authentication failed") << at;
  }
  EXPECT_EQ(ErrorOf([&] { Sealer("x").Open(sealed); }), "cipher: message authentication failed");
  EXPECT_EQ(ErrorOf([&] { Sealer("pw").Open(sealed.substr(0, 40)); }), "sealed data is too short");

  // The older form as another tool writes it.
  testpeer::TempDir d("seal-test");
  std::string hexKey;
  // The bytes are taken as unsigned so that the shift yields an index from 0 to 15.
  for (unsigned char c : util::Md5Sum("pw")) {
    static const char* h = "0123456789abcdef";
    hexKey += h[c >> 4];
    hexKey += h[c & 15];
  }
  d.Write("plain", R"({"list":[],"version":7})");
  testpeer::Run({"/bin/sh", "-c",
                 "openssl enc -aes-128-cbc -K " + hexKey + " -iv " + hexKey + " -in '" + d.path() + "/plain' | gzip -9 > '" +
                     d.path() + "/legacy'"},
                {});
  EXPECT_EQ(Sealer("pw").Open(Slurp(d.path() + "/legacy")), R"({"list":[],"version":7})");
}

// A one-shot SNTP server on loopback that answers with a fixed time, or
// stays silent.
class FakeNtp {
 public:
  explicit FakeNtp(bool answer) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The bind asked for port 0, so the system picked a free port, which is read back here for
    // Address.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket is bound. When silent, the socket stays open but nobody reads
    // it, so a query gets no reply and has to time out.
    if (answer) thread_ = std::thread([this] { Serve(); });
  }
  ~FakeNtp() {
    ::shutdown(fd_, SHUT_RDWR);
    // The join comes before the close, so Serve cannot be left using a closed descriptor.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    unsigned char req[48];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n != 48) return;
    unsigned char rep[48] = {0x24, 1};  // version 4, server mode, stratum 1
    memcpy(rep + 24, req + 40, 8);      // originate = the client's transmit time
    // NTP counts seconds from 1900, which is 2208988800 before the Unix epoch. The sum,
    // 4102444800, still fits the 32-bit field.
    uint64_t secs = 1893456000ull + 2208988800ull;
    // Network byte order: i = 0 shifts by 24 and puts the highest byte at offset 40.
    for (int i = 0; i < 4; i++) rep[40 + i] = uint8_t(secs >> (24 - 8 * i));
    rep[44] = 0x80;  // half a second
    ::sendto(fd_, rep, sizeof rep, 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(NtpTest, TransmitTimeOfTheServerElseTheLocalClock) {
  {
    FakeNtp ntp(true);
    SetNTPServer(ntp.Address());
    EXPECT_EQ(duration_cast<milliseconds>(GetNTPTime().time_since_epoch()).count(), kTms + 500);
  }
  {
    FakeNtp silent(false);
    SetNTPServer(silent.Address());
    auto start = steady_clock::now();
    auto before = system_clock::now();
    TimePoint t = GetNTPTime();
    auto took = steady_clock::now() - start;
    EXPECT_GE(t, before);
    // The whole 5-second wait must pass before the local clock is used; the upper bound is loose
    // to allow for a slow machine.
    EXPECT_GE(took, seconds(5));
    EXPECT_LT(took, seconds(30));
  }
  // The setting outlives this test, so it is cleared for later ones, and the empty server is
  // checked at the same time.
  SetNTPServer("");
  auto before = system_clock::now();
  EXPECT_GE(GetNTPTime(), before);
}

TEST(NtpTest, SyncRunsOnTheServersTime) {
  FakeNtp ntp(true);
  SetNTPServer(ntp.Address());
  testpeer::TempDir d("sync-ntp");
  model::MemberAssetSyncRequest r;
  r.source.type = "local";
  r.source.local.path = d.path();
  r.list = {Asset("a", kTms + 3600000)};
  // Outside the fixture this is the namespace's own Sync with default options, so its clock is
  // GetNTPTime. The record is an hour ahead and is cut back to the server's time, half a second
  // past kTms.
  Sync(r);
  SetNTPServer("");
  auto list = model::DecodeAssetList(OJson::parse(Slurp(d.path() + "/" + kRepositoryFile)));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].updated, kTms + 500);
}

}  // namespace
}  // namespace tolvan::repository::sync
