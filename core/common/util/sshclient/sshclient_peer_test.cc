// The SSH client against Debian's sshd on a loopback port of its own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <mutex>
#include <thread>

#include <dirent.h>

#include "core/common/testpeer/sshd.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/tls/testcert.h"
#include "core/common/tls/testserver.h"
#include "core/common/util/netproxy/netproxy.h"
#include "core/common/util/sshclient/sshclient.h"

namespace tolvan::sshclient {
namespace {

using namespace std::chrono_literals;
using testpeer::Sshd;

// A host-key callback refuses by throwing, so one that only returns accepts. It serves the tests
// whose subject is not the host key.
sshutil::HostKeyCallback AcceptAnyKey() {
  return [](const std::string&, const std::string&, const sshutil::SshPublicKey&) {};
}

// Builds the usual login with one client key. The type picks the key pair, and the same keys also
// log in as root when the user says so, as LoginMethods does with rsa.
Config KeyConfig(const std::string& user, const std::string& type = "ed25519") {
  Config c;
  c.User = user;
  c.Auth = {PublicKeys({sshutil::GetSigner(Sshd::Shared().RootKeyPem(type), "")})};
  c.HostKeyCallback = AcceptAnyKey();
  return c;
}

// The one context bounds both the TCP dial and the handshake. The address passed on is the dialled
// one, which is what the host-key callback gets to see.
std::shared_ptr<Client> Connect(Config config, const Context& ctx = {}) {
  const Sshd& sshd = Sshd::Shared();
  auto conn = net::DialTcp(ctx, sshd.host(), sshd.port());
  return Client::Connect(ctx, conn, net::JoinHostPort(sshd.host(), sshd.port()), std::move(config));
}

// The test account's client that the tests share.
std::shared_ptr<Client> Shared() {
  // The first call connects, and concurrent first calls wait for it, since a local static is
  // initialised once. If Connect throws, the static stays unset and the next call tries again.
  static std::shared_ptr<Client> client = Connect(KeyConfig(Sshd::Shared().user()));
  return client;
}

// The shared client ends before the program's statics do: its I/O thread
// must not outlive the server and the logger it uses.
class CloseSharedClient : public ::testing::Environment {
 public:
  // Runs after the last test. When no test has used the shared client, this call connects one just
  // to close it.
  void TearDown() override { Shared()->Close(); }
};
// The variable exists for its initialiser, which registers the environment before main runs the
// tests. GoogleTest owns the object and deletes it.
const auto* const kCloseShared = ::testing::AddGlobalTestEnvironment(new CloseSharedClient);

// Reads up to EOF, which Read reports as 0. A failing Read throws through here, and the bytes
// gathered so far are lost with it.
std::string ReadAll(myioutil::Reader& r) {
  std::string out;
  char buf[16384];
  for (size_t n; (n = r.Read(buf, sizeof(buf))) > 0;) out.append(buf, n);
  return out;
}

// Turns an outcome into text, so that a table can hold "no error" beside real messages. In a
// thread's body it also keeps a std::exception from leaving the thread, which would terminate the
// program.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

class SshClientPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Sshd::Shared(); }
};

TEST_F(SshClientPeerTest, ExecStreamsAndExitStatus) {
  struct Case {
    // The second row's shell kills itself ($$ is its own pid). The status expected for it is 128 +
    // 15 = 143, 15 being SIGTERM, together with the signal's name.
    std::string cmd, out, err, wait;
  } cases[] = {
      {"printf out; printf err >&2; exit 3", "out", "err", "Process exited with status 3"},
      {"printf x; kill -TERM $$", "x", "", "Process exited with status 143 from signal TERM"},
      {"echo hi", "hi\n", "", "no error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto s = Shared()->NewSession();
    auto out = s->StdoutPipe();
    auto err = s->StderrPipe();
    s->Start(c.cmd);
    std::string gotErr;
    // Standard error gets its own thread because the two streams share one window: if one were
    // read to its end first, a full queue on the other could stall both. gotErr may be looked at
    // only after the join.
    std::thread t([&] { gotErr = ReadAll(*err); });
    EXPECT_EQ(ReadAll(*out), c.out);
    t.join();
    EXPECT_EQ(gotErr, c.err);
    EXPECT_EQ(ErrorOf([&] { s->Wait(); }), c.wait);
  }
}

TEST_F(SshClientPeerTest, StdinCloseSendsEof) {
  auto s = Shared()->NewSession();
  auto in = s->StdinPipe();
  auto out = s->StdoutPipe();
  s->Start("wc -c");
  std::string block(1 << 20, 'x');
  // 10 blocks of 1 MiB make the 10485760 bytes counted below. That is ten times kOutCap, so the
  // writes have to wait for the server along the way.
  for (int i = 0; i < 10; i++) in->Write(block);
  // wc prints its count only at the end of its input, so without the EOF sent here the read below
  // would never finish.
  in->Close();
  EXPECT_EQ(ReadAll(*out), "10485760\n");
  s->Wait();
}


// SHA-256 of a stream fed in pieces.
class Hash {
 public:
  Hash() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Hash() { EVP_MD_CTX_free(ctx_); }
  void Add(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Ends the digest, so it is called once, after the last Add. The result is the 32 raw bytes, not
  // hex, which is enough for comparing.
  std::string Done() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Writes `total` bytes of varied data in 1 MiB blocks and returns their hash.
std::string WriteBlocks(myioutil::Writer& w, size_t total) {
  std::string block(1 << 20, '\0');
  // The fixed seed gives the same bytes on every run.
  std::mt19937_64 rng(42);
  for (auto& ch : block) ch = char(rng());
  Hash h;
  for (size_t i = 0, sent = 0; sent < total; i++) {
    // Overwrites the first 8 bytes with the block's number. Blocks that were swapped, repeated or
    // dropped on the way then change the hash, which equal blocks would not show.
    std::memcpy(block.data(), &i, sizeof(i));  // no two blocks alike
    // The last block is cut to what remains. The totals used here are whole MiB (1024 and 100
    // blocks), so there it stays full.
    size_t n = std::min(block.size(), total - sent);
    w.Write(block.data(), n);
    h.Add(block.data(), n);
    sent += n;
  }
  return h.Done();
}

// Resident memory of this process. substr(6) drops "VmRSS:", and stoll skips the blanks before the
// number and stops at the unit. The result is -1 when no such line is found.
int64_t RssKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// Lets WriteBlocks, which takes a Writer, feed a connection. It keeps only a reference, so the
// connection must outlive it.
struct ConnWriter : myioutil::Writer {
  explicit ConnWriter(net::Conn& c) : c(c) {}
  void Write(const void* p, size_t n) override { c.Write(p, n); }
  net::Conn& c;
};

TEST_F(SshClientPeerTest, GigabyteThroughCatKeepsItsHashWhileAPausedReaderBoundsMemory) {
  auto s = Shared()->NewSession();
  auto in = s->StdinPipe();
  auto out = s->StdoutPipe();
  s->Start("cat");
  constexpr size_t kTotal = size_t(1) << 30;
  std::string sent;
  // Writing needs a thread of its own: cat returns what it gets, so with nobody reading, its
  // output would back up, cat would stop reading, and the writes would block for good.
  std::thread writer([&] {
    sent = WriteBlocks(*in, kTotal);
    in->Close();
  });
  Hash got;
  size_t n = 0;
  std::string buf(256 * 1024, '\0');
  int64_t rssAtPause = 0, rssAfterPause = 0;
  for (size_t k; (k = out->Read(buf.data(), buf.size())) > 0;) {
    got.Add(buf.data(), k);
    size_t before = n;
    n += k;
    // True for just one read, the one that takes the count from below 64 MiB to 64 MiB or more, so
    // the pause happens once and well after the buffers have first filled.
    if (before < (64u << 20) && n >= (64u << 20)) {
      // The writer goes on while nobody reads: the server must be stopped.
      rssAtPause = RssKiB();
      std::this_thread::sleep_for(5s);
      rssAfterPause = RssKiB();
    }
  }
  // The writer sets `sent` as its last result, so it must be joined before the hashes are
  // compared.
  writer.join();
  EXPECT_EQ(n, kTotal);
  EXPECT_EQ(got.Done(), sent);
  // The limit is 16 MiB, counted in KiB. The channel's own queues are capped near 256 KiB inbound
  // and 1 MiB outbound, so this leaves ample room for other allocations and still shows a queue
  // that grows without bound.
  EXPECT_LT(rssAfterPause - rssAtPause, 16 * 1024) << "RSS grew by " << rssAfterPause - rssAtPause << " KiB";
  s->Wait();
}

TEST_F(SshClientPeerTest, SixtySessionsAtOnceFromEightThreads) {
  // A connection of its own, so that the 60 sessions do not share the server's session limit with
  // those of other tests.
  auto client = Connect(KeyConfig(Sshd::Shared().user()));
  constexpr int kThreads = 8, kPerThread = 8, kSessions = 60;
  std::atomic<int> opened{0};
  std::atomic<int> failures{0};
  std::mutex errorsMu;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // A failure in a worker is reported, not left to end the test binary.
      try {
        std::vector<std::unique_ptr<Session>> mine;
        std::vector<std::shared_ptr<myioutil::Reader>> outs;
        // The ranges cover 64 slots and min cuts them to 60: thread 0 opens sessions 0 to 7,
        // thread 7 only 56 to 59.
        for (int i = t * kPerThread; i < std::min(kSessions, (t + 1) * kPerThread); i++) {
          mine.push_back(client->NewSession());
          outs.push_back(mine.back()->StdoutPipe());
        }
        // Every session is open before any command runs.
        opened += int(mine.size());
        while (opened.load() < kSessions) std::this_thread::sleep_for(1ms);
        // Each session echoes its own number, so output delivered to the wrong channel is noticed.
        // Thread 7's third session, k = 2, prints 58.
        for (size_t k = 0; k < mine.size(); k++) mine[k]->Start("echo " + std::to_string(t * kPerThread + int(k)));
        for (size_t k = 0; k < mine.size(); k++) {
          if (ReadAll(*outs[k]) != std::to_string(t * kPerThread + int(k)) + "\n") failures++;
          mine[k]->Wait();
        }
      } catch (const std::exception& e) {
        // The other workers spin until the count reaches 60. A worker that failed may never have
        // added its share, so it adds the full 60 to let them pass.
        opened += kSessions;  // release the others' wait
        std::lock_guard lock(errorsMu);
        errors.push_back(e.what());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The streamed part is evaluated only when the check fails, so front() is not reached with an
  // empty list.
  EXPECT_TRUE(errors.empty()) << "worker failed: " << errors.front();
}

// Reads the shell's output until it holds `want`.
void ReadUntil(myioutil::Reader& r, std::string& seen, const std::string& want) {
  // `seen` keeps everything read, so a text split over two reads is still found. What came after
  // `want` stays there too, and a later call may succeed without reading.
  char buf[4096];
  while (seen.find(want) == std::string::npos) {
    size_t n = r.Read(buf, sizeof(buf));
    // ASSERT_GT returns from this helper only. The calling test records the failure and goes on.
    ASSERT_GT(n, 0u) << "shell output ended before " << want << " in: " << seen;
    seen.append(buf, n);
  }
}

TEST_F(SshClientPeerTest, PtyShellSizesAndEnvironment) {
  auto s = Shared()->NewSession();
  // A refused variable fails just this request: the same session goes on to accept the next one
  // and to run a shell.
  EXPECT_EQ(ErrorOf([&] { s->Setenv("NOT_ACCEPTED_VAR", "x"); }), "ssh: setenv failed");
  s->Setenv("TOLVAN_GREETING", "hello 'world'");
  // Columns come first here, while stty prints rows first, hence "40 120" below.
  s->RequestPty("xterm", 120, 40);
  auto in = s->StdinPipe();
  auto out = s->StdoutPipe();
  s->Shell();
  std::string seen;
  // The terminal echoes the typed line back, but with the variable's name in it, not its value.
  // The expanded text awaited below can therefore come only from the shell's own output.
  in->Write("stty size; echo \"[$TOLVAN_GREETING]\"\n");
  ReadUntil(*out, seen, "40 120");
  ReadUntil(*out, seen, "[hello 'world']");
  s->WindowChange(100, 30);
  // Drops the earlier output, so that the new size has to come from the second stty.
  seen.clear();
  in->Write("stty size\n");
  ReadUntil(*out, seen, "30 100");
  in->Write("exit 7\n");
  EXPECT_EQ(ErrorOf([&] { s->Wait(); }), "Process exited with status 7");
}

TEST_F(SshClientPeerTest, DialTcpCarriesHundredMegabytesEachWay) {
  tls::testserver::Server echo(net::ListenTcp("127.0.0.1", 0), tls::testserver::Echo);
  auto c = Shared()->DialTCP("127.0.0.1", echo.Port());
  constexpr size_t kTotal = 100u << 20;
  std::string sent;
  std::thread writer([&] {
    ConnWriter w(*c);
    sent = WriteBlocks(w, kTotal);
    // Ends only the sending direction. The echoed bytes still on their way are read until the
    // other side ends too.
    c->CloseWrite();
  });
  Hash got;
  size_t n = 0;
  std::string buf(64 * 1024, '\0');
  for (size_t k; (k = c->Read(buf.data(), buf.size())) > 0;) {
    got.Add(buf.data(), k);
    n += k;
  }
  writer.join();
  EXPECT_EQ(n, kTotal);
  EXPECT_EQ(got.Done(), sent);
  // Dials a port picked as free, where the server's connect fails. Only the prefix is compared,
  // since the reason after it is the server's wording.
  EXPECT_NE(ErrorOf([&] { Shared()->DialTCP("127.0.0.1", testpeer::FreePort()); }).find("ssh: rejected: "),
            std::string::npos);
}

TEST_F(SshClientPeerTest, CloseRightAfterWritesStillDeliversThem) {
  // A relay writes its last bytes and closes at once: they still arrive.
  auto l = net::ListenTcp("127.0.0.1", 0);
  std::string got;
  std::thread reader([&] {
    auto c = l->Accept();
    got = net::ReadAll(*c);
  });
  constexpr size_t kTotal = 8u << 20;
  std::string data(kTotal, '\0');
  // The first term repeats every 256 bytes and the second adds one per 4 KiB, so neighbouring 4
  // KiB pieces differ: byte 0 is 0 and byte 4096 is 1. A lost or shifted piece then shows.
  for (size_t i = 0; i < kTotal; i++) data[i] = char(i * 7 + (i >> 12));
  auto c = Shared()->DialTCP("127.0.0.1", l->Port());
  c->Write(data);
  // Write may return with up to kOutCap bytes still queued here. Close has to let these go out
  // before the channel ends, which is what the full 8 MiB at the reader proves.
  c->Close();
  reader.join();
  EXPECT_EQ(got.size(), kTotal);
  // Compared as a bool, so that a mismatch does not print two 8 MiB strings.
  EXPECT_TRUE(got == data);
}

// A service that speaks first and closes at once (a greeting, a refusal):
// what comes with the channel's confirmation, and its end, still arrive.
TEST_F(SshClientPeerTest, WhatComesWithTheConfirmationArrives) {
  auto l = net::ListenTcp("127.0.0.1", 0);
  std::atomic<bool> stop{false};
  std::thread greeter([&] {
    while (!stop) {
      net::ConnPtr c;
      try {
        c = l->Accept();
      } catch (const std::exception&) {
        // Closing the listener makes the blocked Accept throw, and that is how this thread ends.
        return;
      }
      c->Write(std::string_view("hello\n"));
      c->Close();
    }
  });
  // 8 threads with 40 dials each make 320 tries. Whether the greeting arrives together with the
  // confirmation depends on timing, so one dial would prove little.
  constexpr int kThreads = 8, kDials = 40;
  std::atomic<int> wrong{0};
  std::mutex mu;
  std::string first;
  std::vector<std::thread> dialers;
  for (int t = 0; t < kThreads; t++)
    dialers.emplace_back([&] {
      for (int i = 0; i < kDials; i++) {
        std::string got;
        try {
          auto c = Shared()->DialTCP("127.0.0.1", l->Port());
          // If the greeting or the close got lost, the read would wait without end. The deadline
          // turns that into an error, whose text then counts as a wrong answer.
          c->SetReadDeadline(Clock::now() + 5s);
          got = net::ReadAll(*c);
        } catch (const std::exception& e) {
          got = e.what();
        }
        if (got != "hello\n") {
          wrong++;
          std::lock_guard lock(mu);
          if (first.empty()) first = got;
        }
      }
    });
  for (auto& d : dialers) d.join();
  stop = true;
  // The order matters: the dialers are done, `stop` is set, and only now does the close wake
  // Accept, so the join below can return.
  l->Close();
  greeter.join();
  EXPECT_EQ(wrong.load(), 0) << first;
}

// An ssh-agent holding the RSA client key.
class TestAgent {
 public:
  TestAgent() : dir_("ssh-agent") {
    socket_ = dir_.path() + "/agent.sock";
    // With -D the agent stays in the foreground, so the process started here is the agent itself
    // and ends with proc_.
    proc_ = std::make_unique<testpeer::Process>(
        std::vector<std::string>{testpeer::FindProgram({"ssh-agent"}), "-D", "-a", socket_}, testpeer::ProcessOptions{});
    // Waits up to 200 × 20 ms = 4 s for the socket to appear, since ssh-add cannot reach the agent
    // before that.
    for (int i = 0; i < 200 && access(socket_.c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(20ms);
    testpeer::ProcessOptions opt;
    opt.env["SSH_AUTH_SOCK"] = socket_;
    testpeer::Run({testpeer::FindProgram({"ssh-add"}), Sshd::Shared().RootKeyPath("rsa")}, opt);
  }
  const std::string& socket() const { return socket_; }

 private:
  testpeer::TempDir dir_;
  std::string socket_;
  // Declared last, so it is destroyed first: the agent goes before the directory that holds its
  // socket.
  std::unique_ptr<testpeer::Process> proc_;
};

TEST_F(SshClientPeerTest, LoginMethods) {
  const Sshd& sshd = Sshd::Shared();
  TestAgent agent;
  std::vector<std::string> asked;
  // Answers each question with the password and notes the prompt. The note gains " (echo)" when
  // the server allows echo, so the comparison at the end of the test also checks that flag.
  auto answerPassword = [&](const std::string&, const std::string&, const std::vector<std::string>& questions,
                            const std::vector<bool>& echos) {
    std::vector<std::string> answers;
    for (size_t i = 0; i < questions.size(); i++) {
      asked.push_back(questions[i] + (echos[i] ? " (echo)" : ""));
      answers.push_back(sshd.password());
    }
    return answers;
  };
  auto key = [&](const std::string& type) { return PublicKeys({sshutil::GetSigner(sshd.RootKeyPem(type), "")}); };
  // In the failing rows the message names password once although two were given, because a method
  // name is not tried again after it failed. This is also why the row whose prompt throws falls
  // back on keyboard-interactive, a different name.
  struct Case {
    std::string what, user;
    std::vector<AuthMethod> auth;
    std::string error;  // empty: logs in
  } cases[] = {
      {"password", sshd.user(), {Password(sshd.password())}, ""},
      {"ed25519 key", sshd.user(), {key("ed25519")}, ""},
      {"rsa key as root", "root", {key("rsa")}, ""},
      {"agent", sshd.user(), {Agent(agent.socket())}, ""},
      {"keyboard-interactive", sshd.user(), {KeyboardInteractive(answerPassword)}, ""},
      {"wrong password, then the key", sshd.user(), {Password("wrong"), key("ed25519")}, ""},
      {"a callback that gives up, then the password", sshd.user(),
       {PasswordCallback([]() -> std::string { throw Error("cancel"); }), KeyboardInteractive(answerPassword)}, ""},
      {"every method fails", sshd.user(), {Password("wrong"), Password("also wrong")},
       "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none password], no supported methods "
       "remain"},
      {"root has no password login", "root", {Password("x")},
       "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none password], no supported methods "
       "remain"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    config.User = c.user;
    config.Auth = c.auth;
    config.HostKeyCallback = AcceptAnyKey();
    std::string err = ErrorOf([&] {
      auto client = Connect(config);
      auto s = client->NewSession();
      // The account's name printed by the server shows that the login reached the intended user,
      // not merely that it succeeded.
      EXPECT_EQ(s->Output("id -un"), c.user + "\n");
    });
    EXPECT_EQ(err, c.error.empty() ? "no error" : c.error);
  }
  // Without this check the loop below would pass on an empty list, that is, if the callback had
  // never run.
  EXPECT_FALSE(asked.empty());
  for (const auto& q : asked) EXPECT_EQ(q, "Password: ");
}

TEST_F(SshClientPeerTest, HostKeyCheckSeesTheDialledNameAndCanRefuse) {
  const Sshd& sshd = Sshd::Shared();
  Config config = KeyConfig(sshd.user());
  std::string seenHost, seenRemote;
  sshutil::SshPublicKey seenKey;
  // Runs during the handshake, on the client's I/O thread, and writes to this test's locals. They
  // are read only after Connect has thrown.
  config.HostKeyCallback = [&](const std::string& h, const std::string& r, const sshutil::SshPublicKey& k) {
    seenHost = h;
    seenRemote = r;
    seenKey = k;
    throw Error("ssh: non-certificate host key");
  };
  // The server has keys of several types. Offering only this one decides which key the callback
  // sees and makes the fingerprint comparison below definite.
  config.HostKeyAlgorithms = {"ssh-ed25519"};
  // The callback's own error reaches the caller unchanged, without the "ssh: handshake failed: "
  // that a failed login gets.
  EXPECT_EQ(ErrorOf([&] { Connect(config); }), "ssh: non-certificate host key");
  std::string port = std::to_string(sshd.port());
  EXPECT_EQ(seenHost, "127.0.0.1:" + port);
  EXPECT_EQ(seenRemote, "127.0.0.1:" + port);
  EXPECT_EQ(sshutil::FingerprintSHA256(seenKey), sshd.Fingerprint("ed25519"));
}

// The process's descriptors; with a prefix, those whose target starts with it ("socket:").
size_t OpenDescriptors(const std::string& prefix = "") {
  // Listing the directory opens a descriptor that is counted as well. It is there in every call,
  // so differences between two counts still hold.
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor may be closed between the listing and this call. The error code makes such an
    // entry be skipped instead of throwing.
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind(prefix, 0) == 0) n++;
  }
  return n;
}

// A transport that is no plain socket (as a proxy's TLS stream is): the
// client joins it to the library through a socket pair.
class NoFdConn : public net::Conn {
 public:
  // Passes its calls on but does not override Fd, so the wrapped socket's descriptor is not
  // offered to the client.
  explicit NoFdConn(net::ConnPtr c) : c_(std::move(c)) {}
  size_t Read(void* p, size_t n) override { return c_->Read(p, n); }
  void Write(const void* p, size_t n) override { c_->Write(p, n); }
  void Close() override { c_->Close(); }
  void CloseWrite() override { c_->CloseWrite(); }
  void SetReadDeadline(std::optional<TimePoint> t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { c_->SetWriteDeadline(t); }

 private:
  net::ConnPtr c_;
};

// Every way a client ends (closed after use, a failed login, a refused key,
// over a socket or another stream) gives back every descriptor it opened;
// its sockets go at its end, also while the caller still holds the client.
TEST_F(SshClientPeerTest, EndedClientsLeaveNoDescriptor) {
  const Sshd& sshd = Sshd::Shared();
  // Makes the shared connection now if no test has yet, so that its descriptors belong to the
  // starting count.
  Shared();
  auto dial = [&](bool plain) {
    net::ConnPtr c = net::DialTcp(Context(), sshd.host(), sshd.port());
    return plain ? c : std::make_shared<NoFdConn>(c);
  };
  auto addr = net::JoinHostPort(sshd.host(), sshd.port());
  size_t before = OpenDescriptors(), sockets = OpenDescriptors("socket:");
  std::vector<std::shared_ptr<Client>> held;
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "socket" : "other stream");
    for (int i = 0; i < 5; i++) {
      auto c = Client::Connect(Context(), dial(plain), addr, KeyConfig(sshd.user()));
      EXPECT_EQ(c->NewSession()->Output("echo ok"), "ok\n");
      c->Close();
      c->Wait();
      // Holding on to the ended clients separates two promises: sockets must go at the end of the
      // connection, while the remaining descriptors may wait until the client object is destroyed.
      held.push_back(c);
    }
    Config wrong = KeyConfig(sshd.user());
    wrong.Auth = {Password("wrong")};
    Config refused = KeyConfig(sshd.user());
    refused.HostKeyCallback = [](const std::string&, const std::string&, const sshutil::SshPublicKey&) {
      throw Error("ssh: non-certificate host key");
    };
    for (int i = 0; i < 3; i++) {
      EXPECT_NE(ErrorOf([&] { Client::Connect(Context(), dial(plain), addr, wrong); }), "no error");
      EXPECT_EQ(ErrorOf([&] { Client::Connect(Context(), dial(plain), addr, refused); }),
                "ssh: non-certificate host key");
    }
  }
  // The I/O threads finish their last steps on their own.
  for (auto until = Clock::now() + 5s; OpenDescriptors("socket:") > sockets && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  // Checked while `held` still owns ten ended clients, five for each kind of transport.
  EXPECT_EQ(OpenDescriptors("socket:"), sockets);
  held.clear();
  for (auto until = Clock::now() + 5s; OpenDescriptors() > before && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(SshClientPeerTest, SilentServerFailsTheContextOnTime) {
  auto silent = net::ListenTcp("127.0.0.1", 0);  // accepts in the kernel, never answers
  auto [ctx, cancel] = WithTimeout(Context(), 2s);
  auto t0 = Clock::now();
  // The context is a structured binding, which lambdas could not capture directly before C++20, so
  // it is captured through a named reference.
  std::string err = ErrorOf([&, &ctx = ctx] {
    auto conn = net::DialTcp(ctx, "127.0.0.1", silent->Port());
    Client::Connect(ctx, conn, silent->Addr(), KeyConfig("nobody"));
  });
  auto took = Clock::now() - t0;
  cancel();
  EXPECT_EQ(err, "context deadline exceeded");
  // The lower bound shows that the deadline ended the call and not some earlier failure. The upper
  // one allows half a second beyond the 2 s.
  EXPECT_GE(took, 1500ms);
  EXPECT_LE(took, 2500ms);
}

TEST_F(SshClientPeerTest, KeepaliveAndRemoteForwarding) {
  auto client = Shared();
  client->SendKeepalive();
  // Port 0 lets the server choose a free port, and Port() then returns its choice.
  auto listener = client->ListenTCP("127.0.0.1", 0);
  ASSERT_NE(listener->Port(), 0);
  client->SendKeepalive();
  // The server's side of the forwarding, reached through the same client.
  auto dialed = client->DialTCP("127.0.0.1", listener->Port());
  // The dial above returned before anyone accepted: the forwarded channel waits in the listener's
  // queue until it is taken here.
  auto accepted = listener->Accept();
  dialed->Write("ping");
  char buf[4];
  net::ReadFull(*accepted, buf, 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  accepted->Write("pong");
  net::ReadFull(*dialed, buf, 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  listener->Close();
  // Cancelling the forwarding leaves the connection usable for further global requests.
  client->SendKeepalive();
  EXPECT_THROW(listener->Accept(), net::ClosedError);
}

// The per-connection sshd processes below the listening server.
int SshdChildren() {
  // Counts direct children by reading the parent's pid from each entry's status file. Entries of
  // /proc that are not processes have no such file, yield no lines and add nothing.
  int n = 0;
  std::string parent = std::to_string(Sshd::Shared().pid());
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    std::ifstream f(std::string("/proc/") + e->d_name + "/status");
    for (std::string line; std::getline(f, line);)
      if (line.rfind("PPid:", 0) == 0 && line.substr(line.find_first_not_of(" \t", 5)) == parent) n++;
  }
  closedir(d);
  return n;
}

TEST_F(SshClientPeerTest, CloseEndsBlockedCallsAtOnce) {
  // The session alone.
  {
    auto s = Shared()->NewSession();
    auto out = s->StdoutPipe();
    s->Start("sleep 60");
    std::string readErr;
    std::thread reader([&] { readErr = ErrorOf([&] { ReadAll(*out); }); });
    // Gives the reader time to block in Read, so that Close has to wake it and does not merely
    // come first.
    std::this_thread::sleep_for(200ms);
    auto t0 = Clock::now();
    s->Close();
    reader.join();
    EXPECT_EQ(readErr, "use of closed network connection");
    EXPECT_THROW(s->Wait(), net::ClosedError);
    EXPECT_LT(Clock::now() - t0, 500ms);
  }
  // The whole client.
  int before = SshdChildren();
  // Closing the shared client would end the connection other tests rely on, so this part opens its
  // own.
  auto client = Connect(KeyConfig(Sshd::Shared().user()));
  auto s = client->NewSession();
  auto out = s->StdoutPipe();
  s->Start("sleep 60");
  // Shows that the count does follow this connection, without which the final check for its end
  // would mean little.
  EXPECT_EQ(SshdChildren(), before + 1);
  std::string readErr, waitErr;
  std::thread reader([&] { readErr = ErrorOf([&] { ReadAll(*out); }); });
  std::thread waiter([&] { waitErr = ErrorOf([&] { s->Wait(); }); });
  std::this_thread::sleep_for(200ms);
  auto t0 = Clock::now();
  client->Close();
  reader.join();
  waiter.join();
  EXPECT_LT(Clock::now() - t0, 500ms);
  EXPECT_EQ(readErr, "use of closed network connection");
  EXPECT_EQ(waitErr, "use of closed network connection");
  // The end was asked for here, so this returns and does not throw as it would for a lost
  // connection.
  client->Wait();
  EXPECT_THROW(client->NewSession(), net::ClosedError);
  while (SshdChildren() > before && Clock::now() - t0 < 1s) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(SshdChildren(), before);
}

// A context that has ended before a call begins ends the call at once: the
// connect, a request queued for the I/O thread, and a session's wait. A call
// that hangs fails the test binary.
TEST_F(SshClientPeerTest, CallsWithAnEndedContextReturn) {
  auto within = [](const char* what, std::function<void()> fn) { testpeer::Within(20s, what, std::move(fn)); };
  auto [ended, end] = WithCancel(Context());
  end();
  const Sshd& sshd = Sshd::Shared();
  within("connect", [&] {
    // Dialled with a fresh context, so that the ended one is first met by Client::Connect and not
    // by the dial.
    auto conn = net::DialTcp(Context(), sshd.host(), sshd.port());
    EXPECT_ANY_THROW(
        Client::Connect(ended, conn, net::JoinHostPort(sshd.host(), sshd.port()), KeyConfig(sshd.user())));
  });
  within("new session", [&] { EXPECT_ANY_THROW(Shared()->NewSession(ended)); });
  // Also shows that the request given up just before has not harmed the shared connection.
  auto s = Shared()->NewSession();
  // The command outlasts the 20 s limit, so Wait can return in time only because of its context.
  s->Start("sleep 60");
  within("session wait", [&] { EXPECT_ANY_THROW(s->Wait(ended)); });
  s->Close();
}

// Exec over a SOCKS5 proxy (the library gets the socket itself) and over an
// HTTPS proxy's TLS stream (joined through a socket pair).
TEST_F(SshClientPeerTest, ExecThroughProxies) {
  testpeer::RunAs runAs = testpeer::Unprivileged();
  testpeer::TempDir dir("sshclient-proxies-", runAs);
  auto certs = tls::testcert::Make(dir.path());
  // OpenSSL reads this variable for its default CA file, so the TLS connection to the proxy can
  // trust the test's own authority. It holds for the whole process and is therefore unset at the
  // end.
  setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
  uint16_t socksPort = testpeer::FreePort();
  testpeer::Process socks({testpeer::FindProgram({"microsocks"}), "-i", "127.0.0.1", "-p", std::to_string(socksPort)},
                          {});
  uint16_t squidPort = testpeer::FreePort();
  std::string d = dir.path();
  std::string cert = dir.Write("cert.pem", certs.serverCertPem, 0644);
  std::string key = dir.Write("key.pem", certs.serverKeyPem, 0600);
  std::string conf = dir.Write("squid.conf",
                               "https_port 127.0.0.1:" + std::to_string(squidPort) + " tls-cert=" + cert +
                                   " tls-key=" + key +
                                   "\nhttp_access allow all\ncache deny all\npinger_enable off\n"
                                   "visible_hostname localhost\nshutdown_lifetime 0 seconds\nacl SSL_ports port 1-65535\n"
                                   "acl Safe_ports port 1-65535\nhttp_access allow CONNECT SSL_ports\npid_filename " +
                                   d + "/squid.pid\ncache_log " + d + "/cache.log\naccess_log none\n",
                               0644);
  testpeer::ProcessOptions sopt;
  sopt.runAs = runAs;
  sopt.logFile = d + "/squid.out";
  // -N keeps squid in the foreground as this very process, and the service name made from the port
  // keeps it apart from another instance on the machine.
  testpeer::Process squid({testpeer::FindProgram({"squid"}), "-N", "-n", "tv" + std::to_string(squidPort), "-f", conf},
                          sopt);
  ASSERT_TRUE(testpeer::WaitPort(socksPort, 30s));
  ASSERT_TRUE(testpeer::WaitPort(squidPort, 30s)) << testpeer::Tail(d + "/cache.log");

  const Sshd& sshd = Sshd::Shared();
  std::string target = net::JoinHostPort(sshd.host(), sshd.port());
  netproxy::ProxyConf viaSocks{netproxy::kMethodSocks5, "127.0.0.1", socksPort, "", "", 5};
  netproxy::ProxyConf viaHttps{netproxy::kMethodHttps, "localhost", squidPort, "", "", 0};
  for (const auto& [what, proxy] : {std::pair{"socks5", viaSocks}, std::pair{"https connect", viaHttps}}) {
    SCOPED_TRACE(what);
    auto conn = proxy.Dial("tcp", target);
    // Makes sure each row takes the path it stands for: the SOCKS5 connection offers a socket
    // descriptor, the TLS stream does not and needs the socket pair.
    EXPECT_EQ(conn->Fd() >= 0, std::string(what) == "socks5");
    auto client = Client::Connect({}, conn, target, KeyConfig(sshd.user()));
    EXPECT_EQ(client->NewSession()->Output("echo through"), "through\n");
    // Enough to need the window more than once on the way back.
    std::string big = client->NewSession()->Output("head -c 5000000 /dev/zero");
    // 5,000,000 bytes are about 19 times kInCap, so the window must be renewed repeatedly for all
    // of them to arrive.
    EXPECT_EQ(big, std::string(5000000, '\0'));
  }
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace tolvan::sshclient
