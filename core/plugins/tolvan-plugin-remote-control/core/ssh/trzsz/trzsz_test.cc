// The filter against the trzsz tools of the npm package (trz and tsz run by
// Debian's nodejs) over pipes, and the pieces a transfer is built from.
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/trzsz/trzsz.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/common/testpeer/testpeer.h"
#include "core/common/testpeer/pipe_testing.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::remotecontrol::ssh::trzsz {
namespace {

using namespace std::chrono_literals;

using testpeer::pipetest::Collector;
using testpeer::pipetest::RandomBytes;
using testpeer::pipetest::Slurp;

// A trzsz tool whose standard streams are pipes to a filter.
class Tool {
 public:
  // The filter needs page, which its member initializer has already made, and the program's input.
  // Start comes last because its callback uses filter at once. The callback holds this, so a Tool
  // must stay where it was built.
  Tool(const std::string& script, std::vector<std::string> args, const std::string& dir, TrzszOptions opt)
      : program_(Argv(script, std::move(args)), dir) {
    filter = std::make_shared<TrzszFilter>(page, program_.Input(), std::move(opt));
    program_.Start([this](const char* p, size_t n) { filter->ServerOutput(p, n); });
  }
  int Wait(std::chrono::seconds limit = 120s) { return program_.Wait(limit); }

  std::shared_ptr<Collector> page = std::make_shared<Collector>();
  std::shared_ptr<TrzszFilter> filter;

 private:
  // Puts the interpreter and the script in front: {"-d", "tree"} becomes /usr/bin/node, script,
  // -d, tree.
  static std::vector<std::string> Argv(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/node", script});
    return args;
  }
  // Declared last and so destroyed first, while the filter and page its output callback uses still
  // exist.
  testpeer::pipetest::PipedProgram program_;
};

class TrzszToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without this, a write to the pipe of a tool that has already exited would kill the test
    // process instead of returning an error.
    signal(SIGPIPE, SIG_IGN);
    npmError_ = pageclient::EnsureNpmInstalled();
  }
  void SetUp() override {
    if (!npmError_.empty()) GTEST_SKIP() << "trzsz tools not installed: " << npmError_;
    host_ = std::make_unique<testpeer::TempDir>("trzsz-host-");
    local_ = std::make_unique<testpeer::TempDir>("trzsz-local-");
  }
  static std::string ToolPath(const char* name) { return pageclient::NpmModulesDir() + "/trzsz/bin/" + name + ".js"; }
  TrzszOptions SaveInto(const std::string& dir) {
    TrzszOptions o;
    // The folder is captured by value, since the filter may call this long after SaveInto has
    // returned.
    o.ChooseSaveFolder = [dir] { return dir; };
    return o;
  }
  TrzszOptions Upload(std::vector<std::string> paths) {
    TrzszOptions o;
    // The same paths are returned whether the filter asks for files or for folders, so each test
    // must pass paths that fit its tool's flags.
    o.ChooseUpload = [paths](bool) { return paths; };
    return o;
  }
  std::string H(const std::string& n) { return host_->path() + "/" + n; }
  std::string L(const std::string& n) { return local_->path() + "/" + n; }

  static inline std::string npmError_;
  std::unique_ptr<testpeer::TempDir> host_, local_;
};

TEST_F(TrzszToolTest, TszSendsFilesInBothModes) {
  std::string big = RandomBytes(5 << 20, 1);
  host_->Write("f.bin", big, 0644);
  host_->Write("e.txt", "", 0644);
  for (bool binary : {false, true}) {
    // Each mode saves into its own folder, so the second pass meets no existing f.bin and the
    // names stay as sent.
    std::string dir = L(binary ? "bin" : "b64");
    std::filesystem::create_directory(dir);
    std::vector<std::string> args = {"f.bin", "e.txt"};
    if (binary) args.insert(args.begin(), "-b");
    Tool tsz(ToolPath("tsz"), args, host_->path(), SaveInto(dir));
    ASSERT_EQ(tsz.Wait(), 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 5 MiB of bytes.
    EXPECT_TRUE(Slurp(dir + "/f.bin") == big) << binary;
    EXPECT_TRUE(std::filesystem::exists(dir + "/e.txt"));
    EXPECT_EQ(std::filesystem::file_size(dir + "/e.txt"), 0u);
    std::string out = tsz.page->Text();
    EXPECT_NE(out.find("Saved 2 files/directories to " + dir), std::string::npos) << out;
    // Protocol lines belong to the filter; a "#DATA" on the page would mean transfer traffic
    // leaked into the terminal.
    EXPECT_EQ(out.find("#DATA"), std::string::npos);
    EXPECT_FALSE(tsz.filter->Transferring());
  }
}

TEST_F(TrzszToolTest, TszDirectoryTreeAndExistingNames) {
  std::filesystem::create_directories(H("tree/a/b"));
  std::filesystem::create_directories(H("tree/empty"));
  host_->Write("tree/top.txt", "top", 0644);
  host_->Write("tree/a/b/deep.bin", RandomBytes(100000, 2), 0644);
  // The local folder already holds a "tree": a new name is chosen.
  std::filesystem::create_directory(L("tree"));
  Tool tsz(ToolPath("tsz"), {"-d", "tree"}, host_->path(), SaveInto(local_->path()));
  ASSERT_EQ(tsz.Wait(), 0) << tsz.page->Text();
  std::string got;
  // The new name is not assumed: whichever entry is not "tree" is taken as the saved folder.
  for (auto& e : std::filesystem::directory_iterator(local_->path()))
    if (e.path().filename() != "tree") got = e.path().filename();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(Slurp(L(got + "/top.txt")), "top");
  EXPECT_TRUE(Slurp(L(got + "/a/b/deep.bin")) == Slurp(H("tree/a/b/deep.bin")));
  EXPECT_TRUE(std::filesystem::is_directory(L(got + "/empty")));
  // The folder that was there before must stay empty, which shows the download was not merged into
  // it.
  EXPECT_TRUE(std::filesystem::is_empty(L("tree")));
}

TEST_F(TrzszToolTest, TrzReceivesFilesAndFolders) {
  local_->Write("one.bin", RandomBytes(300000, 3), 0644);
  local_->Write("two.txt", "two\n", 0644);
  for (bool binary : {false, true}) {
    std::string dir = H(binary ? "bin" : "b64");
    std::filesystem::create_directory(dir);
    std::vector<std::string> args = {dir};
    if (binary) args.insert(args.begin(), "-b");
    Tool trz(ToolPath("trz"), args, host_->path(), Upload({L("one.bin"), L("two.txt")}));
    ASSERT_EQ(trz.Wait(), 0) << trz.page->Text();
    EXPECT_TRUE(Slurp(dir + "/one.bin") == Slurp(L("one.bin"))) << binary;
    EXPECT_EQ(Slurp(dir + "/two.txt"), "two\n");
  }
  std::filesystem::create_directories(L("up/sub"));
  local_->Write("up/sub/x.txt", "x", 0644);
  local_->Write("up/y.bin", RandomBytes(5000, 4), 0644);
  // With -d the chosen folder itself is recreated under the target, so up/sub/x.txt arrives as
  // up/sub/x.txt and not as sub/x.txt.
  Tool trz(ToolPath("trz"), {"-d", host_->path()}, host_->path(), Upload({L("up")}));
  ASSERT_EQ(trz.Wait(), 0) << trz.page->Text();
  EXPECT_EQ(Slurp(H("up/sub/x.txt")), "x");
  EXPECT_TRUE(Slurp(H("up/y.bin")) == Slurp(L("up/y.bin")));
}

TEST_F(TrzszToolTest, CancelAndStop) {
  host_->Write("f.bin", "abc", 0644);
  TrzszOptions cancel;
  // An empty folder name is how the callback says the user cancelled. The tool is still expected
  // to exit with 0 and the page to show "Cancelled".
  cancel.ChooseSaveFolder = [] { return std::string(); };
  Tool tsz(ToolPath("tsz"), {"f.bin"}, host_->path(), cancel);
  ASSERT_EQ(tsz.Wait(), 0);
  EXPECT_NE(tsz.page->Text().find("Cancelled"), std::string::npos) << tsz.page->Text();

  // Ctrl-C while a large file comes: the partial file goes.
  std::filesystem::resize_file(host_->Write("big", "", 0644), 200ull << 20);
  Tool big(ToolPath("tsz"), {"big"}, host_->path(), SaveInto(local_->path()));
  auto until = std::chrono::steady_clock::now() + 60s;
  // Waits for up to 60 s until some data is on disk, so that Ctrl-C lands in the middle of the
  // file. The size is read only once the file exists, as file_size throws on a missing one.
  while (!(std::filesystem::exists(L("big")) && std::filesystem::file_size(L("big")) > 0) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(L("big")));
  big.filter->ClientInput("\x03", 1);
  EXPECT_EQ(big.Wait(60s), 0);
  EXPECT_FALSE(std::filesystem::exists(L("big")));
  EXPECT_FALSE(big.filter->Transferring());
}

// The save folder holds a link named like the incoming file and pointing outside it. Writing
// through the link would change outside.txt, so both the target's content and the link itself are
// checked after each run.
TEST_F(TrzszToolTest, LinksAreNotFollowed) {
  host_->Write("f.bin", "new content", 0644);
  std::string outside = host_->Write("outside.txt", "keep", 0644);
  std::filesystem::create_symlink(outside, L("f.bin"));
  // The empty string stands for a run without a flag; -y asks the tool to overwrite existing
  // files, and even then the link must not be written through.
  for (const char* flags : {"", "-y"}) {
    std::vector<std::string> args = {"f.bin"};
    if (*flags) args.insert(args.begin(), flags);
    Tool tsz(ToolPath("tsz"), args, host_->path(), SaveInto(local_->path()));
    ASSERT_EQ(tsz.Wait(), 0) << flags;
    EXPECT_EQ(Slurp(outside), "keep") << flags;
    EXPECT_TRUE(std::filesystem::is_symlink(L("f.bin")));
  }
  // The new content went under other names in the folder.
  int copies = 0;
  // Links are ruled out before reading, because Slurp would read the target of a link.
  for (auto& e : std::filesystem::directory_iterator(local_->path()))
    if (!std::filesystem::is_symlink(e.path()) && Slurp(e.path()) == "new content") copies++;
  // One copy from each of the two runs; a count of 1 would mean that the second run replaced the
  // first one's file or saved nothing.
  EXPECT_EQ(copies, 2);
}

// A tool's dialogue replayed line by line: the filter's answers are read
// from what it writes to the shell.
TEST(TrzszFilterTest, ReplayedNameThatClimbsOut) {
  auto parent = std::make_unique<testpeer::TempDir>("trzsz-replay-");
  // The save folder sits one level down, so a "../x" that got through would land in the parent,
  // still inside the temporary folder, where the test can look for it.
  std::string dir = parent->path() + "/save";
  std::filesystem::create_directory(dir);
  auto page = std::make_shared<Collector>();
  auto shell = std::make_shared<Collector>();
  TrzszOptions o;
  o.ChooseSaveFolder = [dir] { return dir; };
  auto f = std::make_shared<TrzszFilter>(page, shell, o);
  auto feed = [&](const std::string& s) { f->ServerOutput(s.data(), s.size()); };
  auto waitShell = [&](const std::string& what) {
    // The answers may come from another thread, so the text is polled, for up to 3000 × 10 ms = 30
    // s. The last find also counts an answer that came during the final sleep.
    for (int i = 0; i < 3000 && shell->Text().find(what) == std::string::npos; i++) std::this_thread::sleep_for(10ms);
    return shell->Text().find(what) != std::string::npos;
  };
  // The literal is split after \x1b because a hex escape takes every hex digit that follows, and
  // the 7 would become part of it. Mode S without a port starts a download with no tunnel.
  feed("\x1b" "7\x07::TRZSZ:TRANSFER:S:1.1.6:1234567890100\r\n");
  ASSERT_TRUE(waitShell("#ACT:"));
  // The settings travel encoded while the file count is plain; "#SUCC:1" echoes that count. Each
  // step waits for the filter's answer before the next line is fed, as a real tool would.
  feed("#CFG:" + encodeBuffer(R"({"lang":"js","timeout":20})") + "\n#NUM:1\n");
  ASSERT_TRUE(waitShell("#SUCC:1\n"));
  feed("#NAME:" + encodeBuffer("../x") + "\n");
  ASSERT_TRUE(waitShell("#fail:"));
  // The failure line can reach the shell before the transfer has ended, so the flag gets up to 3 s
  // to clear.
  for (int i = 0; i < 300 && f->Transferring(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(f->Transferring());
  std::string shellText = shell->Text();
  // Skips the six characters of "#fail:"; the encoded message then runs to the line's end.
  std::string failure = shellText.substr(shellText.find("#fail:") + 6);
  EXPECT_EQ(decodeBuffer(failure.substr(0, failure.find('\n'))), "invalid file name: \"../x\"");
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  // The parent must hold nothing beside the save folder; the next check looks for the escaped name
  // directly.
  EXPECT_EQ(std::filesystem::directory_iterator(parent->path())->path(), dir);
  EXPECT_FALSE(std::filesystem::exists(parent->path() + "/x"));
  // Keys go to the shell again.
  f->ClientInput("a", 1);
  EXPECT_EQ(shell->Text().back(), 'a');
}

TEST(TrzszFilterTest, KeyLinesPassThroughAndClipboard) {
  // The refused cases are a 1.2.0 tool, the unknown mode X and a key line whose end has not
  // arrived. The second accepted case has text before the key and a port after the id.
  struct Case {
    std::string text;
    bool found;
    char mode;
    int port;
  } cases[] = {
      {"\x1b" "7\x07::TRZSZ:TRANSFER:S:1.1.6:1234567890100\r\n", true, 'S', 0},
      {"x\x1b" "7\x07::TRZSZ:TRANSFER:R:1.1.8:0000000000020:33221\n", true, 'R', 33221},
      {"\x1b" "7\x07::TRZSZ:TRANSFER:D:1.2.0:1234567890100\r\n", false, 0, 0},
      {"\x1b" "7\x07::TRZSZ:TRANSFER:X:1.1.6:1234567890100\r\n", false, 0, 0},
      {"\x1b" "7\x07::TRZSZ:TRANSFER:S:1.1.6:12345", false, 0, 0},
  };
  for (const auto& c : cases) {
    TransferKey k;
    size_t at = 0, end = 0;
    EXPECT_EQ(FindTransferKey(c.text, k, at, end), c.found) << c.text;
    if (c.found) {
      EXPECT_EQ(k.mode, c.mode);
      EXPECT_EQ(k.port, c.port);
      // The end lies past the line break, whether that is \r\n or \n, so the whole key line can be
      // cut out of the output.
      EXPECT_EQ(end, c.text.size());
    }
  }
  auto page = std::make_shared<Collector>();
  auto shell = std::make_shared<Collector>();
  std::vector<std::string> clip;
  TrzszOptions o;
  o.SetClipboard = [&](const std::string& t) { clip.push_back(t); };
  auto f = std::make_shared<TrzszFilter>(page, shell, o);
  // The first sequence is cut in the middle of its Base64: aGVs and bG8= must be joined to give
  // "hello". The second one, with "?", asks for the clipboard's content. Literals are split after
  // \x07 so that the c of "cd" and the e of "ef" are not read as hex digits.
  std::string a = "ab\x1b]52;c;aGVs", b = "bG8=\x07" "cd\x1b]52;c;?\x07" "ef";
  f->ServerOutput(a.data(), a.size());
  f->ServerOutput(b.data(), b.size());
  // Both sequences are removed and the text around them keeps its order: "ab" from the first
  // chunk, "cd" and "ef" from the second.
  EXPECT_EQ(page->Text(), "abcdef");
  EXPECT_EQ(clip, std::vector<std::string>{"hello"});
  // The clipboard query gets no answer: nothing is sent to the shell, and the list above holds
  // only the one write.
  EXPECT_EQ(shell->Text(), "");
  f->ClientInput("ls\r", 3);
  EXPECT_EQ(shell->Text(), "ls\r");
  EXPECT_EQ(decodeBuffer(encodeBuffer("round trip")), "round trip");
  // Text that encodeBuffer did not make has to raise an exception instead of coming back as data.
  EXPECT_THROW(decodeBuffer("bm90IHpsaWI="), std::exception);
}

}  // namespace
}  // namespace tolvan::remotecontrol::ssh::trzsz
