/*
 * Tests file downloads against a loopback server whose handlers drop the connection, answer with
 * an error status, cut the body short, omit its length or stall. A test calls Serve before Url,
 * since the port is known only once the server listens. Elapsed time shows whether failed attempts
 * were followed by a wait, and the file count shows whether they left anything behind.
 */
#include "core/common/util/httputil/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/common/util/httputil/rawserver_test.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace tolvan::httputil {
namespace {

using testing::RawServer;

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("download-test-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Serve(RawServer::Handler h) { server_ = std::make_unique<RawServer>(net::ListenTcp("127.0.0.1", 0), std::move(h)); }
  std::string Url(const std::string& path = "/pkg") const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  size_t FilesIn(const fs::path& d) const {
    size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(d))
      if (e.is_regular_file()) n++;
    return n;
  }
  // A file that cannot be opened reads as empty text, so a wrong path shows up as a failed
  // comparison.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::unique_ptr<RawServer> server_;
};

double SecondsSince(TimePoint t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST_F(DownloadTest, RetriesDroppedConnectionsThenSucceeds) {
  std::atomic<int> seen{0};
  Serve([&](const std::string&, const std::string&, net::Conn& c) {
    if (++seen <= 2) return;  // the connection is dropped without an answer
    RawServer::Answer(c, 200, "OK", "package-bytes");
  });
  std::vector<std::pair<int64_t, int64_t>> reports;
  // Fixes the mask that the mode checks below depend on: 0777 or 0755 becomes 0755 for a
  // directory, while 0600 loses nothing.
  umask(022);
  auto nested = dir_ / "a" / "b";
  auto start = Clock::now();
  std::string path =
      DownloadFileToDir(Url(), nested.string(), 3, [&](int64_t t, int64_t c) { reports.emplace_back(t, c); });
  double waited = SecondsSince(start);
  // Two of the three attempts fail, so the bounds allow about two seconds of waiting after each
  // and no third wait.
  EXPECT_GE(waited, 3.9);
  EXPECT_LT(waited, 6.0);
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(Read(path), "package-bytes");
  EXPECT_EQ(fs::path(path).parent_path(), nested);
  // A random (version 4) UUID: the third group starts with 4, the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.tmp")));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all, fs::perms(0755));
  ASSERT_FALSE(reports.empty());
  // The callback gets the total before the current size; the text has 13 bytes, so the last report
  // must be 13 of 13.
  EXPECT_EQ(reports.back(), (std::pair<int64_t, int64_t>{13, 13}));
}

TEST_F(DownloadTest, FailedAttemptsLeaveNoFile) {
  struct Case {
    std::string name;
    RawServer::Handler handler;
    std::string error;  // a part of the error's text
    double minWait, maxWait;
  };
  // The 404 case expects a wait after each of three failures, the last included, hence about six
  // seconds; the cut body must fail within one second, which leaves no room for such a wait.
  std::vector<Case> cases = {
      {"status", [](auto&, auto&, net::Conn& c) { RawServer::Answer(c, 404, "Not Found", "no such package"); },
       "error:404,404 Not Found", 5.9, 8.0},
      // The body announced 1000 bytes and the connection ended after 400.
      {"cut",
       [](auto&, auto&, net::Conn& c) {
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(400, 'x'));
       },
       "unexpected EOF", 0, 1.0},
  };
  for (auto& tc : cases) {
    Serve(tc.handler);
    auto start = Clock::now();
    try {
      DownloadFileToDir(Url(), dir_.string(), 3, [](int64_t, int64_t) {});
      // Not FAIL, which would return from the test and skip the remaining case.
      ADD_FAILURE() << tc.name << ": no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(tc.error), std::string::npos) << tc.name << ": " << e.what();
    }
    double waited = SecondsSince(start);
    EXPECT_GE(waited, tc.minWait) << tc.name;
    EXPECT_LT(waited, tc.maxWait) << tc.name;
    EXPECT_EQ(FilesIn(dir_), 0u) << tc.name;
    server_.reset();
  }
}

TEST_F(DownloadTest, TransportFailureOfTheLastAttemptIsReturned) {
  auto ln = net::ListenTcp("127.0.0.1", 0);
  std::string url = "http://127.0.0.1:" + std::to_string(ln->Port()) + "/pkg";
  ln.reset();  // nothing listens there any more
  try {
    DownloadFileToDir(url, dir_.string(), 1, [](int64_t, int64_t) {});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("connection refused"), std::string::npos) << e.what();
  }
  EXPECT_EQ(FilesIn(dir_), 0u);
}

TEST_F(DownloadTest, UnknownLengthReportsMinusOneIntoTmpdir) {
  std::string body(300 * 1024, 'z');
  Serve([&](auto&, auto&, net::Conn& c) {
    // Without a Content-Length the end of the connection ends the body, so the total is reported
    // as -1.
    c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    // The 300 KiB go out as four writes of 64 KiB and one of 44 KiB; the pauses help the client
    // see more than one read, which the report count below needs.
    for (size_t off = 0; off < body.size(); off += 64 * 1024) {
      c.Write(body.substr(off, 64 * 1024));
      std::this_thread::sleep_for(5ms);
    }
  });
  const char* old = std::getenv("TMPDIR");
  // A copy, because setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TMPDIR", dir_.c_str(), 1);
  std::vector<std::pair<int64_t, int64_t>> reports;
  std::string path = DownloadFile(Url(), 1, [&](int64_t t, int64_t c) { reports.emplace_back(t, c); });
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  EXPECT_EQ(fs::path(path).parent_path(), dir_);
  EXPECT_EQ(Read(path), body);
  ASSERT_GT(reports.size(), 1u);
  int64_t last = 0;
  for (auto& [total, current] : reports) {
    EXPECT_EQ(total, -1);
    EXPECT_GT(current, last);
    last = current;
  }
  EXPECT_EQ(last, int64_t(body.size()));
}

TEST_F(DownloadTest, StalledBodyEndsAtTheIdleLimit) {
  Serve([](auto&, auto&, net::Conn& c) {
    // Three of 100 announced bytes arrive, then the handler blocks with the connection open, so
    // the download has to end by its idle limit.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    char b;
    c.Read(&b, 1);  // until the client gives up and closes
  });
  DownloadOptions opt;
  opt.readIdleTimeout = 200ms;
  auto start = Clock::now();
  EXPECT_THROW(DownloadFileToDir(Url(), dir_.string(), 1, [](int64_t, int64_t) {}, opt), Error);
  EXPECT_LT(SecondsSince(start), 1.5);
  EXPECT_EQ(FilesIn(dir_), 0u);
}

}  // namespace
}  // namespace tolvan::httputil
