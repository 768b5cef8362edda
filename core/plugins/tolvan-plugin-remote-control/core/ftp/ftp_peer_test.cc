// The file manager session as the page drives it
// (test/pageclient/scenarios/ftp-session.js), against Debian's sshd with
// SFTP and without it, on loopback.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/common/http/static.h"
#include "core/common/testpeer/sshd.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/sshutil/sshutil.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/master.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/hostile_sftp_testing.h"
#include "core/plugins/tolvan-plugin-remote-control/core/routes.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::remotecontrol::ftp {
namespace {

using json = nlohmann::ordered_json;

// A file that cannot be opened gives an empty string rather than an error, so a missing log or
// record shows up as a failed comparison in the calling test.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Callers put paths between single quotes, so a path must not hold a single quote itself. The
// result keeps the trailing newline of the last command, which callers strip before comparing.
std::string Sh(const std::string& script) { return testpeer::Run({"/bin/sh", "-c", script}, {}); }

// Loads the files directly under the "proto" folder into memory, keyed as "proto/<name>", and
// installs them as the public static files. Subfolders are not descended into, and a missing
// folder throws.
void ServePageSchemas() {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(std::string(TOLVAN_WEB_DIST) + "/proto"))
    files["proto/" + e.path().filename().string()] = Slurp(e.path().string());
  master::SetPublicStaticFS(http::FileTree::FromMap(std::move(files)));
}

// Fixture that runs page scenarios against two shared SSH servers, one with SFTP and one without.
// A test prepares files on disk, passes their paths and the login as JSON to a scenario script,
// and afterwards checks what the script cannot see, such as server logs or the known-hosts file.
// Servers, backend and environment belong to the whole process, so a test that changes them
// affects the ones that follow.
class FtpPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite setup runs again on each round of a repeated test run; the flag keeps the servers
    // from being started and the routes from being registered twice.
    static std::once_flag once;
    std::call_once(once, [] {
      // Peers leave in the middle of transfers here. By default a write to a closed socket would
      // end the whole test process; ignored, it is an ordinary write error.
      signal(SIGPIPE, SIG_IGN);
      ::umask(022);
      sshd_ = new testpeer::Sshd();
      testpeer::SshdOptions o;
      // Without the SFTP subsystem the file manager has to work through shell commands.
      o.sftp = false;
      noSftp_ = new testpeer::Sshd(o);
      auto& be = pageclient::Backend::Shared();
      be.Register("remote-control", registerRoutes);
      be.Register("remote-control", registerTestRoutes);
      ServePageSchemas();
    });
  }

  // The account must exist in the password database, since the looked-up entry is dereferenced
  // directly.
  static std::string Home(const testpeer::Sshd& s) { return getpwnam(s.user().c_str())->pw_dir; }

  static json Base(const testpeer::Sshd& s) {
    return {{"port", s.port()}, {"user", s.user()}, {"password", s.password()}, {"home", Home(s)}};
  }

  // A fresh folder in the account's home, owned by it, holding files a and
  // c ("abc"), "a b.txt" and a folder sub.
  static std::string Fixture(const testpeer::Sshd& s, const std::string& name) {
    std::string d = Home(s) + "/" + name;
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d + "/sub");
    std::ofstream(d + "/a") << "a";
    std::ofstream(d + "/c") << "abc";
    std::ofstream(d + "/a b.txt") << "spaced";
    // Comes last because the files were created by the test process; the recursive change covers
    // only what exists at this moment, so a file added later needs its own chown.
    Sh("chown -R '" + s.user() + "' '" + d + "'");
    return d;
  }

  static void Run(const std::string& scenario, const json& args, int timeoutSeconds = 180,
                  const std::string& file = "ftp-session") {
    // The scenario's verdict is an EXPECT, not an ASSERT, so the caller goes on after a failure
    // and still restores PATH or TMPDIR and removes large files.
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), file, scenario, args.dump(), timeoutSeconds);
    EXPECT_TRUE(r.ok) << r.output;
  }
  static void RunHandover(const std::string& scenario, const json& args) { Run(scenario, args, 300, "ftp-handover"); }
  static void RunTransfers(const std::string& scenario, const json& args) { Run(scenario, args, 300, "ftp-transfers"); }

  // A fresh folder of the account's home, for remote fixtures.
  static std::string RemoteDir(const testpeer::Sshd& s, const std::string& name) {
    // Unlike Fixture, this leaves the folder with the test process, so callers fill it first and
    // then hand it over with Own.
    std::string d = Home(s) + "/" + name;
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
  }
  static void Own(const testpeer::Sshd& s, const std::string& d) { Sh("chown -R '" + s.user() + "' '" + d + "'"); }

  // Counts successful password logins in the server's log. The log grows over the whole run, so
  // only the difference between two calls means anything. The space after the user name keeps a
  // longer name with the same beginning from matching, and the step past each hit keeps the search
  // from finding it again.
  static size_t Logins(const testpeer::Sshd& s) {
    std::string log = Slurp(s.dir() + "/sshd.log");
    size_t n = 0;
    for (size_t at = 0; (at = log.find("Accepted password for " + s.user() + " ", at)) != std::string::npos; at++) n++;
    return n;
  }

  // A file that is already absent is not an error.
  static void ForgetHosts() { std::filesystem::remove(sshutil::KnownHostsPath()); }

  static inline testpeer::Sshd* sshd_;
  static inline testpeer::Sshd* noSftp_;
};

TEST_F(FtpPeerTest, UnknownHostKeyIsAskedEveryTimeUntilKept) {
  ForgetHosts();
  std::string pub = sshd_->dir() + "/host_ed25519.pub";
  // Reduces the ssh-keygen line to the bare digest: everything up to "MD5:" goes, then everything
  // from the next space, then the colons, leaving 32 hex digits.
  std::string md5 = Sh("ssh-keygen -l -E md5 -f '" + pub + "' | sed 's/.*MD5://; s/ .*//; s/://g'");
  // The second field of a public key line is the base64 key blob; the fingerprint is the hash of
  // its decoded bytes.
  std::string sha1 = Sh("cut -d' ' -f2 '" + pub + "' | base64 -d | sha1sum | cut -d' ' -f1");
  // For "abc\n" the last other character is at 2, so erasing starts at 3. On empty output npos + 1
  // wraps to 0 and nothing is erased; the size checks below then catch the failed pipeline.
  md5.erase(md5.find_last_not_of("\n") + 1);
  sha1.erase(sha1.find_last_not_of("\n") + 1);
  ASSERT_EQ(md5.size(), 32u);
  ASSERT_EQ(sha1.size(), 40u);
  json args = Base(*sshd_);
  args["keyType"] = "ssh-ed25519";
  args["md5"] = md5;
  args["sha1"] = sha1;
  // Drops seven characters, the length of "SHA256:". A 32-byte digest takes 43 base64 characters,
  // and OpenSSH leaves out the padding, so one "=" completes the 44.
  args["sha256"] = sshd_->Fingerprint("ed25519").substr(7) + "=";
  args["download"] = fileutil::GetDownloadDir();
  size_t logins = Logins(*sshd_);
  Run("hostKeyFirstVisit", args);
  // Only the session the page allowed logged in: refusals, answers that do
  // not decode and a page that left never reach the login.
  EXPECT_EQ(Logins(*sshd_), logins + 1);
  EXPECT_FALSE(std::filesystem::exists(sshutil::KnownHostsPath())) << Slurp(sshutil::KnownHostsPath());
}

TEST_F(FtpPeerTest, KeptKeyIsAnnouncedAndAChangedOneAskedAgain) {
  ForgetHosts();
  json args = Base(*sshd_);
  args["phase"] = "known";
  Run("hostKeyPersist", args);
  // An address with a port other than 22 is written in brackets with the port after it. The
  // expected line ends in CR LF, so a bare LF would not match.
  std::string line = "[127.0.0.1]:" + std::to_string(sshd_->port()) + " " + sshd_->PublicLine("ed25519") + "\r\n";
  std::string before = Slurp(sshutil::KnownHostsPath());
  EXPECT_NE(before.find(line), std::string::npos) << before;
  // Must come after the first scenario has stored the old key: only then does the host present a
  // key that differs from the kept one.
  sshd_->ReplaceEd25519Key();
  Run("hostKeyChanged", args);
  EXPECT_EQ(Slurp(sshutil::KnownHostsPath()), before) << "a refusal changed the file";
}

TEST_F(FtpPeerTest, InitFailuresCloseWithTheirText) { Run("initFailures", Base(*sshd_)); }

TEST_F(FtpPeerTest, BorrowedTerminalClientOutlivesTheFileManager) {
  json args = Base(*sshd_);
  args["dir"] = Fixture(*sshd_, "borrowed");
  Run("borrowed", args);
}

TEST_F(FtpPeerTest, PlainRequests) {
  testpeer::TempDir local("ftp-local-");
  json args = Base(*sshd_);
  args["dir"] = Fixture(*sshd_, "requests");
  args["localDir"] = local.path();
  Run("requests", args);
}

TEST_F(FtpPeerTest, OpenFileHandsFileUrlsToTheDesktopOpener) {
  testpeer::TempDir stub("ftp-opener-");
  testpeer::TempDir empty("ftp-no-opener-");
  std::string record = stub.path() + "/record";
  std::string script = stub.path() + "/xdg-open";
  // The stub appends each argument on a line of its own. It needs only its absolute interpreter
  // and the shell's built-in printf, so it works with a PATH that holds nothing else.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record + "'\n";
  ::chmod(script.c_str(), 0755);
  // Copied into a string because the pointer from getenv may not survive the setenv calls below.
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  json args = Base(*sshd_);
  // One absolute path with a space, which must arrive as %20, and one relative path, which must be
  // resolved against the working folder.
  args["paths"] = {stub.path() + "/a b.txt", "c"};
  setenv("PATH", stub.path().c_str(), 1);
  Run("openFiles", args);
  // The second round finds no opener at all. The exact comparison at the end also shows that this
  // round added nothing to the record.
  setenv("PATH", empty.path().c_str(), 1);
  Run("openFiles", args);
  setenv("PATH", oldPath.c_str(), 1);
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(Slurp(record), "file://" + stub.path() + "/a%20b.txt\nfile://" + cwd + "/c\n");
}

TEST_F(FtpPeerTest, ShellClientQueueLimitAndChannelTable) { Run("channelsAndQueue", Base(*noSftp_)); }

// --- hand-over routes ---

TEST_F(FtpPeerTest, UploadsResumeFromTheSizeThere) {
  // A file left by an earlier run would change the size that resuming starts from.
  std::filesystem::remove_all(Home(*sshd_) + "/up");
  RunHandover("upload", Base(*sshd_));
}

TEST_F(FtpPeerTest, DownloadsToTheBrowser) {
  json args = Base(*sshd_);
  args["dir"] = Fixture(*sshd_, "downloads");
  RunHandover("download", args);
}

TEST_F(FtpPeerTest, ZipsAreBuiltWhileSent) {
  std::string srv = Home(*sshd_) + "/srv";
  std::filesystem::remove_all(srv);
  std::filesystem::create_directories(srv + "/a/deep");
  std::filesystem::create_directories(srv + "/bad");
  std::ofstream(srv + "/a/one.txt") << "one";
  std::ofstream(srv + "/a/deep/d.txt") << "deep data";
  std::ofstream(srv + "/b.txt") << "b";
  std::ofstream(srv + "/bad/z.txt") << "secret";
  // A name another system reads as a path that climbs out.
  std::ofstream(srv + "/a/..\\..\\evil.txt") << "evil";
  // The mode is taken away after the chown, so even as owner the account, unless it is root,
  // cannot open z.txt and the walk meets a failure midway through an archive.
  Sh("chown -R '" + sshd_->user() + "' '" + srv + "' && chmod 000 '" + srv + "/bad/z.txt'");
  testpeer::TempDir scratch("ftp-zips-");
  json args = Base(*sshd_);
  args["srv"] = srv;
  args["scratch"] = scratch.path();
  RunHandover("zips", args);
}

TEST_F(FtpPeerTest, DirectDownloadsAreQueueTasks) {
  std::string dir = Fixture(*sshd_, "direct");
  std::string big = dir + "/big.bin";
  // Random bytes make the checksum sensitive to a lost, repeated or swapped block. In blocks of
  // 1048575 bytes the file is 95 full ones and a last one of 385375, so the short tail is covered
  // too. The separate chown is needed because Fixture has already done its own.
  Sh("head -c 100000000 /dev/urandom > '" + big + "' && chown '" + sshd_->user() + "' '" + big + "'");
  std::string sum = Sh("sha256sum '" + big + "' | cut -d' ' -f1");
  sum.erase(sum.find_last_not_of("\n") + 1);
  testpeer::TempDir local("ftp-direct-local-");
  std::ofstream(local.path() + "/here.txt") << "on this disk";
  json args = Base(*sshd_);
  args["big"] = big;
  args["bigSha256"] = sum;
  args["localFile"] = local.path() + "/here.txt";
  RunHandover("direct", args);
  std::filesystem::remove(big);
}

TEST_F(FtpPeerTest, EditsGoBackOnEverySave) {
  testpeer::TempDir tmp("ftp-edit-tmp-");
  std::string old = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  // A temp folder of its own lets the scenario look at the edit copies without meeting files of
  // other programs.
  setenv("TMPDIR", tmp.path().c_str(), 1);
  json args = Base(*sshd_);
  args["dir"] = Fixture(*sshd_, "edits");
  args["tmp"] = tmp.path();
  RunHandover("edits", args);
  // Setting an empty TMPDIR is not the same as having none, so the variable is removed in that
  // case.
  if (old.empty()) unsetenv("TMPDIR");
  else setenv("TMPDIR", old.c_str(), 1);
}

// --- transfer channels ---

constexpr int64_t kMtime = 1600000000;

TEST_F(FtpPeerTest, DownloadsLandInsideTheChosenFolder) {
  std::string R = RemoteDir(*sshd_, "down");
  for (const char* d : {"/a/deep", "/x", "/y"}) std::filesystem::create_directories(R + d);
  std::ofstream(R + "/a/one.txt") << "one";
  std::ofstream(R + "/a/deep/d.txt") << "deep";
  std::ofstream(R + "/x/b.txt") << "x";
  // Same name as in /x but different content, so a collision in one target folder shows which file
  // survived.
  std::ofstream(R + "/y/b.txt") << "y";
  std::ofstream(R + "/a:b.txt") << "colon";
  std::ofstream(R + "/locked.txt") << "secret";
  Own(*sshd_, R);
  // The time is set after the contents, since writing would move it again. Mode 0666 is one that a
  // plain create under umask 022 cannot give (it would be 0644), so a kept mode can be told from a
  // default one.
  Sh("chmod 0666 '" + R + "/a/one.txt' && chmod 000 '" + R + "/locked.txt' && touch -d @" + std::to_string(kMtime) +
     " '" + R + "/a/one.txt'");
  testpeer::TempDir local("ftp-down-"), linked("ftp-linked-"), outside("ftp-outside-");
  json args = Base(*sshd_);
  args["remote"] = R;
  args["local"] = local.path();
  args["linked"] = linked.path();
  args["outside"] = outside.path();
  args["mtime"] = kMtime;
  RunTransfers("downloads", args);
}

TEST_F(FtpPeerTest, StoppedDownloadLeavesNothingAndResumesFromTheStart) {
  std::string R = RemoteDir(*sshd_, "stop");
  std::string big = R + "/big.bin";
  Sh("head -c 300000000 /dev/urandom > '" + big + "'");
  Own(*sshd_, R);
  std::string sum = Sh("sha256sum '" + big + "' | cut -d' ' -f1");
  sum.erase(sum.find_last_not_of("\n") + 1);
  testpeer::TempDir local("ftp-stop-");
  json args = Base(*sshd_);
  args["big"] = big;
  args["bigSha256"] = sum;
  args["local"] = local.path();
  RunTransfers("stopResume", args);
  std::filesystem::remove_all(R);
}

// The scripted server's listing of "hostile" holds names that climb out.
TEST_F(FtpPeerTest, HostileListingsStayInsideTheChosenFolder) {
  testpeer::TempDir remote("ftp-hostile-remote-"), local("ftp-hostile-local-");
  std::filesystem::create_directories(remote.path() + "/hostile");
  std::ofstream(remote.path() + "/hostile/ok.txt") << "ok";
  testing::HostileSftpServer server(std::string(TOLVAN_FTP_TESTDATA) + "/hostile_sftp.py", remote.path());
  // The chosen folder lies one level inside the temp folder, so a name that climbs out by one step
  // lands in a place the test still owns.
  std::filesystem::create_directories(local.path() + "/dl");
  json args = {{"port", server.port}, {"user", "anyone"}, {"password", server.password}};
  args["hostile"] = remote.path() + "/hostile";
  args["local"] = local.path() + "/dl";
  RunTransfers("hostileListing", args);
}

// A local tree: run.sh 0755 and sub/data.txt 0644, both with an old mtime.
std::string LocalTree(const testpeer::TempDir& dir) {
  std::string t = dir.path() + "/tree";
  std::filesystem::create_directories(t + "/sub");
  std::ofstream(t + "/run.sh") << "#!/bin/sh\necho hi\n";
  std::ofstream(t + "/sub/data.txt") << "data";
  // The temp folder itself is opened to 0755 so that accounts other than its owner can enter it.
  // Only the two files get the old time; the folders keep the current one.
  Sh("chmod 0755 '" + t + "/run.sh' && chmod 0644 '" + t + "/sub/data.txt' && chmod 0755 '" + dir.path() + "' && touch -d @" +
     std::to_string(kMtime) + " '" + t + "/run.sh' '" + t + "/sub/data.txt'");
  return t;
}

TEST_F(FtpPeerTest, UploadsKeepLayoutModesAndTimes) {
  testpeer::TempDir src("ftp-up-src-"), local("ftp-up-local-");
  json args = Base(*sshd_);
  args["tree"] = LocalTree(src);
  args["remoteDir"] = RemoteDir(*sshd_, "uploads");
  args["scpDir"] = RemoteDir(*sshd_, "scpdir");
  Own(*sshd_, args["remoteDir"]);
  Own(*sshd_, args["scpDir"]);
  args["local"] = local.path();
  RunTransfers("uploads", args);
}

TEST_F(FtpPeerTest, CrossServerCopiesGoFromOneSessionToTheOther) {
  std::string tree = RemoteDir(*sshd_, "cross") + "/tree";
  std::filesystem::create_directories(tree + "/sub");
  std::ofstream(tree + "/run.sh") << "#!/bin/sh\n";
  std::ofstream(tree + "/sub/data.txt") << "data";
  Own(*sshd_, Home(*sshd_) + "/cross");
  Sh("chmod 0755 '" + tree + "/run.sh' && touch -d @" + std::to_string(kMtime) + " '" + tree + "/sub/data.txt'");
  json args = Base(*sshd_);
  args["tree"] = tree;
  // The target session is on the server without SFTP, so the copy crosses between two kinds of
  // file client.
  args["second"] = Base(*noSftp_);
  args["second"]["targetDir"] = RemoteDir(*noSftp_, "target");
  Own(*noSftp_, args["second"]["targetDir"]);
  RunTransfers("crossServer", args);
}

TEST_F(FtpPeerTest, OpenedDownloadSendsItsChangesBack) {
  std::string R = RemoteDir(*sshd_, "open");
  std::ofstream(R + "/notes.txt") << "notes";
  Own(*sshd_, R);
  testpeer::TempDir stub("ftp-open-stub-");
  std::string record = stub.path() + "/record";
  std::string script = stub.path() + "/xdg-open";
  // The edit comes two seconds after the opener starts, as a save separate from the download.
  // printf adds no newline, so "notes" becomes "notes+edit".
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record + "'\n/bin/sleep 2\nprintf '+edit' >> \"$1\"\n";
  ::chmod(script.c_str(), 0755);
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  // The stub's folder goes in front of the old PATH, so it wins the lookup while other programs
  // are still found.
  setenv("PATH", (stub.path() + ":" + oldPath).c_str(), 1);
  json args = Base(*sshd_);
  args["file"] = R + "/notes.txt";
  args["record"] = record;
  args["tempRoot"] = plugin::GetPersistentDir("remote-control") + "/temp";
  RunTransfers("openForEdit", args);
  setenv("PATH", oldPath.c_str(), 1);
}

// --- bulk channels ---

TEST_F(FtpPeerTest, BulkChannelsQuickAndByWalk) {
  for (auto* server : {sshd_, noSftp_}) {
    SCOPED_TRACE(server == sshd_ ? "sftp" : "shell commands");
    testpeer::TempDir outside("ftp-bulk-outside-");
    std::ofstream(outside.path() + "/keep.txt") << "keep";
    ::chmod(outside.path().c_str(), 0751);
    json args = Base(*server);
    args["dir"] = Home(*server) + "/bulk";
    args["outside"] = outside.path();
    // getpwnam may return storage that the next lookup overwrites, and Base and Home look up
    // accounts too, so the entry is fetched after them and read at once.
    auto* pw = getpwnam(server->user().c_str());
    args["uid"] = pw->pw_uid;
    args["gid"] = pw->pw_gid;
    Run("remoteBulk", args, 300, "ftp-bulk");
  }
}

TEST_F(FtpPeerTest, BulkChannelsOnThisDisk) {
  testpeer::TempDir local("ftp-bulk-local-"), outside("ftp-bulk-outside-");
  std::ofstream(outside.path() + "/keep.txt") << "keep";
  json args = Base(*sshd_);
  args["localDir"] = local.path() + "/work";
  args["outside"] = outside.path();
  Run("localBulk", args, 300, "ftp-bulk");
}

TEST_F(FtpPeerTest, QuickDeleteOfANameInTheHostsCharset) {
  std::string dir = RemoteDir(*sshd_, "gbk");
  // These bytes are not valid UTF-8: 0xd6 opens a two-byte sequence that 0xd0 cannot continue. The
  // file is therefore reachable only when names are converted to the host's charset. The dot also
  // ends the last hex escape; a hex digit in its place would be read as part of it.
  std::ofstream(dir + "/\xd6\xd0\xce\xc4.txt") << "gbk";
  Own(*sshd_, dir);
  json args = Base(*sshd_);
  args["dir"] = dir;
  Run("gbkBulk", args, 300, "ftp-bulk");
}

}  // namespace
}  // namespace tolvan::remotecontrol::ftp
