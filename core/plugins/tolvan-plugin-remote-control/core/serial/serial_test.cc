/*
 * Tests rule matching, the session log, the device listing and the line settings without serial
 * hardware. Fills takes the place of the peer and gathers what the rule tasks write, behind a
 * mutex because those tasks run beside the test. Temporary folders replace /dev and the log's
 * folder, and a pseudo-terminal replaces the device where OpenPort has to succeed. Character size,
 * parity and stop bits are checked through ParseLineSettings alone.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/serial/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "core/common/testpeer/testpeer.h"
#include "core/common/util/fileutil/fileutil.h"

namespace tolvan::remotecontrol::serial {
namespace {

using namespace std::chrono_literals;

// Collects what the rules send.
struct Fills {
  std::mutex mu;
  std::vector<std::string> got;
  // The returned function holds this, so the Fills object must outlive the tasks that call it.
  std::function<void(const std::string&)> Writer() {
    return [this](const std::string& s) {
      std::lock_guard lock(mu);
      got.push_back(s);
    };
  }
  // Fills run in tasks of their own: waits for the n expected (however late
  // a busy machine runs them), then a moment more for any that should not come.
  std::vector<std::string> Settled(size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      {
        // The lock lasts only for the check; held through the sleep, it would keep the writers
        // out.
        std::lock_guard lock(mu);
        if (got.size() >= n) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(150ms);
    std::lock_guard lock(mu);
    return got;
  }
};

AutoFillConfig Rule(std::string listen, std::string fill, bool once, bool enter) {
  AutoFillConfig r;
  r.listenContent = std::move(listen);
  r.fillContent = std::move(fill);
  r.onlyOnce = once;
  r.appendEnter = enter;
  return r;
}

TEST(AutoFillTest, RulesFireOncePerAppearance) {
  Fills f;
  // "log" and "in:" join to "login:" in the window and fire the first rule; the later "login:" is
  // passed over because the rule has onlyOnce set.
  AutoFill a({Rule("login:", "root", true, true), Rule("Password:", "pw", false, false)}, f.Writer());
  a.Process("log");
  a.Process("in:");  // split between reads
  a.Process("more text login: again");
  EXPECT_EQ(f.Settled(1), (std::vector<std::string>{"root\r\n"}));
  // The second rule answers both appearances, while "x" and "y" bring no new one, so three fills
  // are expected in all. Having waited for "root" above fixes its place at the front of the list.
  a.Process("Password:");
  a.Process("wrong\r\nPassword:");
  a.Process("x");
  a.Process("y");
  EXPECT_EQ(f.Settled(3), (std::vector<std::string>{"root\r\n", "pw", "pw"}));
}

TEST(AutoFillTest, EmptyListenTextAndWindowCut) {
  Fills f;
  // An empty listen text fires on the first read; with onlyOnce set, "y" adds nothing.
  AutoFill a({Rule("", "hello", true, false)}, f.Writer());
  a.Process("x");
  a.Process("y");
  EXPECT_EQ(f.Settled(1), (std::vector<std::string>{"hello"}));

  Fills g;
  AutoFill b({Rule("MARK", "m", false, false)}, g.Writer());
  b.Process("MA");
  // 2 + 4095 = 4097 bytes are one over the limit, so 2049 are cut and "MA" goes with them.
  b.Process(std::string(4095, '.'));  // past 4096: only the last 2048 bytes stay
  EXPECT_EQ(b.WindowSize(), 2048u);
  b.Process("RK");  // the start of the text is gone
  // Settled(0) waits for no count and only gives a wrong fill the short pause to show up.
  EXPECT_TRUE(g.Settled(0).empty());
  b.Process("MARK");
  EXPECT_EQ(g.Settled(1), (std::vector<std::string>{"m"}));
  // An answered match that survives a cut is not answered again.
  b.Process(std::string(3000, '-'));
  b.Process("z");
  EXPECT_EQ(g.Settled(1).size(), 1u);
}

TEST(SessionLogTest, EscapesRemovedAndPrivateFile) {
  // The title sequence is removed up to its BEL, and \xc2\x9b is the one-character CSI in UTF-8.
  // The literal is split before "1mx" because the hex escape would otherwise take the 1 as another
  // digit.
  EXPECT_EQ(StripEscapes("\x1b[31mred\x1b[0m \x1b]0;title\x07ok \x1b[?2004h\xc2\x9b" "1mx"), "red ok x");
  EXPECT_TRUE(std::regex_match(LogTime(std::chrono::system_clock::now()),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  testpeer::TempDir dir("serial-log");
  auto start = std::chrono::system_clock::now();
  // The folder sub does not exist yet, so its creation and its mode are tested too.
  std::string path = dir.path() + "/sub/s.log";
  {
    SessionLog log(path, start, "Serial connection opened: /dev/x");
    log.Write("\x1b[1mbold\x1b[0m line\r\n");
    log.Close("Serial connection closed");
    // A second Close must add no line, since the pattern below has to match the whole file.
    log.Close("twice");
  }
  // The file's name depends on start, so the time point given to the constructor is needed again
  // here.
  std::string file = fileutil::AppendDateSuffix(path, start);
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_TRUE(std::regex_match(ss.str(), std::regex(R"(\S+ \S+ Serial connection opened: /dev/x
bold line\r
\S+ \S+ Serial connection closed
)"))) << ss.str();
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(dir.path() + "/sub").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(ListPortsTest, PatternsInOrderNamesInByteOrder) {
  testpeer::TempDir dir("devs");
  // Plain files are enough, since ListPorts only asks whether stat succeeds. tty0 and console
  // match none of the patterns.
  for (auto n : {"ttyS2", "ttyS10", "ttyUSB0", "rfcomm1", "ttyAMA0", "tty0", "console"}) dir.Write(n, "");
  std::filesystem::create_symlink(dir.path() + "/missing", dir.path() + "/ttyACM0");  // target gone
  std::vector<std::string> want;
  // ttyS10 precedes ttyS2 because '1' sorts before '2', and rfcomm1 comes last because its pattern
  // does.
  for (auto n : {"ttyS10", "ttyS2", "ttyUSB0", "ttyAMA0", "rfcomm1"}) want.push_back(dir.path() + "/" + n);
  EXPECT_EQ(ListPorts(dir.path()), want);
  testpeer::TempDir empty("no-devs");
  EXPECT_TRUE(ListPorts(empty.path()).empty());
}

TEST(OpenPortTest, SettingsOnARealTerminal) {
  // The master stays open until the end of the test, since the slave device lasts only as long as
  // it does.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string dev = ptsname(master);
  SerialConfig c;
  c.port = dev;
  struct Case {
    int baud, bits, stop;
    std::string parity, err;
  };
  // The port is a real terminal, so a row that got past the settings check would open it and reach
  // ADD_FAILURE.
  for (auto& k : std::vector<Case>{{12345, 8, 1, "N", "Unrecognized baud rate"},
                                   {9600, 9, 1, "N", "unsupported serial data size"},
                                   {9600, 8, 1, "M", "unsupported parity setting"},
                                   {9600, 8, 1, "S", "unsupported parity setting"}}) {
    c.baudRate = k.baud;
    c.dataBits = k.bits;
    c.parity = k.parity;
    try {
      OpenPort(c);
      ADD_FAILURE() << k.err;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), k.err);
    }
  }
  struct Want {
    int bits, stop;
    std::string parity;
    unsigned size, parityFlags;
    bool twoStop;
  };
  // The rows include the lenient cases: size 0 becomes 8, 3 stop bits become one, and "e" and
  // "even" mean no parity.
  for (auto& k : std::vector<Want>{{0, 0, "E", CS8, PARENB, false},
                                   {7, 2, "O", CS7, PARENB | PARODD, true},
                                   {5, 3, "e", CS5, 0, false},
                                   {6, 1, "even", CS6, 0, false}}) {
    c.baudRate = 115200;
    c.dataBits = k.bits;
    c.stopBits = k.stop;
    c.parity = k.parity;
    auto l = ParseLineSettings(c);
    EXPECT_EQ(l.charSize, k.size) << k.parity;
    EXPECT_EQ(l.parity, k.parityFlags) << k.parity;
    EXPECT_EQ(l.twoStopBits, k.twoStop) << k.stop;
  }
  // On a terminal (a pty keeps no character size or parity of its own).
  c.dataBits = 8;
  c.parity = "N";
  auto port = OpenPort(c);
  // Settings belong to the terminal and not to a descriptor, so a second open can read what
  // OpenPort has set.
  int fd = open(dev.c_str(), O_RDWR | O_NOCTTY);
  struct termios t {};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  close(fd);
  EXPECT_EQ(cfgetispeed(&t), B115200);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_TRUE(t.c_cflag & CREAD);
  EXPECT_TRUE(t.c_iflag & IGNPAR);
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));
  EXPECT_FALSE(t.c_oflag & OPOST);
  port->Close();
  // The line settings are still valid here, so the error comes from opening the path.
  c.port = "/nonexistent/ttyS9";
  try {
    OpenPort(c);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "open /nonexistent/ttyS9: no such file or directory");
  }
  close(master);
}

}  // namespace
}  // namespace tolvan::remotecontrol::serial
