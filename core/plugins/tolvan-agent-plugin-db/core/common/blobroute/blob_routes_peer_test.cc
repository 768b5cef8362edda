// The blob routes through the backend's whole pipeline, with curl and raw
// loopback sockets as the browser. The tests publish the entries a job
// channel would, seal their keys, and play the job's side of each pipe.
#include "core/plugins/tolvan-agent-plugin-db/core/common/blobroute/blob_routes.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/common/net/conn.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/util/digest.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datautil/test_png.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/globaldata/globaldata.h"
#include "test/pageclient/pageclient.h"

using namespace std::chrono_literals;

namespace tolvan::common {
namespace {

using globaldata::BlobData;
using globaldata::MultiBlobData;

// WaitUntil uses it as its default limit and PartialUpload as its read deadline, so a stuck test
// fails after a minute instead of blocking the run.
constexpr Duration kPatience = 60s;  // bounds a hang only; never a pace

// The static initializer runs once, on the first call, even when threads race for it. It registers
// the routes before asking for the port, and "database" is the path prefix that Url builds on.
// Tests that count threads or measure time call this first, so that starting the backend stays
// outside their measurement.
uint16_t Port() {
  static uint16_t port = [] {
    auto& be = pageclient::Backend::Shared();
    be.Register("database", [](const http::RegisterFunc& reg) {
      reg("/blob-info", BlobInfoHandle);
      reg("/blob-download", BlobDownloadHandle);
      reg("/blob-upload", BlobUploadHandle);
    });
    return be.Port();
  }();
  return port;
}

// The query is appended as given, without escaping, so callers pass text that is already fit for a
// URL.
std::string Url(const std::string& route, const std::string& query = "") {
  return "http://127.0.0.1:" + std::to_string(Port()) + "/database/" + route + (query.empty() ? "" : "?" + query);
}

const testpeer::TempDir& Dir() {
  static testpeer::TempDir dir("tolvan-blob-test-");
  return dir;
}

// The defaults are also what a failed curl run returns: status 0 matches no HTTP status the tests
// expect.
struct CurlResult {
  int status = 0;
  std::string headers;
  std::string body;
  int64_t uploaded = 0;  // bytes of the request body sent
  // Parsing runs with exceptions off, so a body that is not JSON gives a discarded value here
  // rather than a throw.
  nlohmann::json Envelope() const { return nlohmann::json::parse(body, nullptr, false); }
  // Returns the first match, ignoring case. A missing header and an empty one both give "", which
  // is how the tests check that Content-Length is absent.
  std::string Header(const std::string& name) const {
    std::istringstream in(headers);
    std::string line;
    // The colon is part of the compared prefix, so a longer header name that merely starts with
    // this one does not match.
    std::string want = name + ":";
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (strncasecmp(line.c_str(), want.c_str(), want.size()) == 0) {
        std::string v = line.substr(want.size());
        return v.substr(v.find_first_not_of(' ') == std::string::npos ? v.size() : v.find_first_not_of(' '));
      }
    }
    return "";
  }
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Atomic because browser threads call Curl while the test's own thread may do the same; the number
// keeps their output files apart.
std::atomic<int> curlRuns{0};

// Runs curl with the backend's token; the headers and body go to files.
CurlResult Curl(std::vector<std::string> args, const std::string& headersFile = "") {
  std::string n = std::to_string(curlRuns++);
  // A caller that names the header file can read it while curl is still running, as the streaming
  // download test does. It is removed at the end like the generated one.
  std::string hdr = headersFile.empty() ? Dir().path() + "/h" + n : headersFile;
  std::string body = Dir().path() + "/b" + n;
  static const std::string curl = testpeer::FindProgram({"curl"});
  // Headers and body go to files, leaving standard output to the -w line with the status and
  // upload size. Without a fail option, curl treats a 400 answer as a normal run, so refusals come
  // back as results.
  std::vector<std::string> argv = {curl, "-sS", "-H", "Token: pageclient-test-token", "-D", hdr, "-o", body,
                                   "-w", "%{http_code} %{size_upload}\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  try {
    out = testpeer::Run(argv, {}, 300s);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();  // also from a browser thread, which must not end the process
    return {};
  }
  CurlResult r;
  // Takes the last line. The search starts at size-2 to step over the final newline: in "x\n200
  // 5\n" (8 characters) it starts at index 6, finds the newline at 1 and parses from 2. With no
  // earlier newline, or with empty output, parsing starts at 0.
  std::istringstream last(out.substr(out.find_last_of('\n', out.size() - 2) == std::string::npos
                                         ? 0
                                         : out.find_last_of('\n', out.size() - 2) + 1));
  double up = 0;
  last >> r.status >> up;
  r.uploaded = int64_t(up);
  r.headers = Slurp(hdr);
  r.body = Slurp(body);
  unlink(hdr.c_str());
  unlink(body.c_str());
  return r;
}

// The condition is tested before the first sleep, so one that already holds returns at once. It
// may have side effects: several tests assign the loaded entry inside it and use that entry
// afterwards.
template <typename F>
bool WaitUntil(F f, Duration limit = kPatience) {
  auto until = Clock::now() + limit;
  while (!f()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A repeatable byte stream: the same seed gives the same bytes, and a shorter pattern is a prefix
// of a longer one. Arithmetic wraps at 32 bits. Bits 23 to 30 are used because the low bits of
// such a generator repeat quickly. With seed 7 the first state is 3429651764, shifted to 408,
// which narrows to byte 0x98.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 23);
  }
  return s;
}

// Large contents are compared by digest, so a mismatch prints two short strings rather than
// megabytes of binary.
std::string Md5Hex(std::string_view s) { return util::HexEncode(util::Md5Sum(s)); }

// Reads a pipe to its end; the failure text, if any, goes to *err.
std::string Drain(myioutil::BlockBuffer& pipe, std::string* err = nullptr) {
  std::string out;
  char buf[65536];
  try {
    for (;;) {
      size_t n = pipe.Read(buf, sizeof(buf));
      // A read of zero bytes is the pipe's regular end; a broken transfer arrives as an exception
      // instead.
      if (n == 0) break;
      out.append(buf, n);
    }
  } catch (const std::exception& e) {
    // The bytes read before the failure are still returned. On a clean end *err stays untouched,
    // so a string that was empty before the call means success.
    if (err) *err = e.what();
  }
  return out;
}

// Counts this process's threads through Linux's /proc, skipping "." and "..". Gives 0 if the
// directory cannot be opened.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

TEST(BlobRoutesPeerTest, InfoDescribesRawAndMultipartBodies) {
  std::string png = datautil::testing::MakePng(64, 48);
  struct Case {
    std::string name, content;
    bool multipart;
    std::string mime, ext;
    bool data;
  };
  // 0x100000 is 1048576 bytes. The cases sit on both sides of the inline limit: 1048575 bytes
  // still come back as data, one byte more leaves data empty while the other fields stay filled.
  std::string big = Pattern(0x100000, 7);
  std::vector<Case> cases = {
      {"png raw", png, false, "image/png", "png", true},
      {"png multipart", png, true, "image/png", "png", true},
      {"largest with data", big.substr(0, 0xFFFFF), false, "application/octet-stream", "", true},
      {"smallest without data", big, false, "application/octet-stream", "", false},
      {"three unknown bytes", std::string("\x01\x02\xfe", 3), false, "application/octet-stream", "", true},
  };
  for (const auto& c : cases) {
    std::string file = Dir().Write("info.bin", c.content);
    std::vector<std::string> args;
    if (c.multipart) {
      args = {"-F", "file=@" + file + ";filename=x.png"};
    } else {
      // The type is set explicitly because curl would otherwise label --data-binary as a
      // URL-encoded form.
      args = {"-H", "Content-Type: application/octet-stream", "--data-binary", "@" + file};
    }
    args.push_back(Url("blob-info"));
    auto r = Curl(args);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    auto env = r.Envelope();
    EXPECT_EQ(env["code"], 0) << c.name;
    auto& b = env["body"];
    EXPECT_EQ(b["mime"], c.mime) << c.name;
    EXPECT_EQ(b["ext"], c.ext) << c.name;
    // The expected digest comes from the system's md5sum, independent of the code under test.
    // Input is redirected so that no file name is printed, and tr drops the newline that cut
    // leaves.
    EXPECT_EQ(b["md5"], testpeer::Run({testpeer::FindProgram({"sh"}), "-c", "md5sum < " + file + " | cut -c1-32 | tr -d '\\n'"}, {}))
        << c.name;
    EXPECT_EQ(b["size"], c.content.size()) << c.name;
    EXPECT_EQ(b["label"], "(blob:" + c.ext + ")" + fileutil::FileSizeConvert(int64_t(c.content.size()))) << c.name;
    EXPECT_EQ(b["data"], c.data ? util::Base64StdEncode(c.content) : "") << c.name;
  }
  // Here curl's default form type is kept, and the body is still described as a raw file.
  auto three = Curl({"--data-binary", "@" + Dir().Write("three", std::string("\x01\x02\xfe", 3)), Url("blob-info")});
  EXPECT_EQ(three.Envelope()["body"]["label"], "(blob:)3B");
}

TEST(BlobRoutesPeerTest, DownloadStreamsAnExportAsItIsWritten) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto pipe = myioutil::NewBlockReadWriter();
  // The entry lives under ctx, which the test cancels later. Its size is given as 0 although 64
  // MiB will follow, and its text/plain type does not reach the response, which is
  // application/octet-stream.
  std::string key = globaldata::Store(BlobData{"a b/c.sql", 0, "text/plain", pipe}, ctx);
  std::string token = SealBlobKey(key);

  // Another method is refused and leaves the entry usable.
  auto post = Curl({"-X", "POST", Url("blob-download", "token=" + token)});
  EXPECT_EQ(post.status, 400);
  EXPECT_EQ(post.Envelope()["code"], 3);
  EXPECT_EQ(post.Envelope()["message"], "invalid request");

  std::string hdr = Dir().path() + "/download-headers";
  std::ofstream(hdr).close();
  CurlResult got;
  // Curl returns only when the response ends, and that needs the pipe closed below, so it runs on
  // its own thread while this one plays the export.
  std::thread browser([&] { got = Curl({Url("blob-download", "token=" + token)}, hdr); });
  // The status line arrives before the export has written its first byte.
  EXPECT_TRUE(WaitUntil([&] { return Slurp(hdr).find("200") != std::string::npos; }));
  std::string want;
  // Sixty-four blocks of 1 MiB, each with its own seed, so a lost, repeated or swapped block would
  // change the digest.
  for (uint32_t i = 0; i < 64; i++) {
    std::string block = Pattern(1 << 20, i);
    pipe->Write(block);
    want += block;
  }
  // Closing must come before the join: the download's end is the pipe's end, and without it both
  // sides would wait for each other.
  pipe->Close();
  browser.join();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.size(), want.size());
  EXPECT_EQ(Md5Hex(got.body), Md5Hex(want));
  EXPECT_EQ(got.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.Header("X-Content-Type-Options"), "nosniff");
  // The space and the slash of "a b/c.sql" arrive percent-encoded as %20 and %2F, so the name
  // stays one token in the header.
  EXPECT_EQ(got.Header("Content-Disposition"), "attachment;filename=a%20b%2Fc.sql");
  EXPECT_EQ(got.Header("Content-Length"), "");

  cancel();  // the export channel closed
  // The token is still well formed but its entry is gone, which gives the generic message. The
  // unreadable token below shares code 3 but must carry a different, non-empty message.
  auto gone = Curl({Url("blob-download", "token=" + token)});
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.Envelope()["message"], "invalid request");

  auto garbage = Curl({Url("blob-download", "token=0OIl-not-a-token")});
  EXPECT_EQ(garbage.status, 400);
  EXPECT_EQ(garbage.Envelope()["code"], 3);
  EXPECT_NE(garbage.Envelope()["message"], "invalid request");
  EXPECT_NE(garbage.Envelope()["message"], "");
}

TEST(BlobRoutesPeerTest, DownloadOfNothingAndOfAnotherKind) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto pipe = myioutil::NewBlockReadWriter();
  // Closed before the request, so the response has nothing to stream: still a 200 with an empty
  // body, not an error.
  pipe->Close();
  auto empty = Curl({Url("blob-download", "token=" + SealBlobKey(globaldata::Store(BlobData{"e.sql", 0, "", pipe}, ctx)))});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.Header("Content-Length"), "");

  std::string multi = globaldata::Store(MultiBlobData{}, ctx);
  auto r = Curl({Url("blob-download", "token=" + SealBlobKey(multi))});
  EXPECT_EQ(r.Envelope()["message"], "invalid request");
  // Asking the download route for the wrong kind of entry must not consume it.
  EXPECT_TRUE(globaldata::LoadAs<MultiBlobData>(multi));
  cancel();
}

TEST(BlobRoutesPeerTest, OneFileUploadReachesItsConsumer) {
  std::string content = Pattern(10 << 20, 42);
  std::string file = Dir().Write("upload.bin", content);
  // For uploads the consumer picks the key and nothing is stored yet; the route publishes the
  // entry once the request arrives.
  std::string key = util::NewUUID();
  CurlResult got;
  TimePoint curlEnd;
  std::thread browser([&] {
    got = Curl({"-F", "file=@" + file + ";filename=data.bin", Url("blob-upload", "token=" + SealBlobKey(key))});
    curlEnd = Clock::now();
  });
  std::optional<BlobData> blob;
  ASSERT_TRUE(WaitUntil([&] { return bool(blob = globaldata::LoadAs<BlobData>(key)); }));
  std::string err;
  std::string read = Drain(*blob->Reader, &err);
  TimePoint eof = Clock::now();
  browser.join();
  EXPECT_EQ(err, "");
  EXPECT_EQ(read.size(), content.size());
  EXPECT_EQ(Md5Hex(read), Md5Hex(content));
  EXPECT_EQ(blob->Name, "data.bin");
  // The published size is the request's length, including boundaries and part headers, so it
  // exceeds the 10 MiB of content. A consumer may use it as an estimate, not as the exact file
  // length.
  EXPECT_EQ(blob->Size, got.uploaded);  // the whole multipart body
  EXPECT_GT(blob->Size, int64_t(content.size()));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "");
  // The answer waits a second after the copy (the consumer saw the end at once).
  EXPECT_GE(curlEnd - eof, 500ms);
  // Polled because the entry may be removed slightly after curl has its answer.
  EXPECT_TRUE(WaitUntil([&] { return !globaldata::Load(key); }));
}

TEST(BlobRoutesPeerTest, CutUploadFailsTheConsumersRead) {
  std::string key = util::NewUUID();
  std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s.sql\"\r\n\r\n";
  std::string script = "DELETE FROM t WHERE id=5;\n" + Pattern(1 << 20, 3);
  std::string tail = "\r\n--XyZ--\r\n";
  // The announced length covers the whole body, although the tail and most of the script are never
  // sent. This gap is what lets the server tell a cut from an end.
  size_t total = head.size() + script.size() + tail.size();
  auto c = net::DialTcp(Context(), "127.0.0.1", Port());
  c->Write("POST /database/blob-upload?token=" + SealBlobKey(key) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nToken: pageclient-test-token\r\n"
           "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
           std::to_string(total) + "\r\n\r\n");
  // Twenty characters are exactly "DELETE FROM t WHERE ", without the condition. A consumer that
  // took this for a complete script would hold a different statement from the one uploaded.
  c->Write(head + script.substr(0, 20));  // cut inside the statement
  std::optional<BlobData> blob;
  // The connection is closed only after the entry is visible, so the cut happens with a consumer
  // already attached.
  ASSERT_TRUE(WaitUntil([&] { return bool(blob = globaldata::LoadAs<BlobData>(key)); }));
  c->Close();
  std::string err;
  std::string read = Drain(*blob->Reader, &err);
  // What arrived may reach the consumer, but never as a whole file.
  EXPECT_EQ(script.substr(0, read.size()), read);
  EXPECT_NE(err, "");
}

TEST(BlobRoutesPeerTest, MultipleUploadHandsOutFilesInOrder) {
  std::string a = Dir().Write("a.txt", "hello"), b = Dir().Write("b.txt", "goodbye");
  std::string key = util::NewUUID();
  std::atomic<bool> answered{false};
  CurlResult got;
  std::thread browser([&] {
    // The field names are the file sizes: "hello" has 5 bytes and "goodbye" 7. The consumer gets
    // them as Size, exact here, unlike in a single upload.
    got = Curl({"-F", "5=@" + a + ";filename=a.txt", "-F", "7=@" + b + ";filename=b.txt",
                Url("blob-upload", "token=" + SealBlobKey(key) + "&multiple&count=2")});
    answered = true;
  });
  std::optional<MultiBlobData> multi;
  ASSERT_TRUE(WaitUntil([&] { return bool(multi = globaldata::LoadAs<MultiBlobData>(key)); }));
  EXPECT_EQ(multi->Files, 2);
  std::vector<std::tuple<std::string, int64_t, std::string>> files;
  while (auto f = multi->ReaderFn()) files.emplace_back(f->Name, f->Size, Drain(*f->Reader));
  EXPECT_EQ(files, (std::vector<std::tuple<std::string, int64_t, std::string>>{{"a.txt", 5, "hello"},
                                                                                {"b.txt", 7, "goodbye"}}));
  EXPECT_FALSE(answered);  // held until Done
  multi->Done();
  browser.join();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "");
}

TEST(BlobRoutesPeerTest, MultipleUploadRefusals) {
  // No count: refused before anything is published.
  std::string key = util::NewUUID();
  auto r = Curl({"-F", "5=@" + Dir().Write("c.txt", "hello"), Url("blob-upload", "token=" + SealBlobKey(key) + "&multiple")});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Envelope()["code"], 3);
  // Checked once without waiting, since the refusal has already been answered.
  EXPECT_FALSE(globaldata::Load(key));

  // A field name that is not a size: the supplier says so.
  std::string key2 = util::NewUUID();
  CurlResult got;
  std::thread browser([&] {
    got = Curl({"-F", "abc=@" + Dir().Write("d.txt", "hello"),
                Url("blob-upload", "token=" + SealBlobKey(key2) + "&multiple&count=1")});
  });
  std::optional<MultiBlobData> multi;
  ASSERT_TRUE(WaitUntil([&] { return bool(multi = globaldata::LoadAs<MultiBlobData>(key2)); }));
  try {
    multi->ReaderFn();
    ADD_FAILURE() << "no conversion error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("\"abc\""), std::string::npos) << e.what();
  }
  // Done is called even after the supplier failed, before joining the browser, because the
  // upload's answer is held until the consumer finishes.
  multi->Done();
  browser.join();
  EXPECT_TRUE(WaitUntil([&] { return !globaldata::Load(key2); }));
}

// An upload from a raw socket: the request announces the whole body but
// sends only `sent` bytes of one part named `field`, then waits for the
// answer (the rest may never be read). Returns the status and the body.
std::pair<int, std::string> PartialUpload(const std::string& query, const std::string& field, size_t sent) {
  std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"u.bin\"\r\n\r\n";
  // The 11 bytes are the closing "\r\n--XyZ--\r\n". Together with 1 MiB of content they are
  // announced but not sent, so the server cannot reach the end of the body.
  size_t total = head.size() + (sent + (1 << 20)) + 11;
  auto c = net::DialTcp(Context(), "127.0.0.1", Port());
  c->SetReadDeadline(Clock::now() + kPatience);
  // Writing happens on a second thread because it can block once the server stops reading, while
  // the answer must still be read here.
  std::thread writer([&] {
    try {
      c->Write("POST /database/blob-upload?" + query +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nToken: pageclient-test-token\r\n"
               "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
               std::to_string(total) + "\r\n\r\n" + head);
      c->Write(Pattern(sent, 5));
    } catch (...) {
      // The server closed the connection after its answer.
    }
  });
  std::string in;
  char buf[8192];
  size_t bodyAt = std::string::npos, length = 0;
  // Reads up to the announced length instead of waiting for the connection to close, which a
  // kept-alive connection would not do. Without a Content-Length the loop stops at the end of the
  // headers.
  while (bodyAt == std::string::npos || in.size() < bodyAt + length) {
    size_t n = c->Read(buf, sizeof(buf));
    if (n == 0) break;
    in.append(buf, n);
    if (bodyAt == std::string::npos && (bodyAt = in.find("\r\n\r\n")) != std::string::npos) {
      bodyAt += 4;
      auto cl = in.find("Content-Length: ");
      // 16 is the length of "Content-Length: ". The check against bodyAt keeps the same text
      // inside a body from being taken for the header.
      if (cl != std::string::npos && cl < bodyAt) length = std::stoul(in.substr(cl + 16));
    }
  }
  // Closing first makes a write that is still blocked fail, so the join below can finish.
  c->Close();
  writer.join();
  // In "HTTP/1.1 400" the code starts at offset 9. An answer too short to hold it gives status 0.
  int status = in.size() > 12 ? std::stoi(in.substr(9, 3)) : 0;
  return {status, bodyAt == std::string::npos ? "" : in.substr(bodyAt)};
}

TEST(BlobRoutesPeerTest, UploadsNobodyTakesEnd) {
  // Starts the backend before threads are counted, so its own threads belong to the baseline.
  Port();
  SetUploadWaitLimit(1s);
  int threadsBefore = ThreadCount();
  // The query is appended to the token. For several files the field name 2097152 is the part's
  // announced size: 1 MiB sent plus 1 MiB held back.
  struct Case {
    std::string name, query, field;
    bool consumerLeaves;
  };
  // A megabyte fills the pipe's room: the upload waits for a reader.
  for (const Case& c : std::vector<Case>{{"one file", "", "file", false},
                                         {"several files", "&multiple&count=1", "2097152", false},
                                         {"consumer leaves", "", "file", true}}) {
    std::string key = util::NewUUID();
    std::pair<int, std::string> got;
    TimePoint start = Clock::now();
    std::thread browser([&] { got = PartialUpload("token=" + SealBlobKey(key) + c.query, c.field, 1 << 20); });
    if (c.consumerLeaves) {
      std::optional<BlobData> blob;
      EXPECT_TRUE(WaitUntil([&] { return bool(blob = globaldata::LoadAs<BlobData>(key)); }));
      // Closing the reader with an error ends the upload with that error's text, without waiting
      // for the limit.
      if (blob) blob->Reader->CloseReader(std::make_exception_ptr(Error("import canceled")));
    }
    browser.join();
    Duration took = Clock::now() - start;
    EXPECT_EQ(got.first, 400) << c.name;
    auto env = nlohmann::json::parse(got.second, nullptr, false);
    EXPECT_EQ(env["code"], 3) << c.name << ": " << got.second;
    EXPECT_EQ(env["message"], c.consumerLeaves ? "import canceled" : "upload not taken") << c.name;
    if (!c.consumerLeaves) EXPECT_GE(took, 1s) << c.name;
    EXPECT_TRUE(WaitUntil([&] { return !globaldata::Load(key); })) << c.name;
  }
  // The limit is shared by the whole process; the next test relies on the long value to show that
  // giving up, not the limit, ended its uploads.
  SetUploadWaitLimit(300s);
  // Threads may outlive the answer briefly, so the count is polled. Staying above the baseline
  // means that an abandoned upload left one behind.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threadsBefore; }))
      << ThreadCount() << " threads, " << threadsBefore << " before";
}

// A job that stops waiting gives its key up: an upload under it, one file or
// several, ends at once with the job's reason, whether it came before or
// after, long before the upload limit (300 s here).
TEST(BlobRoutesPeerTest, UploadsEndWhenTheirJobGivesUp) {
  Port();
  struct Case {
    std::string name, query, field;
    bool givenUpFirst;
  };
  for (const Case& c : std::vector<Case>{{"one file, given up first", "", "file", true},
                                         {"one file, waiting", "", "file", false},
                                         {"several files, given up first", "&multiple&count=1", "2097152", true},
                                         {"several files, waiting", "&multiple&count=1", "2097152", false}}) {
    std::string key = util::NewUUID();
    if (c.givenUpFirst) globaldata::GiveUp(key, "the job left", 60s);
    std::pair<int, std::string> got;
    TimePoint start = Clock::now();
    std::thread browser([&] { got = PartialUpload("token=" + SealBlobKey(key) + c.query, c.field, 1 << 20); });
    if (!c.givenUpFirst) {
      // Waiting for the entry ensures that the upload is already published when the job gives up.
      // Load is used because the entry may be of either kind.
      EXPECT_TRUE(WaitUntil([&] { return bool(globaldata::Load(key)); })) << c.name;
      globaldata::GiveUp(key, "the job left", 60s);
    }
    browser.join();
    // Thirty seconds leaves room for a slow machine yet stays far below the 300 s limit, so
    // passing shows that the wait was cut short.
    EXPECT_LT(Clock::now() - start, 30s) << c.name;
    EXPECT_EQ(got.first, 400) << c.name;
    auto env = nlohmann::json::parse(got.second, nullptr, false);
    EXPECT_EQ(env["code"], 3) << c.name << ": " << got.second;
    EXPECT_EQ(env["message"], "the job left") << c.name;
    EXPECT_TRUE(WaitUntil([&] { return !globaldata::Load(key); })) << c.name;
  }
}

}  // namespace
}  // namespace tolvan::common
