#include "core/common/util/fileutil/fileutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <future>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/common/testpeer/testpeer.h"
#include "core/common/util/fileutil/process.h"

namespace tolvan::fileutil {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void Touch(const std::string& path, const std::string& content = "") { std::ofstream(path) << content; }

std::string ReadFileOr(const std::string& path) {
  try {
    return ReadFile(path);
  } catch (const Error&) {
    return "";
  }
}

TEST(FreeNameTest, GenNotExistPathSkipsTakenNames) {
  testpeer::TempDir dir("fileutil");
  Touch(dir.path() + "/report.txt");
  Touch(dir.path() + "/report-1.txt");
  EXPECT_EQ(GenNotExistPath(dir.path(), "report.txt"), dir.path() + "/report-2.txt");
  EXPECT_EQ(GenNotExistPath(dir.path(), "other.txt"), dir.path() + "/other.txt");
  EXPECT_EQ(GenNotExistPath("", "surely-not-here.txt"), "surely-not-here.txt");
}

TEST(FreeNameTest, GenNotExistPathByTriesNamesInOrder) {
  struct Case {
    std::string path;
    std::vector<std::string> want;  // the first names tried
  } cases[] = {
      {"/d/data-3.csv", {"/d/data.csv", "/d/data-4.csv", "/d/data-5.csv"}},
      {".env", {".env", "1.env", "2.env"}},
      {"./notes", {"notes", "notes-1", "notes-2"}},
      {"/d/-7.log", {"/d/-7.log", "/d/-7-1.log"}},  // a leading dash is no counter
      {"/d/v1-x.tar.gz", {"/d/v1-x.tar.gz", "/d/v1-x.tar-1.gz"}},
  };
  for (auto& c : cases) {
    std::vector<std::string> tried;
    GenNotExistPathBy(c.path, [&](const std::string& p) {
      tried.push_back(p);
      return true;
    });
    ASSERT_EQ(tried.size(), 16u) << c.path;
    for (size_t i = 0; i < c.want.size(); i++) EXPECT_EQ(tried[i], c.want[i]) << c.path;
  }
  std::vector<std::string> tried;
  GenNotExistPathBy("/d/data-3.csv", [&](const std::string& p) {
    tried.push_back(p);
    return true;
  });
  EXPECT_EQ(tried.back(), "/d/data-18.csv");

  // All 16 taken: a name numbered with the time in milliseconds.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string last = GenNotExistPathBy("/d/a.txt", [](const std::string&) { return true; });
  ASSERT_EQ(last.rfind("/d/a-", 0), 0u) << last;
  EXPECT_GE(std::stoll(last.substr(5)), before);
  EXPECT_EQ(GenNotExistPathBy("/d/a.txt", [](const std::string& p) { return p == "/d/a.txt"; }), "/d/a-1.txt");

  // A counter at the top of its range stops there instead of wrapping round.
  tried.clear();
  std::string top = GenNotExistPathBy("/d/x-9223372036854775806.txt", [&](const std::string& p) {
    tried.push_back(p);
    return true;
  });
  EXPECT_EQ(tried, (std::vector<std::string>{"/d/x.txt", "/d/x-9223372036854775807.txt"}));
  ASSERT_EQ(top.rfind("/d/x-", 0), 0u) << top;
  EXPECT_GE(std::stoll(top.substr(5)), before);
}

TEST(DisplayTest, GetPathName) {
  EXPECT_EQ(GetPathName("/a/b/"), "b");
  EXPECT_EQ(GetPathName("C:\\x\\y.txt"), "y.txt");
  EXPECT_EQ(GetPathName("y.txt"), "");
  EXPECT_EQ(GetPathName("/"), "");
}

TEST(DisplayTest, FileSizeConvert) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0B"},           {-5, "-5B"},          {1023, "1023B"},          {1536, "1.5KB"},
               {1048575, "1024.0KB"}, {1048576, "1.0MB"}, {1073741823, "1024.0MB"}, {1073741824, "1.0GB"}};
  for (auto& c : cases) EXPECT_EQ(FileSizeConvert(c.n), c.want) << c.n;
}

TEST(DisplayTest, SanitizeFileName) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a:b/c:d.t:xt", "a_b_c_d.t_xt"},
      {"   ", "_"},
      {"..", "_"},
      {".", "_"},
      {".bashrc", ".bashrc"},
      {"  say \"hi\".txt ", "say _hi_.txt"},
      {"name. ", "name"},
      {"x. :", "x._"},
      {"\xe3\x80\x80wide\xe3\x80\x80", "wide"},  // ideographic spaces are white space too
  };
  for (auto& c : cases) EXPECT_EQ(SanitizeFileName(c.in), c.want) << c.in;
}

TEST(DisplayTest, AppendDateSuffix) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/var/log/ssh.log", "/var/log/ssh_20250305.log"},
      {".profile", ".profile_20250305"},
      {"history/shell/abc", "history/shell/abc_20250305"},
      {"a.b.c", "a.b_20250305.c"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(AppendDateSuffix(c.in, t), c.want) << c.in;
}

TEST(SniffTest, DetectFileTypeNamesTypesAndExtensions) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0", 29);
  std::string noise;
  for (int i = 0; i < 600; i++) noise.push_back(char((i * 7919 + 13) % 256));
  struct Case {
    std::string data, mime, ext;
  } cases[] = {
      {png, "image/png", "png"},
      {"hello world\n", "text/plain", "txt"},
      {"#include <stdio.h>\nint main(void) { return 0; }\n", "text/plain", "txt"},
      {"", "text/plain", "txt"},
      {"{\"a\": [1, 2, 3]}", "application/json", "json"},
      {std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + std::string(20, '\0'), "application/gzip", "gz"},
      {noise, "application/octet-stream", ""},
      // What decides text or binary may lie past the first 64 KiB.
      {std::string(100000, 'a') + std::string("\0\x01\x02\xff", 4), "application/octet-stream", ""},
  };
  for (auto& c : cases) {
    FileType t = DetectFileType(c.data);
    EXPECT_TRUE(t.found);
    EXPECT_EQ(t.mime, c.mime) << c.data.substr(0, 20);
    EXPECT_EQ(t.extension, c.ext) << c.data.substr(0, 20);
  }
}

// The quick text answer either agrees with the full sniff or leaves the
// content to it; plain cell texts get the quick answer.
TEST(SniffTest, QuickTextAnswerAgreesWithTheFullSniff) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0", 29);
  struct Case {
    std::string data;
    bool quick;  // answered without the full sniff
  } cases[] = {
      {"blob-123", true},
      {"ab", true},
      {"true", true},
      {"null", true},
      {"x, y and z: (1) [2] {3}", true},
      {std::string(511, 'q'), true},
      {std::string(512, 'q'), true},
      {"hello world\n", true},
      {"Hello, World! Two lines\nof text.\n", true},
      {"12345", true},
      {"2024-03-01 08:09:10", true},
      {"6f1c2a9e-3b7d-4c1a-9e2f-0a1b2c3d4e5f", true},
      {"中文测试，汉字编码", true},
      {"caf\xc3\xa9 cr\xc3\xa8me", true},
      {"caf\xe9 cr\xe8me", true},  // Latin-1
      {"a,b,c\n1,2,3\n4,5,6\n", true},
      {std::string(70000, 'a'), true},
      {"", true},
      {"{\"a\": [1, 2, 3]}", false},
      {"[1, 2]", false},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", false},
      {"<!DOCTYPE html><html><body>x</body></html>", false},
      {"#include <stdio.h>\nint main(void) { return 0; }\n", false},
      {"{\\rtf1\\ansi hello}", false},
      {"%!PS-Adobe-3.0\n", false},
      {png, false},
      {std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + std::string(20, '\0'), false},
      {std::string("ab\0\x01\x02\xff", 6), false},
  };
  for (const auto& c : cases) {
    auto quick = DetectTextFileType(c.data);
    EXPECT_EQ(quick.has_value(), c.quick) << c.data.substr(0, 20);
    if (!quick) continue;
    FileType full = DetectFileType(c.data);
    EXPECT_EQ(quick->mime, full.mime) << c.data.substr(0, 20);
    EXPECT_EQ(quick->extension, full.extension) << c.data.substr(0, 20);
    EXPECT_TRUE(quick->found);
  }
}

TEST(SniffTest, DetectReaderFileTypeReadsToTheEndOrFails) {
  std::string text(200000, 'a');
  text += "\n";
  text += std::string("\0\xfe", 2);
  size_t off = 0;
  auto r = myioutil::ReadFunc([&](void* p, size_t n) {
    size_t k = std::min(n, text.size() - off);
    std::memcpy(p, text.data() + off, k);
    off += k;
    return k;
  });
  FileType t = DetectReaderFileType(*r);
  EXPECT_EQ(off, text.size());
  EXPECT_EQ(t.mime, "application/octet-stream") << "the binary tail counts";
  auto bad = myioutil::ReadFunc([](void*, size_t) -> size_t { throw Error("connection reset"); });
  EXPECT_THROW(DetectReaderFileType(*bad), Error);
}

TEST(FileTest, WriteFileMakesPrivateFoldersAndFiles) {
  testpeer::TempDir dir("fileutil");
  std::string path = dir.path() + "/cache/schema/db.json";
  WriteFile(path, "first version, longer");
  WriteFile(path, "second");
  EXPECT_EQ(ReadFile(path), "second");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/cache/schema").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(PathExists(path));
  EXPECT_TRUE(IsExist(dir.path()));

  std::string missing = dir.path() + "/none";
  EXPECT_FALSE(PathExists(missing));
  try {
    ReadFile(missing);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "open " + missing + ": no such file or directory");
  }
  Touch(dir.path() + "/plain");
  EXPECT_THROW(WriteFile(dir.path() + "/plain/x", "y"), Error);  // a file stands where the folder should
}

TEST(FileTest, GetUserGroupOfARootFile) {
  struct stat st;
  ASSERT_EQ(::stat("/", &st), 0);
  UserGroup ug = GetUserGroup(st);
  EXPECT_EQ(ug.uid, "0");
  EXPECT_EQ(ug.gid, "0");
  EXPECT_EQ(ug.userName, "root");  // the full-name field of root's account
  EXPECT_EQ(ug.groupName, "root");
  st.st_uid = 54321;
  st.st_gid = 54321;
  ug = GetUserGroup(st);
  EXPECT_EQ(ug.uid, "54321");
  EXPECT_EQ(ug.userName, "");
  EXPECT_EQ(ug.groupName, "");
}

// Sets HOME for one test; these tests run no other thread that reads it.
class HomeScope {
 public:
  explicit HomeScope(const char* home) {
    if (const char* h = std::getenv("HOME")) old_ = h;
    if (home) {
      ::setenv("HOME", home, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeScope() { ::setenv("HOME", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(FileTest, GetDownloadDirFindsTheFirstDownloadFolder) {
  testpeer::TempDir home("fileutil-home");
  HomeScope scope(home.path().c_str());
  EXPECT_EQ(GetDownloadDir(), home.path());
  fs::create_directory(home.path() + "/Documents");
  Touch(home.path() + "/Downloads");  // a file of that name does not count
  fs::create_directory(home.path() + "/downloads");
  EXPECT_EQ(GetDownloadDir(), home.path() + "/downloads");
  fs::create_directory(home.path() + "/DOWNLOAD");  // sorts first
  EXPECT_EQ(GetDownloadDir(), home.path() + "/DOWNLOAD");

  testpeer::TempDir cn("fileutil-home");
  HomeScope scope2(cn.path().c_str());
  fs::create_directory(cn.path() + "/下载");
  EXPECT_EQ(GetDownloadDir(), cn.path() + "/下载");

  HomeScope none(nullptr);
  EXPECT_THROW(GetDownloadDir(), Error);
}

TEST(ProcessTest, StartFailuresNameTheirCause) {
  testpeer::TempDir dir("fileutil");
  std::string notExecutable = dir.Write("data.txt", "plain text", 0644);
  auto setupFor = [](std::string program, std::string wd = "") {
    ChildSetup s;
    s.argv = {std::move(program)};
    s.dir = std::move(wd);
    return s;
  };
  struct Case {
    ChildSetup setup;
    std::string want;
  } cases[] = {
      {setupFor("no-such-program-here"), "exec: \"no-such-program-here\": executable file not found in $PATH"},
      {setupFor(notExecutable), "fork/exec " + notExecutable + ": permission denied"},
      {setupFor("true", "/no/such/dir"), "chdir /no/such/dir: no such file or directory"},
  };
  for (auto& c : cases) {
    try {
      StartProcess(c.setup);
      ADD_FAILURE() << c.want;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.want);
    }
  }
  ChildSetup ok = setupFor("sh");
  ok.argv.insert(ok.argv.end(), {"-c", "exit 3"});
  EXPECT_EQ(ExitText(WaitProcess(StartProcess(ok))), "exit status 3");
}

// End reaches what the child started in its group; SIGKILL follows only for
// a group that outlives SIGTERM by the grace, and End returns once the child
// is reaped rather than after the grace.
TEST(ProcessTest, EndStopsTheWholeGroup) {
  struct Case {
    std::string script;
    std::chrono::milliseconds grace;
    std::string status;
  } cases[] = {
      {"sleep 1000 & echo $!; wait", 120s, "signal: terminated"},
      {"trap '' TERM; sleep 1000 & echo $!; wait", 300ms, "signal: killed"},
  };
  for (auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ChildSetup s;
    s.argv = {"sh", "-c", c.script};
    s.stdoutFd = fds[1];
    s.newGroup = true;
    ChildProcess child(StartProcess(s), true);
    close(fds[1]);
    std::string line;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(fds[0]);
    pid_t background = std::stoi(line);
    auto status = std::async(std::launch::async, [&] { return child.Wait(); });
    auto t0 = std::chrono::steady_clock::now();
    child.End(c.grace);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(ExitText(status.get()), c.status) << c.script;
    if (c.status == "signal: killed") {
      EXPECT_GE(took, c.grace) << c.script;
    } else {
      EXPECT_LT(took, c.grace / 2) << c.script;
    }
    EXPECT_TRUE(testpeer::WaitProcessEnded(background, 60s)) << c.script;
  }
}

TEST(EditorTest, NothingToOpenEndsTheWatchAtOnce) {
  testpeer::TempDir dir("fileutil");
  std::string file = dir.path() + "/f.txt";
  Touch(file);
  struct Case {
    std::string path;
    int kind;
  } cases[] = {{file, 4}, {dir.path() + "/missing.txt", kEditorCustom}, {file, 0}};
  for (auto& c : cases) {
    std::promise<void> exited;
    std::atomic<int> changes{0};
    OpenEditor(
        Context::Background(), c.path, c.kind, "touch " + dir.path() + "/started", [&] { changes++; },
        [&] { exited.set_value(); });
    EXPECT_EQ(exited.get_future().wait_for(5s), std::future_status::ready) << c.kind;
    EXPECT_EQ(changes.load(), 0);
  }
  EXPECT_FALSE(PathExists(dir.path() + "/started"));
}

TEST(EditorTest, CustomEditorSeesThePathAndSavesAreReported) {
  testpeer::TempDir dir("fileutil");
  std::string file = dir.path() + "/edit me.txt";
  std::string seen = dir.path() + "/seen";
  Touch(file, "v1");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> changes{0};
  std::promise<void> exited;
  OpenEditor(
      ctx, file, kEditorCustom, "printf '%s' \"$0\" > '" + seen + "'", [&] { changes++; },
      [&] { exited.set_value(); });
  for (int i = 0; i < 100 && ReadFileOr(seen).empty(); i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ReadFileOr(seen), file);

  std::this_thread::sleep_for(100ms);
  Touch(file, "v2, saved by the editor");
  struct timespec times[2] = {{0, UTIME_NOW}, {std::time(nullptr) + 5, 0}};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);  // a modification time that surely differs
  for (int i = 0; i < 60 && changes.load() == 0; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(changes.load(), 1);
  cancel();
  EXPECT_EQ(exited.get_future().wait_for(3s), std::future_status::ready);
}

}  // namespace
}  // namespace tolvan::fileutil
