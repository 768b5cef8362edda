// SCP against Debian's sshd and its scp on loopback: the client directly, and
// the terminal's "/ssh/scp" transfers as the page and curl drive them
// (test/pageclient/scenarios/ssh.js). A folder first on the account's PATH
// takes a fake `stat` for the size check's other branches.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/sshd.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-remote-control/core/routes.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/scp/scp.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh_testing.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::remotecontrol::ssh::scp {
namespace {

using namespace std::chrono_literals;
using sshtest::ErrorOf;
using json = nlohmann::ordered_json;

// Fills as much of the buffer as it can and then returns 0 for good, which the code under test
// takes as the end of the body.
class StringReader : public myioutil::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  size_t Read(void* p, size_t n) override {
    n = std::min(n, s_.size() - pos_);
    std::memcpy(p, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

class StringWriter : public myioutil::Writer {
 public:
  void Write(const void* p, size_t n) override { s.append(static_cast<const char*>(p), n); }
  std::string s;
};

// Gives no byte until the test lets it go: a browser that stopped sending.
class StalledReader : public myioutil::Reader {
 public:
  explicit StalledReader(std::shared_future<void> release) : release_(std::move(release)) {}
  size_t Read(void*, size_t) override {
    // The wait has its own limit, so the upload's sender task ends even if a test fails to release
    // it. The 0 that follows reads as the end of the body.
    release_.wait_for(60s);
    return 0;
  }

 private:
  std::shared_future<void> release_;
};

// All tests share one SSH server and one folder of fake commands, set up once and held by static
// members. Each test gets its own folder in the account's home, and the fakes are removed after
// it.
class ScpPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      // A write to a peer that has gone then fails with an error instead of ending the test
      // process.
      signal(SIGPIPE, SIG_IGN);
      tmp_ = new testpeer::TempDir("ssh-scp-");
      ::chmod(tmp_->path().c_str(), 0755);
      bin_ = tmp_->path() + "/bin";
      std::filesystem::create_directory(bin_);
      ::chmod(bin_.c_str(), 0755);
      testpeer::SshdOptions opt;
      // The shell finds a fake scp or stat in bin_ before the real one, and falls through to the
      // system folders when there is none.
      opt.extraConfig = "SetEnv PATH=" + bin_ + ":/usr/bin:/bin\n";
      sshd_ = new testpeer::Sshd(opt);
      home_ = sshd_->dir() + "/home";
      // The browser test needs the plugin's routes on the shared backend; the other tests call the
      // client directly.
      pageclient::Backend::Shared().Register("remote-control", registerRoutes);
    });
  }

  void SetUp() override {
    // A fresh folder of the account's own per test.
    dir_ = home_ + "/t" + std::to_string(++count_);
    std::filesystem::create_directory(dir_);
    const passwd* pw = getpwnam(sshd_->user().c_str());
    ASSERT_NE(pw, nullptr);
    // The test process made the folder, but the remote scp runs as the login account and has to
    // create files in it.
    ASSERT_EQ(::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
  void TearDown() override {
    // Most tests leave no fake here, and removing a missing file is not an error. A fake left
    // behind would replace the real command in the next test.
    std::filesystem::remove(bin_ + "/stat");
    std::filesystem::remove(bin_ + "/scp");
  }

  static ClientPtr Connect() { return sshtest::ConnectTestAccount(*sshd_); }

  static inline testpeer::TempDir* tmp_;
  static inline testpeer::Sshd* sshd_;
  static inline std::string bin_, home_;
  static inline int count_ = 0;
  std::string dir_;
};

// Sends each file up, then fetches it back both as a stream and through DownloadPassThru, with a
// new client for each transfer because a session runs one command.
TEST_F(ScpPeerTest, UploadAndDownloadOddNames) {
  auto conn = Connect();
  std::string data;
  // The product alone repeats every 256 bytes; the shift adds one per 512-byte block, so byte 0 is
  // 0 and byte 512 is 1. At 700000 bytes the upload needs at least three of its 262144-byte
  // chunks.
  for (int i = 0; i < 700000; i++) data.push_back(char(i * 131 + (i >> 9)));
  struct Case {
    // The names hold what a shell would act on (quotes, a variable, backquotes, spaces) and
    // characters outside ASCII. The empty file has the end-of-data byte as its first byte after
    // the file line.
    std::string name, data;
  } cases[] = {{"it's a $HOME `x` \"q\".bin", data}, {"empty", ""}, {"中文 名.txt", "x\n"}};
  for (const auto& c : cases) {
    std::string path = dir_ + "/" + c.name;
    auto up = NewClientBySSH(conn, "UTF-8");
    up->Upload(Context(), std::make_shared<StringReader>(c.data), path, "0644", int64_t(c.data.size()));
    up->Close();
    EXPECT_EQ(fileutil::ReadFile(path), c.data) << c.name;

    // The stream stops at the announced size whatever the read size.
    auto down = NewClientBySSH(conn, "UTF-8");
    FileInfos info;
    auto stream = down->DownloadReader(path, &info);
    EXPECT_EQ(info.Filename, c.name);
    EXPECT_EQ(info.Permissions, "0644");
    EXPECT_EQ(info.Size, int64_t(c.data.size()));
    std::string got;
    // Larger than the whole file, so a read may pick up the end-of-data byte too and the stream
    // has to cut it off.
    std::vector<char> buf(1 << 20);
    for (size_t n; (n = stream->Read(buf.data(), buf.size())) > 0;) got.append(buf.data(), n);
    EXPECT_EQ(got, c.data) << c.name;
    // Reading again past the end must go on giving 0 rather than block or fail.
    EXPECT_EQ(stream->Read(buf.data(), buf.size()), 0u);
    stream->Close();
    EXPECT_EQ(ErrorOf([&] { stream->Close(); }), "scp is closed");

    auto pass = NewClientBySSH(conn, "UTF-8");
    StringWriter w;
    // Starts at -1 so that the empty file's size of 0 proves the wrapper was called.
    int64_t seen = -1;
    pass->DownloadPassThru(Context(), w, path, [&](std::shared_ptr<myioutil::Reader> r, int64_t size) {
      seen = size;
      return r;
    });
    pass->Close();
    EXPECT_EQ(w.s, c.data);
    EXPECT_EQ(seen, int64_t(c.data.size()));
  }
  conn->Close();
}

TEST_F(ScpPeerTest, RemoteErrorsAndShortOrLongBodies) {
  auto conn = Connect();
  auto down = NewClientBySSH(conn, "UTF-8");
  // The expected text ends with a line feed because ParseResponse keeps it in the message.
  EXPECT_EQ(ErrorOf([&] { down->DownloadReader(dir_ + "/missing"); }),
            "scp: " + dir_ + "/missing: No such file or directory\n");
  down->Close();

  // Both bodies are announced as 2000 bytes. The short one gives 1000 and then 0; the long one
  // fills the 2000 and still has a byte for the check that follows.
  for (auto [body, want] : {std::pair<std::string, std::string>{std::string(1000, 'a'), "upload body ended after 1000 of 2000 bytes"},
                            {std::string(2001, 'b'), "upload body holds more than 2000 bytes"}}) {
    auto up = NewClientBySSH(conn, "UTF-8");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { up->Upload(Context(), std::make_shared<StringReader>(body), dir_ + "/f", "0644", 2000); }),
              want);
    // Bounds the wait for the remote program, which would otherwise sit waiting for the rest of
    // the file.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    up->Close();
  }

  auto slow = NewClientBySSH(conn, "UTF-8");
  // Set on the client, since the context passed to Upload has no limit of its own.
  slow->Timeout = 1s;
  std::promise<void> release;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] {
              slow->Upload(Context(), std::make_shared<StalledReader>(release.get_future().share()), dir_ + "/g",
                           "0644", 10);
            }),
            "upload timeout or cancelled: context deadline exceeded");
  auto took = std::chrono::steady_clock::now() - t0;
  // Released only after the time is taken, so the reader was still blocked when Upload returned.
  release.set_value();
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 30s) << "the reader still holds its bytes: the time-out alone ended the upload";
  slow->Close();
  conn->Close();
}

// A remote `scp -f` of the test's own: it takes the first acknowledgement,
// sends `line`, takes the second and sends `data`, then stays.
void FakeRemoteScp(const std::string& bin, const std::string& line, const std::string& data) {
  std::ofstream f(bin + "/scp");
  // Both texts become printf formats inside single quotes, so they must not hold a percent sign or
  // a single quote, while an escape such as \0 is turned into its byte. Each head swallows one
  // acknowledgement, and the final sleep keeps the session open well past the bounds the tests
  // check.
  f << "#!/bin/sh\nhead -c 1 >/dev/null\nprintf '" << line << "\\n'\nhead -c 1 >/dev/null\nprintf '" << data
    << "'\nexec sleep 20\n";
  f.close();
  ::chmod((bin + "/scp").c_str(), 0755);
}

// A host that stalls mid-file, or never ends after the file, or a receiver
// that leaves: each ends the download in its bound.
TEST_F(ScpPeerTest, StalledDownloadsEndInTheirBounds) {
  auto conn = Connect();
  std::string path = dir_ + "/f";
  fileutil::WriteFile(path, "x");

  // Announces 1000000 bytes but sends 100, so the copy has to wait for data that does not come.
  FakeRemoteScp(bin_, "C0644 1000000 f", std::string(100, 'z'));
  struct Case {
    std::string what;
    std::function<bool()> gone;
    std::string error;
  } cases[] = {
      {"silent host", {}, "scp: no data from the host for 1 s"},
      {"receiver gone", [t0 = Clock::now()] { return Clock::now() - t0 > 300ms; }, "scp: the receiver is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto down = NewClientBySSH(conn, "UTF-8");
    FileInfos info;
    auto stream = down->DownloadReader(path, &info);
    EXPECT_EQ(info.Size, 1000000);
    StringWriter w;
    auto t0 = Clock::now();
    // The silent host fails at the first 250 ms timeout that finds a full second gone. The second
    // case counts its 300 ms from the building of the table, and the first case has used that up,
    // so gone is already true when it is first asked.
    EXPECT_EQ(ErrorOf([&] { CopyDownload(w, *stream, info.Size, 1s, c.gone); }), c.error);
    EXPECT_LT(Clock::now() - t0, 5s);
    // What arrived before the failure has already been passed on to the writer.
    EXPECT_EQ(w.s, std::string(100, 'z'));
    down->Close();
  }

  // Every byte is here, the end byte too, but the host does not end.
  FakeRemoteScp(bin_, "C0644 5 f", "12345\\0");
  auto down = NewClientBySSH(conn, "UTF-8");
  // Shorter than the default of five seconds, to keep the test quick; the fake sleeps far longer
  // than either.
  down->EndTimeout = 1s;
  FileInfos info;
  auto stream = down->DownloadReader(path, &info);
  StringWriter w;
  // Asks for exactly the five announced bytes, so the copy succeeds without waiting for the host
  // to end.
  CopyDownload(w, *stream, info.Size, 10s, {});
  EXPECT_EQ(w.s, "12345");
  auto t0 = Clock::now();
  // The copy is complete by now, and the error concerns only the remote command, which is still
  // sleeping when EndTimeout runs out.
  EXPECT_EQ(ErrorOf([&] { stream->Close(); }), "scp: the host did not end the transfer within the time allowed");
  EXPECT_LT(Clock::now() - t0, 5s);

  // File lines that are no file to give, refused before any byte.
  for (auto [line, error] : {std::pair<std::string, std::string>{"C0644 -5 x", "scp: negative file size in the host's file line: C0644 -5 x"},
                             {"D0755 0 d", "scp: the host sent no file: D0755 0 d"}}) {
    FakeRemoteScp(bin_, line, "");
    auto bad = NewClientBySSH(conn, "UTF-8");
    // ParseFileInfos throws before the second acknowledgement goes out, so the fake is still
    // waiting in its second head.
    EXPECT_EQ(ErrorOf([&] { bad->DownloadReader(path); }), error);
    bad->Close();
  }
  conn->Close();
}

// Targets the file line cannot name are refused before anything runs.
TEST_F(ScpPeerTest, UploadTargetsWithoutAFileName) {
  auto conn = Connect();
  for (auto [target, error] : {std::pair<std::string, std::string>{dir_ + "/a\nb.txt", "upload target's file name holds a line feed"},
                               {dir_ + "/sub/", "upload target has no file name: " + dir_ + "/sub/"}}) {
    auto up = NewClientBySSH(conn, "UTF-8");
    EXPECT_EQ(ErrorOf([&] { up->Upload(Context(), std::make_shared<StringReader>("12345"), target, "0644", 5); }),
              error);
    up->Close();
  }
  // The folder holds neither a file nor the start of one, as expected when the refusal comes
  // before the remote command.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  conn->Close();
}

// Needs no server: the parsers get their bytes from strings, and Command only builds text.
TEST(ScpProtocol, ResponsesAndFileLines) {
  // The explicit length keeps the zero byte, which would otherwise end the literal and leave
  // nothing to read.
  StringReader ok(std::string("\0", 1));
  EXPECT_EQ(ParseResponse(ok, "UTF-8").Type, 0);
  StringReader warn("\x01scp: x: denied\n");
  EXPECT_EQ(ErrorOf([&] { checkResponse(warn, "UTF-8"); }), "scp: x: denied\n");
  // The four bytes after the type are the two characters in GBK, so the result shows that the
  // message was converted to UTF-8.
  StringReader gbk("\x02\xd6\xd0\xce\xc4\n");
  EXPECT_EQ(ParseResponse(gbk, "GBK").Message, "中文\n");
  // The stream ends before a line feed, which must be an error and not a shortened message.
  StringReader cut("\x01no line end");
  EXPECT_NE(ErrorOf([&] { ParseResponse(cut, "UTF-8"); }), "<no error>");
  // 70000 bytes without a line feed pass the limit of 65536, so reading stops there rather than at
  // the end of the stream.
  StringReader endless(std::string("\x01") + std::string(70000, 'x'));
  EXPECT_EQ(ErrorOf([&] { ParseResponse(endless, "UTF-8"); }), "scp: response line too long");

  // The double space inside the name has to survive, since only the first two spaces separate
  // fields.
  FileInfos fi = ParseFileInfos({'C', "0644 12 a  b c\n"});
  EXPECT_EQ(fi.Permissions, "0644");
  EXPECT_EQ(fi.Size, 12);
  EXPECT_EQ(fi.Filename, "a  b c");
  EXPECT_EQ(fi.Message, "0644 12 a  b c\n");
  EXPECT_EQ(ErrorOf([&] { ParseFileInfos({'C', "0644 12\n"}); }), "unable to parse message as file infos");
  EXPECT_NE(ErrorOf([&] { ParseFileInfos({'C', "0644 x12 name\n"}); }), "<no error>");

  Client c;
  c.Charset = "GBK";
  // The path is converted to GBK, and its single quote is written as close, escaped quote, reopen,
  // so the shell still sees one word.
  EXPECT_EQ(c.Command("-t", "/d/中 it's"), "scp -t '/d/\xd6\xd0 it'\\''s'");
}

TEST_F(ScpPeerTest, BrowserTransfers) {
  json args = {{"port", sshd_->port()}, {"user", sshd_->user()}, {"password", sshd_->password()},
               {"dir", dir_},           {"home", home_},         {"bin", bin_},
               {"pid", int(getpid())}};
  json other = {{"globalDataId", "x"}, {"path", "/etc/passwd"}};
  // Has the same fields as a download token, but is sealed with a key made up here instead of the
  // one from plugin::AesKey().
  args["foreignToken"] = util::AesEncryptJson(nlohmann::json(other), std::string(24, 'k'));
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "ssh", "scpTransfers", args.dump(), 300);
  // The scenario's own output is attached, because the checks run in the page client and not in
  // this process.
  EXPECT_TRUE(r.ok) << r.output;
}

}  // namespace
}  // namespace tolvan::remotecontrol::ssh::scp
