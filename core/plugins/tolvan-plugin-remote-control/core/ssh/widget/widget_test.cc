// The parsers on captured outputs of other hosts (old kernels, hosts without
// /etc/os-release, container-only disks, pseudo-terminal line ends).
#include <gtest/gtest.h>

#include "core/plugins/tolvan-plugin-remote-control/core/ssh/widget/json.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/widget/widget.h"

namespace tolvan::remotecontrol::ssh::widget {
namespace {

// An older kernel: eight counters per CPU line, no guest columns; a CPU
// line of four fields; no /etc/os-release, so the command stopped there.
std::string OldHost(int64_t user, int64_t idle) {
  // The cpu and cpu0 lines carry the same figures, so core 0 must show the same rates as the whole
  // machine. In the last cpu1 line only idle follows the arguments, so that core stands still
  // between two samples with equal idle.
  return "cpu  " + std::to_string(user) + " 0 100 " + std::to_string(idle) + " 10 0 5 0\r\n" +
         "cpu0 " + std::to_string(user) + " 0 100 " + std::to_string(idle) + " 10 0 5 0\r\n" +
         "cpu1 1 2 3\r\n"
         "cpu1 50 0 50 " + std::to_string(idle) + " 0 0 0 0\r\n"
         "intr 12345 0 0\r\nctxt 99\r\ncpu9 1 1 1 1 1\r\n-----\r\n"
         "MemTotal: 2000 kB\r\nMemFree: 500 kB\r\nBuffers: 100 kB\r\nCached: 300 kB\r\nShmem: 50 kB\r\n"
         "SReclaimable: 20 kB\r\nSwapTotal: 1000 kB\r\nSwapFree: 400 kB\r\n-----\r\n12345.67 999.00\r\n-----\r\n";
}

TEST(WidgetParse, TopInfoCountersRatesMemoryUptime) {
  TopInfo first = parseTopInfo(nullptr, OldHost(1000, 5000));
  // The nice, irq and steal columns are 0 and left out of the sum: user 1000, system 100, idle
  // 5000, I/O wait 10 and soft interrupts 5 make 6115 ticks.
  EXPECT_EQ(first.CpuTotalTime, 1000 + 100 + 5000 + 10 + 5);
  // Used is everything but idle, 6115 - 5000 = 1115, so the 10 ticks of I/O wait count as used.
  EXPECT_EQ(first.CpuUsedTime, first.CpuTotalTime - 5000);
  EXPECT_EQ(first.CpuGuestTime, 0);
  EXPECT_EQ(first.CpuGuestNiceTime, 0);
  // cpu0 and the second cpu1 line; the four-field line is skipped and the
  // scan ends at "intr", so cpu9 is never read.
  ASSERT_EQ(first.Cores.size(), 2u);
  // Names count from 1 and come from the line's own number: cpu0 gives CPU1, cpu1 gives CPU2.
  EXPECT_EQ(first.Cores[0].Cpu, "CPU1");
  EXPECT_EQ(first.Cores[1].Cpu, "CPU2");
  // Without a previous sample there is no change to measure, so the rates stay 0 instead of
  // showing an average since boot.
  EXPECT_EQ(first.CpuUsedRate, 0);
  EXPECT_EQ(first.CpuIdleRate, 0);
  EXPECT_EQ(first.PhysMem, 2000 * 1024);
  // Free, buffers, page cache and reclaimable slab come off the total. Shmem is added back because
  // the kernel counts it within Cached although it cannot simply be dropped: 1130 KiB in use.
  EXPECT_EQ(first.UsedPhysMem, (2000 + 50 - 500 - 100 - 20 - 300) * 1024);
  EXPECT_EQ(first.SwapMem, 1000 * 1024);
  EXPECT_EQ(first.UsedSwapMem, 600 * 1024);
  EXPECT_DOUBLE_EQ(first.RunTime, 12345.67);
  EXPECT_EQ(first.Version, "");

  // 300 more ticks of user time, idle unchanged: used 100 %, idle 0 (no
  // division by a zero change).
  TopInfo second = parseTopInfo(&first, OldHost(1300, 5000));
  // Total and used both grew by 300 ticks since the first sample, and 300 / 300 is 100 %.
  EXPECT_DOUBLE_EQ(second.CpuUsedRate, 100);
  EXPECT_DOUBLE_EQ(second.CpuUserRate, 100);
  EXPECT_EQ(second.CpuIdleRate, 0);
  EXPECT_EQ(second.CpuSysRate, 0);
  EXPECT_DOUBLE_EQ(second.Cores[0].CpuUsedRate, 100);
  // Every counter of cpu1 is the same in both samples, so its total change is 0 and the rate must
  // be 0, not 0 / 0.
  EXPECT_EQ(second.Cores[1].CpuUsedRate, 0);
  // Nothing moved at all: every rate 0, none infinite.
  TopInfo same = parseTopInfo(&second, OldHost(1300, 5000));
  EXPECT_EQ(same.CpuUsedRate, 0);
  EXPECT_EQ(same.Cores[0].CpuUsedRate, 0);
}

TEST(WidgetParse, TopInfoVersionAndEmptyText) {
  // Five counters are enough for a CPU line, whereas OldHost's line with three is skipped. The
  // memory and uptime sections are empty here, and the NAME line must not be taken for
  // PRETTY_NAME.
  TopInfo t = parseTopInfo(nullptr, "cpu 1 2 3 4 5\n-----\n-----\n-----\nNAME=\"X\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (Bookworm)\"\n");
  EXPECT_EQ(t.Version, "debian gnu/linux 12 (bookworm)");
  TopInfo empty = parseTopInfo(nullptr, "");
  EXPECT_EQ(empty.CpuTotalTime, 0);
  EXPECT_TRUE(empty.Cores.empty());
  // A sample without cores is sent as null, not as an empty array.
  EXPECT_TRUE(ToJson(empty)["cores"].is_null());
  // The counters are never sent.
  EXPECT_FALSE(ToJson(t).contains("cpuTotalTime"));
}

TEST(WidgetParse, DfMixAndDf) {
  std::string out =
      "motd line\n-----------\nFilesystem     1K-blocks    Used Available Use% Mounted on\n"
      "/dev/sda1       41152736 8123456  31000000  21% /\n"
      "tmpfs            1000000       0   1000000   0% /run/user/1000\n"
      "broken\n"
      "x y\n"
      "/dev/sdb1 10 abc 20 1% /data\n"
      "-----------\nFilesystem      Size  Used Avail Use% Mounted on\n/dev/sda1        40G  7.8G   30G  21% /\n";
  std::string report;
  auto dfs = parseDfMix(out, &report);
  // Text before the first marker is dropped, and so are the lines with too few columns ("broken",
  // "x y"). The /dev/sdb1 row stays although one of its figures is unreadable.
  ASSERT_EQ(dfs.size(), 3u);
  EXPECT_EQ(dfs[0].FileSystem, "/dev/sda1");
  // df -style rows count blocks of 1 KiB, while DfInfo holds bytes.
  EXPECT_EQ(dfs[0].Used, 8123456LL * 1024);
  EXPECT_EQ(dfs[0].Available, 31000000LL * 1024);
  EXPECT_EQ(dfs[0].Path, "/");
  EXPECT_EQ(dfs[1].Path, "/run/user/1000");
  EXPECT_EQ(dfs[2].Used, 0);  // not a number
  EXPECT_EQ(dfs[2].Available, 20 * 1024);
  // The report begins right after the second marker's line break, and the check below shows that
  // its own final line break is trimmed.
  EXPECT_EQ(report.substr(0, 10), "Filesystem");
  EXPECT_EQ(report.back(), '/');
  try {
    // Without a marker the whole text becomes the error, so the shell's own message reaches the
    // caller unchanged, line break included.
    parseDfMix("df: command not found\n", nullptr);
    ADD_FAILURE() << "no marker accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "df: command not found\n");
  }
  // The flag picks how an empty list is sent: true gives null here, and false gives an empty array
  // in the GPU test.
  EXPECT_TRUE(ListJson(std::vector<DfInfo>{}, true).is_null());
}

TEST(WidgetParse, IfConfigBlocks) {
  std::string out =
      "Interface: lo\nIPv4: 127.0.0.1\nIPv6: ::1\nTotalTX: 100\nTotalRX: 200\nMACAddress: 00:00:00:00:00:00\n"
      "-------------------------\n"
      "Interface: eth0\r\nIPv4: 10.0.0.5\r\n10.0.0.6\r\nIPv6: \r\nTotalTX: \r\nTotalRX: x\r\nMACAddress: 52:54:00:12:34:56\r\n"
      "-------------------------\r\n"
      "Interface: tun0\nIPv4: \nIPv6: \nTotalTX: 5\nTotalRX: 6\nMACAddress: \n"
      "-------------------------\n\n";
  auto ifs = parseIfConfig(out);
  ASSERT_EQ(ifs.size(), 2u);  // tun0 has no address of any kind
  EXPECT_EQ(ifs[0].Name, "lo");
  EXPECT_EQ(ifs[0].IpV6, "::1");
  EXPECT_EQ(ifs[0].TxBytes, 100);
  EXPECT_EQ(ifs[0].RxBytes, 200);
  EXPECT_EQ(ifs[1].Name, "eth0");
  // The second address stands on a line without a key and is ignored, so the first one is kept.
  EXPECT_EQ(ifs[1].IpV4, "10.0.0.5");
  // An empty or non-numeric byte count reads as 0 and does not cost the interface its entry.
  EXPECT_EQ(ifs[1].TxBytes, 0);
  EXPECT_EQ(ifs[1].RxBytes, 0);
  EXPECT_EQ(ifs[1].Mac, "52:54:00:12:34:56");
  // Comparing the whole dump pins the key names and their order as well as the values.
  EXPECT_EQ(ToJson(ifs[1]).dump(),
            R"({"name":"eth0","ipV4":"10.0.0.5","ipV6":"","mac":"52:54:00:12:34:56","txBytes":0,"rxBytes":0})");
}

TEST(WidgetParse, NadiaGPU) {
  auto gpus = parseNadiaGPU(
      "NVIDIA A100, 37 %, 45, 24576 MiB, 40960 MiB, [N/A], 400.00 W\n\n"
      "Big, 1 %, 30, 2 GiB, 80 GiB, 70.5 W, 300 W\nshort, 1, 2\n");
  // The blank line and the row with only three fields give no entry.
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].Name, "NVIDIA A100");
  EXPECT_EQ(gpus[0].Rate, 37);
  EXPECT_EQ(gpus[0].Temperature, 45);
  EXPECT_EQ(gpus[0].MemoryUsed, 24576LL * 1048576);
  EXPECT_EQ(gpus[0].MemoryTotal, 40960LL * 1048576);
  // "[N/A]", a figure the card does not report, reads as 0.
  EXPECT_EQ(gpus[0].PowerDraw, 0);
  EXPECT_EQ(gpus[0].PowerLimit, 400);
  // The unit is read from each figure: 2 GiB is 2 * 2^30 bytes, where the first card's MiB figures
  // are multiplied by 2^20.
  EXPECT_EQ(gpus[1].MemoryUsed, 2LL << 30);
  EXPECT_EQ(gpus[1].PowerDraw, 70.5);
  EXPECT_TRUE(ListJson(std::vector<NadiaGPU>{}, false).is_array());
}

TEST(WidgetParse, TopProcess) {
  auto ps = parseTopProcess(
      "USER PID %CPU %MEM RSS STAT COMMAND CMD\r\n"
      "root 1 0.5 0.1 12000 Ss systemd /sbin/init   splash\r\n"
      "\r\n"
      "www 42 12.0 3.5 2048 R+ nginx\r\n"
      "bad x 1 1 1 S y z\r\n"
      "me 7 bad - 1 S sh sh -c 'a  b'\r\n");
  // The header, the blank line and the row whose PID is "x" are left out. The last row stays, as
  // an unreadable CPU or memory share only becomes 0.
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0].PID, "1");
  EXPECT_EQ(ps[0].User, "root");
  EXPECT_EQ(ps[0].Cpu, 0.5);
  EXPECT_EQ(ps[0].Memory, 12000 * 1024);
  // Only the first letter of STAT is kept: "Ss" becomes "S" and "R+" becomes "R".
  EXPECT_EQ(ps[0].Status, "S");
  EXPECT_EQ(ps[0].Name, "systemd");
  EXPECT_EQ(ps[0].Command, "/sbin/init splash");
  EXPECT_EQ(ps[1].Command, "");
  EXPECT_EQ(ps[2].Cpu, 0);
  // Runs of spaces shrink to one, even inside the quotes, so Command is for display and not an
  // exact copy of the command line.
  EXPECT_EQ(ps[2].Command, "sh -c 'a b'");
  EXPECT_EQ(ToJson(ps[1]).dump(),
            R"({"pid":"42","user":"www","s":"R","cpu":12.0,"memRate":3.5,"memory":2097152,"name":"nginx","command":""})");
  for (const char* text : {"", "USER PID\n", "  \n\n"}) {
    try {
      parseTopProcess(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "unexpected output format");
    }
  }
  // A negative count asks for no rows, never for all but the last ones.
  EXPECT_NE(topProcessCommand("x", -5).find("head -n 1"), std::string::npos);
  // The header takes a line of its own, so 5 rows need head -n 6, and -5 counts as 0 rows and
  // gives head -n 1. A quote in the key is written as '\'' (close, escaped quote, reopen), which
  // keeps the key one shell word.
  EXPECT_NE(topProcessCommand("it's", 5).find("--sort 'it'\\''s' 2>/dev/null | head -n 6"), std::string::npos);
}

TEST(WidgetParse, DockerPs) {
  auto list = parseDockerPs(
      "0123456789abcdef0123','nginx:1','[/data, /logs]','0B','bridge,host','\"nginx -g\"','2 hours ago','"
      "2024-01-31 08:15:00 +0000 UTC','Up 2 hours','','web\r\n"
      "','nginx','','','','','','','','',''\r\n"
      "short','line\r\n"
      "abc','img','','1kB','','cmd','now','2024-02-01 10:00:00.123456 +0100 CET','Exited','0.0.0.0:80->80/tcp,:::80->80/tcp','db\r\n");
  // Fields are separated by "','" with no quote at either end of the line. The row without an ID
  // and the row with too few fields are dropped.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "0123456789ab");
  // The brackets go and the text is split at commas only, so the space after the comma stays in "
  // /logs".
  EXPECT_EQ(list[0].Mounts, (std::vector<std::string>{"/data", " /logs"}));
  EXPECT_EQ(list[0].Networks, (std::vector<std::string>{"bridge", "host"}));
  EXPECT_EQ(list[0].Created, 1706688900000);
  // An empty field splits into one empty string, not into an empty list.
  EXPECT_EQ(list[0].Ports, (std::vector<std::string>{""}));
  EXPECT_EQ(list[0].Name, "web");
  // 10:00 at +0100 is 09:00 UTC, and the fraction .123456 is cut to 123 ms.
  EXPECT_EQ(list[1].Created, 1706778000123);
  EXPECT_EQ(list[1].Ports.size(), 2u);
  EXPECT_EQ(list[1].Mounts, (std::vector<std::string>{""}));
  auto j = ToJson(list[0]);
  EXPECT_EQ(j["ports"].dump(), R"([""])");
  EXPECT_EQ(j["cpu"], "");
  // Each text breaks one part of the form: nothing at all, no zone, a T instead of the space,
  // month 13, an offset without its sign, an offset without a zone name.
  for (const char* bad : {"", "2024-01-31 08:15:00", "2024-01-31T08:15:00 +0000 UTC", "2024-13-01 00:00:00 +0000 UTC",
                          "2024-01-31 08:15:00 0000 UTC", "2024-01-31 08:15:00 +0000 "})
    EXPECT_FALSE(parseDockerTime(bad).has_value()) << bad;
}

TEST(WidgetParse, SummarySections) {
  std::string text =
      "\r\n##=SECTION=##\r\ncpu 1 1 1 1 1\r\ncpu0 1 1 1 1 1\r\n-----\r\nMemTotal: 10 kB\r\n-----\r\n5.0 1.0\r\n-----\r\n"
      "PRETTY_NAME=Unknown\r\n##=SECTION=##\r\nInterface: lo\r\nIPv4: 127.0.0.1\r\nIPv6: \r\nTotalTX: 1\r\nTotalRX: 2\r\n"
      "MACAddress: 00:00:00:00:00:00\r\n-------------------------\r\n##=SECTION=##\r\n-----------\r\n"
      "Filesystem 1K-blocks Used Available Use% Mounted on\r\noverlay 100 10 90 10% /\r\n-----------\r\nreport\r\n";
  // The sections count by position: first the CPU, memory, uptime and system text, then the
  // interfaces, then the disks.
  auto s = parseSummary(nullptr, text);
  EXPECT_EQ(s.top.Version, "unknown");
  EXPECT_EQ(s.top.Cores.size(), 1u);
  EXPECT_EQ(s.top.PhysMem, 10240);
  ASSERT_EQ(s.ifConfigs.size(), 1u);
  ASSERT_EQ(s.dfs.size(), 1u);
  EXPECT_EQ(s.report, "report");
  // A broken disk section leaves the disks empty; the rest still counts.
  auto noDf = parseSummary(nullptr, "##=SECTION=##cpu 1 1 1 1 1##=SECTION=####=SECTION=##df: not found");
  EXPECT_TRUE(noDf.dfs.empty());
  // The markers need no lines of their own: the text right after the first one is still read as a
  // CPU line, 5 counters of 1.
  EXPECT_EQ(noDf.top.CpuTotalTime, 5);
  // Even a valid CPU line is refused when no section marker precedes it.
  for (const char* bad : {"", "cpu 1 2 3 4 5", "\r\n\t "}) {
    try {
      parseSummary(nullptr, bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "no data");
    }
  }
}

}  // namespace
}  // namespace tolvan::remotecontrol::ssh::widget
