// The shell-command client: listing lines parsed alone, and every operation
// against sshd through the test account, whose shell prints a banner first.
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/cmd_file_client.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/file_browser_testing.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/ssh_cmd_executor.h"

namespace tolvan::remotecontrol::common_file_browser {
namespace {

using namespace std::chrono_literals;
using sftp::testing::ErrorOf;

// Builds the expected time in the local zone. tm counts years from 1900 and months from 0;
// tm_isdst of -1 lets mktime decide on summer time, and mktime also normalises values such as day
// 0.
int64_t LocalMs(int y, int mon, int d, int h, int min) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_isdst = -1;
  return int64_t(std::mktime(&tm)) * 1000;
}

TEST(CmdFileClientTest, ListingLines) {
  auto f = parseLsLine("-rw-r--r--. 1 root root 1234 Mar  5  2021 a  b");
  EXPECT_EQ(f.Name, "a  b");
  EXPECT_EQ(f.Mode, "-rw-r--r--.");
  EXPECT_EQ(f.Perm, 0644u);
  EXPECT_EQ(f.Size, 1234);
  EXPECT_EQ(f.UpdatedTime, LocalMs(2021, 3, 5, 0, 0));
  // Columns may be padded by several spaces, but exactly one separates the date from the name; the
  // second space belongs to the name.
  EXPECT_EQ(parseLsLine("-rw-r--r-- 1 u g 0 Jan 1 2020  lead").Name, " lead");
  EXPECT_EQ(parseLsLine("-rw-r--r-- 1 u g 0 Jan 1 2020 trail ").Name, "trail ");
  // An arrow splits name and target for links alone; in a plain file it is part of the name.
  EXPECT_EQ(parseLsLine("-rw-r--r-- 1 u g 0 Jan 1 2020 x -> y").Name, "x -> y");

  auto link = parseLsLine("lrwxrwxrwx 1 u g 3 Dec 16 21:05 /some/where/l -> d -> e");
  // For a link the path is cut to its last element, and the split is at the first arrow, so the
  // target keeps the second one.
  EXPECT_EQ(link.Name, "l");
  EXPECT_EQ(link.Target, "d -> e");
  EXPECT_TRUE(link.IsLink);
  EXPECT_FALSE(link.IsDir);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The line shows a clock time in place of a year, so the current year is expected.
  EXPECT_EQ(link.UpdatedTime, LocalMs(tm.tm_year + 1900, 12, 16, 21, 5));

  // A device shows "1, 3", its major and minor numbers, where the size would be: one column more,
  // which must not shift the date or the name.
  auto dev = parseLsLine("crw-rw-rw- 1 root root 1, 3 Feb 29 2024 null");
  EXPECT_EQ(dev.Name, "null");
  EXPECT_EQ(dev.Size, 0);
  EXPECT_EQ(dev.UpdatedTime, LocalMs(2024, 2, 29, 0, 0));

  auto odd = parseLsLine("drwsr-S--T 2 1001 1002 x Mai 0 2024 d");
  EXPECT_TRUE(odd.IsDir);
  // "rws" counts 4+2, "r-S" counts 4 and "--T" counts 0, hence 0640.
  EXPECT_EQ(odd.Perm, 0640u);  // s, S and T are not execute
  EXPECT_EQ(odd.Size, 0);
  EXPECT_EQ(odd.User, "1001");
  // Day 0 of January 2024 is 31 December 2023, in the expected value as in the parsed one.
  EXPECT_EQ(odd.UpdatedTime, LocalMs(2024, 1, 0, 0, 0));  // unknown month: January; day 0 rolls back

  // A summary line, a line without a name and an empty line are refused, and the error repeats the
  // line in full.
  for (const char* bad : {"total 8", "-rw-r--r-- 1 u g 0 Jan 1 2020", ""})
    EXPECT_EQ(ErrorOf([&] { parseLsLine(bad); }), std::string("invalid ls output: ") + bad);
}

TEST(CmdFileClientTest, MarkerSkipReader) {
  // Everything up to and including the first marker line is dropped, and marker text further on is
  // data. A stream without a marker comes through whole, so nothing held back during the search
  // may be lost.
  struct {
    std::string stream, want;
  } cases[] = {
      {"banner\n-======-\nbody -======-\n", "body -======-\n"},
      {"-======-\n", ""},
      {"no marker at all", "no marker at all"},
  };
  for (const auto& c : cases) {
    std::string s = c.stream;
    size_t off = 0;
    auto src = myioutil::ReadFunc([&](void* p, size_t n) {
      // At most 3 bytes per read, while the marker has 9, so it arrives in pieces and has to be
      // recognised across reads.
      size_t k = std::min<size_t>({n, s.size() - off, 3});
      std::memcpy(p, s.data() + off, k);
      off += k;
      return k;
    });
    markerSkipReader r(src, "-======-\n");
    std::string got;
    char buf[5];
    for (size_t k; (k = r.Read(buf, sizeof buf)) > 0;) got.append(buf, k);
    EXPECT_EQ(got, c.want) << c.stream;
  }
}

// sha256sum prints the digest and then the path. Keeping the 64 hex digits lets two files with
// different names be compared.
std::string Sha(const std::string& path) {
  FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r");
  char buf[128] = {0};
  if (p && ::fgets(buf, sizeof buf, p)) {
  }
  if (p) ::pclose(p);
  return std::string(buf).substr(0, 64);
}

class CmdFilePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the shared sshd is touched, so a run without root skips without needing the
    // server.
    if (::geteuid() != 0) GTEST_SKIP() << "device nodes and foreign files need root";
    auto& peer = filetest::Peer::Shared();
    auto s = filetest::Connect();
    ssh = s.ssh;
    client = CreateSSHCmdFileImpl("", ssh);
    d = dir.path();
    passwd* pw = getpwnam(peer.sshd->user().c_str());
    ASSERT_NE(pw, nullptr);
    // The temporary folder is handed to the account the SSH sessions use, since the test itself
    // runs as root and the client must be able to create and delete there.
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    ::chmod(d.c_str(), 0755);
    ::chown(d.c_str(), pw->pw_uid, pw->pw_gid);
  }
  // Mode and owner are set after writing: the umask would alter a mode given at creation, and root
  // would otherwise stay the owner. Modes passed here therefore apply to the SSH account as owner.
  void Write(const std::string& name, const std::string& content, mode_t mode = 0644) {
    std::ofstream(d + "/" + name, std::ios::binary) << content;
    ::chmod((d + "/" + name).c_str(), mode);
    ::chown((d + "/" + name).c_str(), uid, gid);
  }
  std::shared_ptr<sshclient::Client> ssh;
  std::unique_ptr<FileClient> client;
  testpeer::TempDir dir{"tolvan-cmd-files"};
  std::string d;
  uid_t uid = 0;
  gid_t gid = 0;
};

// A command that fails without reading its input: its exit and what it said
// reach the exit callback even when the input's task meets the closed
// channel first (here it always does: the standard error is held until that
// task has ended).
TEST_F(CmdFilePeerTest, ACommandThatStopsReadingEndsWithItsOwnFailure) {
  // Never reports an end, so its task can stop only by failing to write to the channel.
  struct Endless : myioutil::Reader {
    size_t Read(void* p, size_t n) override {
      std::memset(p, 'x', n);
      return n;
    }
  };
  auto input = std::make_shared<Endless>();
  // Watches the input without keeping it alive. It expires once the executor has dropped the last
  // reference, which is why the shared pointer is moved into RunStream and not copied.
  std::weak_ptr<Endless> inputAlive = input;
  struct HeldUntil : myioutil::Writer {
    std::function<bool()> released;
    std::string text;
    void Write(const void* p, size_t n) override {
      // Bounded to five seconds, so an input task that never ends makes the test go on instead of
      // hanging it.
      for (auto until = std::chrono::steady_clock::now() + 5s; !released() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
      text.append(static_cast<const char*>(p), n);
    }
    using Writer::Write;
  };
  auto err = std::make_shared<HeldUntil>();
  err->released = [inputAlive] { return inputAlive.expired(); };
  // Carries the failure's text from the exit callback, which may run on another thread, to the
  // test.
  std::promise<std::string> exit;
  SSHCmdExecutor executor(ssh);
  executor.RunStream("echo said >&2; exit 3", std::move(input), nullptr, err, [&](std::exception_ptr e) {
    std::string what = "no failure";
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    }
    exit.set_value(what);
  });
  auto ended = exit.get_future();
  // Waiting with a limit turns a callback that never comes into a failed assertion.
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "Process exited with status 3");
  EXPECT_EQ(err->text, "said\n");
}

TEST_F(CmdFilePeerTest, NamesComeBackExactlyAndOperationsHitOnlyThem) {
  // Each name would go wrong in its own way: padding lost in column splitting, a quote ending a
  // shell word, a leading dash read as an option, an arrow taken for a link.
  for (const char* n : {"a  b", " lead", "trail ", "it's", "-rf", "x -> y"}) Write(n, "x");
  ::mkdir((d + "/sub").c_str(), 0755);
  ::symlink("sub", (d + "/tosub").c_str());
  ::mknod((d + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3));
  struct stat devSt;
  ::stat((d + "/null").c_str(), &devSt);

  auto list = client->ReadDir(d);
  std::map<std::string, FileInfo> byName;
  // The map sorts by bytes, so the expected order is fixed whatever order the host lists in: space
  // before dash, dash before letters.
  for (const auto& f : list) byName[f.Name] = f;
  std::vector<std::string> names;
  for (const auto& [n, f] : byName) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{" lead", "-rf", "a  b", "it's", "null", "sub", "tosub", "trail ",
                                             "x -> y"}));
  EXPECT_TRUE(byName["sub"].IsDir);
  EXPECT_TRUE(byName["tosub"].IsLink);
  EXPECT_FALSE(byName["tosub"].IsDir);
  EXPECT_EQ(byName["tosub"].Target, "sub");
  EXPECT_EQ(byName["null"].Size, 0);
  std::tm tm{};
  ::localtime_r(&devSt.st_mtime, &tm);
  // The listing shows minutes and no seconds, so the expected time is rebuilt without them.
  EXPECT_EQ(byName["null"].UpdatedTime, LocalMs(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min));

  client->Remove(d + "/-rf");
  EXPECT_FALSE(client->PathExists(d + "/-rf"));
  // Nine entries less the removed one: deleting "-rf" must not take its neighbours along.
  EXPECT_EQ(client->ReadDir(d).size(), 8u);
  client->Rename(d + "/it's", d + "/-n");
  EXPECT_TRUE(client->PathExists(d + "/-n"));
  client->Chmod(d + "/-n", 0600);
  EXPECT_EQ(client->Stat(d + "/-n").Mode, "-rw-------");
  // Stat on a link reports the link and its target text, the same as the listing does.
  EXPECT_TRUE(client->Stat(d + "/tosub").IsLink);
  EXPECT_EQ(client->Stat(d + "/tosub").Target, "sub");
  client->MkdirAll(d + "/m/n/-o");
  client->RemoveDir(d + "/m/n/-o");
  EXPECT_FALSE(client->PathExists(d + "/m/n/-o"));
  EXPECT_TRUE(client->PathExists(d + "/m/n"));
  // "m" still holds "n", so removing it must fail and not delete the tree.
  EXPECT_NE(ErrorOf([&] { client->RemoveDir(d + "/m"); }), "no error");

  // 2 January 2020, 03:04:05 local time. The seconds are there to show that Chtimes keeps them,
  // though listings do not.
  auto when = std::chrono::system_clock::from_time_t([] {
    std::tm t{};
    t.tm_year = 120;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    t.tm_isdst = -1;
    return std::mktime(&t);
  }());
  client->Chtimes(d + "/a  b", when, when);
  struct stat st;
  ::stat((d + "/a  b").c_str(), &st);
  EXPECT_EQ(st.st_mtime, std::chrono::system_clock::to_time_t(when));
  EXPECT_EQ(st.st_atime, std::chrono::system_clock::to_time_t(when));

  EXPECT_EQ(client->Getwd(), getpwuid(uid)->pw_dir);
  // ExecuteCommand returns the raw output, login banner included, while the file operations above
  // have to see past it.
  EXPECT_EQ(client->ExecuteCommand("printf out"), "Welcome to the test host\nout");
  // rfind from position 0 tests for a prefix; the rest of the message comes from the host's tools.
  EXPECT_EQ(ErrorOf([&] { client->Stat(d + "/nope"); }).rfind("failed to stat " + d + "/nope: ", 0), 0u);
}

TEST_F(CmdFilePeerTest, StreamsCarryWholeFilesAndReportFailures) {
  std::string data(20 << 20, 'z');
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  for (auto& c : data) c = char(rng());
  const std::string marker = "-======-\n";
  // The marker text is planted in the middle and at the very end of the file. Both must survive,
  // as only the marker ahead of the content may be stripped.
  data.replace(1000, marker.size(), marker);
  data.replace(data.size() - marker.size(), marker.size(), marker);
  Write("big", data);

  auto in = client->OpenFile(d + "/big", kOpenRead);
  auto out = client->Create(d + "/copy");
  // The name is taken by the file just created, so a second Create has to fail and not truncate
  // it.
  EXPECT_NE(ErrorOf([&] { client->Create(d + "/copy"); }), "no error");
  std::vector<char> buf(100000);
  for (size_t k; (k = in->Read(buf.data(), buf.size())) > 0;) out->Write(buf.data(), k);
  in->Close();
  // Closed before the digests are compared, so that the remote side has finished writing.
  out->Close();
  EXPECT_EQ(Sha(d + "/copy"), Sha(d + "/big"));

  Write("secret", "s", 0000);
  // Opening succeeds even though the file is unreadable; the refusal comes with the first Read,
  // carrying what the host said.
  auto locked = client->OpenFile(d + "/secret", kOpenRead);
  EXPECT_NE(ErrorOf([&] { locked->Read(buf.data(), buf.size()); }).find("Permission denied"), std::string::npos);
  locked->Close();

  ::mkdir((d + "/ro").c_str(), 0555);
  auto denied = client->OpenFile(d + "/ro/f", kOpenWriteNew);
  // The failure may surface in Write or only in Close, depending on how far the remote command has
  // got, so both calls sit in one check.
  std::string err = ErrorOf([&] {
    denied->Write(std::string_view("abc"));
    denied->Close();
  });
  EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;

  auto seeking = client->OpenFile(d + "/big", kOpenRead);
  EXPECT_EQ(ErrorOf([&] { seeking->Seek(0, 1); }), "SeekCurrent not supported in stream mode");
  EXPECT_EQ(ErrorOf([&] { seeking->Seek(0, 2); }), "SeekEnd not supported in stream mode");
  EXPECT_EQ(ErrorOf([&] { seeking->Seek(-1, 0); }), "negative position");
  // A forward position is accepted, but the read that follows is refused: a read stream does not
  // resume from an offset.
  seeking->Seek(5, 0);
  EXPECT_EQ(ErrorOf([&] { seeking->Read(buf.data(), buf.size()); }), "unsupported operation");

  // A write-only file seeks to resume: it appends.
  auto appending = client->OpenFile(d + "/copy", kOpenWriteOnly);
  // Moves to the current end, so the four bytes of "tail" are added and the old content is kept,
  // as the size check shows.
  appending->Seek(int64_t(data.size()), 0);
  appending->Write(std::string_view("tail"));
  appending->Close();
  struct stat st;
  ::stat((d + "/copy").c_str(), &st);
  EXPECT_EQ(st.st_size, int64_t(data.size()) + 4);
}

TEST_F(CmdFilePeerTest, AHostInGbkListsAndReadsUtf8Names) {
  Write("\xd6\xd0\xce\xc4.txt", "gbk named");  // 中文.txt in GBK
  Write("raw\xff", "x");                         // no GBK text: the bytes stay
  auto gbk = CreateSSHCmdFileImpl("GBK", ssh);
  std::vector<std::string> names;
  for (const auto& f : gbk->ReadDir(d)) names.push_back(f.Name);
  std::sort(names.begin(), names.end());
  // The GBK bytes come back as UTF-8, while the name that does not decode is passed through byte
  // for byte.
  EXPECT_EQ(names, (std::vector<std::string>{"raw\xff", "\xe4\xb8\xad\xe6\x96\x87.txt"}));
  auto f = gbk->OpenFile(d + "/\xe4\xb8\xad\xe6\x96\x87.txt", kOpenRead);
  char buf[64];
  std::string got;
  for (size_t k; (k = f->Read(buf, sizeof buf)) > 0;) got.append(buf, k);
  f->Close();
  EXPECT_EQ(got, "gbk named");
  EXPECT_TRUE(gbk->PathExists(d + "/\xe4\xb8\xad\xe6\x96\x87.txt"));

  // The undecoded name reaches its own file, never a neighbour; a character
  // GBK lacks fails instead of becoming another name.
  Write("raw?", "neighbour");
  // The odd byte must go back to the host unchanged. If it were replaced by "?", this call would
  // delete the neighbour.
  gbk->Remove(d + "/raw\xff");
  struct stat st;
  EXPECT_NE(::stat((d + "/raw\xff").c_str(), &st), 0);
  EXPECT_EQ(::stat((d + "/raw?").c_str(), &st), 0);
  EXPECT_NE(ErrorOf([&] { gbk->Mkdir(d + "/\xf0\x9f\x98\x80"); }), "no error");
  // A character replaced on the way would have left a folder named "?".
  EXPECT_NE(::stat((d + "/?").c_str(), &st), 0);
}

TEST_F(CmdFilePeerTest, ClosingAHalfReadDownloadEndsItsCommand) {
  const std::string path = d + "/huge";
  // The stream creates the empty file and is destroyed before truncate extends it to 1 GiB without
  // writing data. That is far more than the 4 MiB read below, so cat still has output left at
  // Close.
  ASSERT_EQ(::truncate((std::ofstream(path), path).c_str(), off_t(1) << 30), 0);
  ::chmod(path.c_str(), 0644);
  auto f = client->OpenFile(path, kOpenRead);
  char buf[65536];
  size_t total = 0;
  while (total < (4u << 20)) total += f->Read(buf, sizeof buf);
  f->Close();
  const std::string user = filetest::Peer::Shared().sshd->user();
  bool gone = false;
  for (int i = 0; i < 30 && !gone; i++) {
    std::this_thread::sleep_for(100ms);
    // pgrep exits non-zero when no process matches. Ending the command takes a moment, so this is
    // tried up to 30 times at 100 ms, about three seconds.
    gone = std::system(("pgrep -u " + user + " -x cat >/dev/null").c_str()) != 0;
  }
  EXPECT_TRUE(gone) << "cat still runs on the host";
}

}  // namespace
}  // namespace tolvan::remotecontrol::common_file_browser
