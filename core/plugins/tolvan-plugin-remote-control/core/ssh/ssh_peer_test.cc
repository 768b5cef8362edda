// The SSH connection set-up as the page drives it (test/pageclient/scenarios/
// ssh.js), against Debian's sshd, a scripted keyboard-interactive server, Xvfb,
// ssh-agent, microsocks and tinyproxy, all on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/common/testpeer/sshd.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/testpeer/xvfb.h"
#include "core/common/util/digest.h"
#include "core/common/util/sshutil/sshutil.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-remote-control/core/routes.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/routes_testing.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::remotecontrol::ssh {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// Drives the backend's SSH sockets and routes from a scripted page client against real peers on
// loopback. The backend runs inside the test process, which is why tests can look at its
// descriptors, threads and environment directly. SetUpTestSuite starts the servers, agent and
// proxies once and keeps them in static members. A test usually extends the JSON from Base(),
// hands it to Run() with a scenario name, and then checks what the page cannot see, such as the
// known-hosts file, the log or files on disk. The known-hosts file and the log are shared, so
// tests that need an unknown host call ForgetHosts() first.
constexpr const char* kProxyUser = "proxyuser";
constexpr const char* kProxyPassword = "proxy-s3cret";
constexpr const char* kKeyPassphrase = "kp-s3cret";

// A file that does not exist gives an empty string, which the wait for "ready" relies on. Binary
// mode keeps CR LF, so comparisons of whole files are exact.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A program that exits with a failure makes this throw; FreeDisplay uses that as an answer.
std::string Cmd(const std::vector<std::string>& argv) { return testpeer::Run(argv, {}); }

class SshPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    // Repeating the tests in one process enters the suite again, and the peers must not be started
    // twice. If the set-up throws, call_once does not count it as done, and the next entry tries
    // again.
    std::call_once(once, [] {
      // Page and backend close sockets under each other's writes all the time here; without this,
      // one such write could kill the whole test process instead of returning an error.
      signal(SIGPIPE, SIG_IGN);
      dir_ = new testpeer::TempDir("ssh-peer-");
      logFile_ = dir_->path() + "/backend.log";
      log::SetFile(logFile_);
      // The ports are picked before the server starts, because its configuration text has to name
      // them.
      kbdPort_ = testpeer::FreePort();
      homeKeysPort_ = testpeer::FreePort();
      noX11Port_ = testpeer::FreePort();
      testpeer::SshdOptions opt;
      // sshd refuses names outside these patterns; TerminalEnvironment depends on REFUSED_NAME
      // being one of them.
      opt.acceptEnv = {"TOLVAN_*", "LC_TEST"};
      // More ports of the same server: one that offers keyboard-interactive
      // only, one that reads the account's own ~/.ssh/authorized_keys, one
      // without X11 forwarding.
      std::string kp = std::to_string(kbdPort_), hp = std::to_string(homeKeysPort_), xp = std::to_string(noX11Port_);
      // A Match block runs until the next Match or the end of the file, and Port is not allowed
      // inside one, so the three Port lines have to come first.
      opt.extraConfig = "Port " + kp + "\nPort " + hp + "\nPort " + xp + "\nMatch LocalPort " + kp +
                        "\n  AuthenticationMethods keyboard-interactive\nMatch LocalPort " + hp +
                        "\n  AuthorizedKeysFile .ssh/authorized_keys\nMatch LocalPort " + xp + "\n  X11Forwarding no\n";
      sshd_ = new testpeer::Sshd(opt);
      if (!testpeer::WaitPort(kbdPort_, 10s) || !testpeer::WaitPort(homeKeysPort_, 10s) ||
          !testpeer::WaitPort(noX11Port_, 10s))
        throw std::runtime_error("sshd's other ports did not open");

      // Keys in the forms the page may hold: RSA PKCS#1, protected OpenSSH ed25519.
      std::string keygen = testpeer::FindProgram({"ssh-keygen"});
      std::string rsa = dir_->Write("rsa_pkcs1", sshd_->RootKeyPem("rsa"));
      // ssh-keygen -p rewrites the key file in place, so the converted key is read back only after
      // it. With "-m PEM" and an empty new passphrase an RSA key comes out as unprotected PKCS#1.
      Cmd({keygen, "-q", "-p", "-m", "PEM", "-N", "", "-f", rsa});
      rsaPkcs1_ = Slurp(rsa);
      std::string ed = dir_->Write("ed_protected", sshd_->RootKeyPem("ed25519"));
      Cmd({keygen, "-q", "-p", "-N", kKeyPassphrase, "-f", ed});
      edProtected_ = Slurp(ed);

      // An agent holding the ed25519 key.
      agentSock_ = dir_->path() + "/agent.sock";
      // -D keeps the agent in the foreground; otherwise it would fork, and the Process object
      // would hold a parent that has already exited.
      agent_ = new testpeer::Process({testpeer::FindProgram({"ssh-agent"}), "-D", "-a", agentSock_}, {});
      // Waits at most 200 times 50 ms, that is 10 s, for the socket; if it never appears, ssh-add
      // below fails and ends the set-up.
      for (int i = 0; i < 200 && !std::filesystem::exists(agentSock_); i++) std::this_thread::sleep_for(50ms);
      testpeer::ProcessOptions addOpt;
      addOpt.env = {{"SSH_AUTH_SOCK", agentSock_}};
      testpeer::Run({testpeer::FindProgram({"ssh-add"}), sshd_->RootKeyPath("ed25519")}, addOpt);
      // The backend expands "$TOLVAN_SSH_TEST_AGENT" in this same process, so setting it here is
      // enough. The second name is cleared so that a value from the outer environment cannot give
      // the "no agent" login an agent.
      setenv("TOLVAN_SSH_TEST_AGENT", agentSock_.c_str(), 1);
      unsetenv("TOLVAN_SSH_UNSET_AGENT");

      // A free port may be taken by another test before the server binds it
      // (and then answers the port check): the server says "ready" once it
      // listens, and a lost port is tried again with another.
      testpeer::ProcessOptions popt;
      popt.logFile = dir_->path() + "/kbd_server.log";
      for (int attempt = 0;; attempt++) {
        asyncPort_ = testpeer::FreePort();
        // A "ready" left by the previous attempt would make a server that has just failed look
        // started.
        std::filesystem::remove(popt.logFile);
        scripted_ = new testpeer::Process({"/usr/bin/python3", std::string(TOLVAN_SSH_TESTDATA) + "/kbd_server.py",
                                           std::to_string(asyncPort_), sshd_->password()},
                                          popt);
        bool ready = false;
        // Ends on the first of three events: "ready" in the log, 30 s gone, or the server's exit,
        // which is what a lost port leads to and which saves the rest of the wait.
        for (auto until = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < until && scripted_->Running(); std::this_thread::sleep_for(50ms))
          if ((ready = Slurp(popt.logFile).find("ready") != std::string::npos)) break;
        if (ready) break;
        std::string why = testpeer::Tail(popt.logFile);
        scripted_->Stop();
        delete scripted_;
        // Attempts count from 0, so the fifth failure is the last and carries the tail of the
        // server's log.
        if (attempt == 4) throw std::runtime_error("scripted server did not start: " + why);
      }

      socksPort_ = testpeer::FreePort();
      socks_ = new testpeer::Process({testpeer::FindProgram({"microsocks"}), "-i", "127.0.0.1", "-p",
                                      std::to_string(socksPort_), "-u", kProxyUser, "-P", kProxyPassword},
                                     {});
      tinyPort_ = testpeer::FreePort();
      std::string tconf = dir_->Write("tinyproxy.conf", "Port " + std::to_string(tinyPort_) +
                                                            "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nBasicAuth " +
                                                            kProxyUser + " " + kProxyPassword + "\nLogLevel Warning\n",
                                      0644);
      testpeer::ProcessOptions topt;
      topt.logFile = dir_->path() + "/tinyproxy.log";
      tiny_ = new testpeer::Process({testpeer::FindProgram({"tinyproxy"}), "-d", "-c", tconf}, topt);
      if (!testpeer::WaitPort(socksPort_, 30s) || !testpeer::WaitPort(tinyPort_, 30s))
        throw std::runtime_error("proxies did not start");

      // Comes last, when the peers and the log file are in place.
      ServeRemoteControlRoutes();
    });
  }

  // The defaults of a scenario; tests add members, and single cases name another port, user or
  // host where they need one.
  static json Base() {
    return {{"port", sshd_->port()}, {"user", sshd_->user()}, {"password", sshd_->password()}};
  }
  static void Run(const std::string& scenario, const json& args, int timeoutSeconds = 180) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "ssh", scenario, args.dump(),
                                     timeoutSeconds);
    // EXPECT does not stop the test, so the checks after a failed scenario still run and may fail
    // as a consequence; the scenario's output printed here is the place to start.
    EXPECT_TRUE(r.ok) << r.output;
  }
  // A file that is already missing is not an error.
  static void ForgetHosts() { std::filesystem::remove(sshutil::KnownHostsPath()); }
  static std::string HostLines() {
    std::string out;
    std::istringstream in(Slurp(sshutil::KnownHostsPath()));
    // The space at the end belongs to the prefix: without it port 2222 would also match a line for
    // port 22220.
    std::string host = "[127.0.0.1]:" + std::to_string(sshd_->port()) + " ";
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();  // the file's lines end in CR LF
      if (line.rfind(host, 0) == 0) out += line + "\n";
    }
    return out;
  }

  static inline testpeer::TempDir* dir_;
  static inline std::string logFile_;
  static inline testpeer::Sshd* sshd_;
  static inline uint16_t kbdPort_, homeKeysPort_, noX11Port_, asyncPort_, socksPort_, tinyPort_;
  static inline std::string rsaPkcs1_, edProtected_, agentSock_;
  static inline testpeer::Process *agent_, *scripted_, *socks_, *tiny_;
};

TEST_F(SshPeerTest, UnknownHostKeyIsAskedAndRemembered) {
  ForgetHosts();
  std::string md5 = Cmd({testpeer::FindProgram({"ssh-keygen"}), "-l", "-E", "md5", "-f",
                         sshd_->dir() + "/host_ed25519.pub"});
  // ssh-keygen prints the size, "MD5:" with colon-separated pairs, then the comment. The steps
  // keep the part up to the next space and drop the colons, so "MD5:0a:1b" becomes "0a1b"; a full
  // digest gives the 32 digits the page is sent.
  md5 = md5.substr(md5.find("MD5:") + 4);
  md5 = md5.substr(0, md5.find(' '));
  md5.erase(std::remove(md5.begin(), md5.end(), ':'), md5.end());
  json args = Base();
  args["keyType"] = "ssh-ed25519";
  args["md5"] = md5;
  // substr(7) drops "SHA256:". OpenSSH prints the 32-byte hash as 43 Base64 characters without
  // padding, and the "=" brings it to the 44 the page is sent.
  args["sha256"] = sshd_->Fingerprint("ed25519").substr(7) + "=";
  Run("hostKeyFirstVisit", args);
}

TEST_F(SshPeerTest, ChangedHostKeyNeedsAnExplicitAllow) {
  ForgetHosts();
  // An ordinary connection records the server's present key, which the rest of the test then makes
  // outdated.
  Run("dialing", [] {
    json a = Base();
    a["cases"] = json::array({{{"name", "remember the first key"}}});
    return a;
  }());
  // Both have to be read before the key is replaced: the question must name the old fingerprint,
  // and the refusal is measured against the old file.
  std::string old = sshd_->Fingerprint("ed25519");
  std::string before = Slurp(sshutil::KnownHostsPath());
  // Without a recorded line the next connection would meet an unknown host, not a changed key, and
  // the test would prove nothing.
  ASSERT_FALSE(HostLines().empty());
  sshd_->ReplaceEd25519Key();
  json args = Base();
  args["keyType"] = "ssh-ed25519";
  args["oldFingerprint"] = old;
  args["allow"] = false;
  Run("hostKeyChanged", args);
  EXPECT_EQ(Slurp(sshutil::KnownHostsPath()), before) << "a refusal changed the file";
  args["allow"] = true;
  Run("hostKeyChanged", args);
  std::string pub = sshd_->PublicLine("ed25519");
  // Comparing all lines of this host shows that the new key took the place of the old one and was
  // not added beside it.
  EXPECT_EQ(HostLines(), "[127.0.0.1]:" + std::to_string(sshd_->port()) + " " + pub + "\n");
  EXPECT_NE(Slurp(logFile_).find("host key changed"), std::string::npos);
}

size_t Entries(const std::string& dir) {
  size_t n = 0;
  // Listing /proc/self/fd opens a descriptor that is counted too; it is in both counts, so the
  // difference stays right.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    n++;
  }
  return n;
}

// Tabs that open and close, or fail to log in, give back every descriptor
// and thread of the backend.
TEST_F(SshPeerTest, ClosedTabsGiveBackDescriptorsAndThreads) {
  json args = Base();
  args["terminals"] = 2;
  args["failed"] = 1;
  args["background"] = 2;
  Run("tabChurn", args);  // what the first tabs start once (pools, caches) is there before counting
  size_t fds = Entries("/proc/self/fd"), threads = Entries("/proc/self/task");
  args["terminals"] = 100;
  args["failed"] = 20;
  args["background"] = 50;
  Run("tabChurn", args, 300);
  // The backend may still be tidying up when the page is done, so the counts get up to 10 s to
  // fall. The margin of 2 allows for unrelated activity and is far below a real leak: one
  // descriptor lost per tab would add 170, and one per failed login still 20.
  for (auto until = Clock::now() + 10s;
       (Entries("/proc/self/fd") > fds + 2 || Entries("/proc/self/task") > threads + 2) && Clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_LE(Entries("/proc/self/fd"), fds + 2);
  EXPECT_LE(Entries("/proc/self/task"), threads + 2);
}

// Behind a proxy every host shares the proxy's address: a key recorded
// there for another host vouches for none, and a host's own line with
// another key makes the question one of a changed key.
TEST_F(SshPeerTest, HostKeysThroughProxiesAreCheckedByName) {
  std::string pub = sshd_->PublicLine("ed25519");
  std::string other = dir_->path() + "/other_ed25519";
  Cmd({testpeer::FindProgram({"ssh-keygen"}), "-q", "-t", "ed25519", "-N", "", "-f", other});
  std::string otherPub = Slurp(other + ".pub");
  // Cuts after the second field, leaving type and Base64 without the comment, the same form as
  // PublicLine gives.
  otherPub = otherPub.substr(0, otherPub.find(' ', otherPub.find(' ') + 1));
  // Method 2 is SOCKS5 and 3 is HTTP CONNECT; both proxies ask for a login.
  json proxies = json::array(
      {{{"method", 2}, {"host", "127.0.0.1"}, {"port", socksPort_}, {"user", kProxyUser}, {"password", kProxyPassword}},
       {{"method", 3}, {"host", "127.0.0.1"}, {"port", tinyPort_}, {"user", kProxyUser}, {"password", kProxyPassword}}});
  // Other hosts behind both proxies accepted this very key.
  std::string shared = "[127.0.0.1]:" + std::to_string(socksPort_) + " " + pub + "\r\n[127.0.0.1]:" +
                       std::to_string(tinyPort_) + " " + pub + "\r\n";
  // The line names the SSH server itself, but with a key that it does not have.
  std::string own = "[127.0.0.1]:" + std::to_string(sshd_->port()) + " " + otherPub + "\r\n";
  // The first file knows only the proxies' addresses, so the host must count as unknown although
  // its very key is listed. The second adds the host's own outdated line, so the same question
  // must come with keyChanged set.
  for (const auto& [file, changed] : {std::pair{shared, false}, std::pair{shared + own, true}}) {
    ForgetHosts();
    { std::ofstream(sshutil::KnownHostsPath(), std::ios::binary) << file; }
    json args = Base();
    args["cases"] = json::array();
    for (const auto& p : proxies)
      args["cases"].push_back({{"name", "proxy method " + std::to_string(p["method"].get<int>())},
                               {"proxy", p},
                               {"keyChanged", changed}});
    Run("hostKeyQuestions", args);
    EXPECT_EQ(Slurp(sshutil::KnownHostsPath()), file) << "a refusal changed the file";
  }
  // The outdated line would turn later connections to this server into changed-key questions.
  ForgetHosts();
}

TEST_F(SshPeerTest, LoginMethods) {
  std::string pw = sshd_->password();
  json askPassword = {{"name", "password"}, {"instruction", "password"}, {"question", "password"}, {"echo", false}};
  // The type numbers are those of sshAuth. A case lists the logins to try, the answers the page
  // gives, the prompts it must be shown and, for a failure, the closing text. An empty prompt list
  // is a check of its own: on the keyboard-interactive-only port the saved password has to answer
  // without a question. In the two-round case it answers the first round, so only the one-time
  // code is asked.
  json cases = json::array({
      {{"name", "password"}, {"auths", {{{"type", 0}, {"password", pw}}}}, {"prompts", json::array()}},
      {{"name", "rsa pkcs1"}, {"auths", {{{"type", 1}, {"privateKey", rsaPkcs1_}}}}},
      {{"name", "protected ed25519"},
       {"auths", {{{"type", 1}, {"privateKey", edProtected_}, {"privateKeyPassword", kKeyPassphrase}}}}},
      {{"name", "wrong passphrase"},
       {"auths", {{{"type", 1}, {"privateKey", edProtected_}, {"privateKeyPassword", "wrong"}}}},
       {"close", "ssh: decryption password incorrect"},
       {"noKeyQuestion", true}},
      {{"name", "agent"}, {"auths", {{{"type", 6}, {"agentSocketPath", "$TOLVAN_SSH_TEST_AGENT"}}}}},
      {{"name", "no agent"},
       {"auths", {{{"type", 6}, {"agentSocketPath", "$TOLVAN_SSH_UNSET_AGENT"}}}},
       {"answers", {{{"answer", pw}}}},
       {"promptCount", 1}},
      {{"name", "asked password"},
       {"auths", {{{"type", 4}}}},
       {"answers", {{{"answer", pw}}}},
       {"prompts", {askPassword}}},
      {{"name", "asked password cancelled"},
       {"auths", {{{"type", 4}}}},
       {"prompts", {askPassword}},
       {"closeIncludes", "unable to authenticate"}},
      {{"name", "password on a keyboard-interactive-only port"},
       {"port", kbdPort_},
       {"auths", {{{"type", 0}, {"password", pw}}}},
       {"prompts", json::array()}},
      {{"name", "two prompts in one challenge"},
       {"port", asyncPort_},
       {"user", "multi"},
       {"auths", {{{"type", 2}}}},
       {"answers", {{{"answer", "123"}}, {{"answer", "456"}}}},
       {"prompts",
        {{{"name", "multi"}, {"instruction", "two prompts"}, {"question", "code:"}, {"echo", true}},
         {{"name", "multi"}, {"instruction", "two prompts"}, {"question", "pin:"}, {"echo", false}}}}},
      {{"name", "saved password, then a second round"},
       {"port", asyncPort_},
       {"user", "rounds"},
       {"auths", {{{"type", 0}, {"password", pw}}}},
       {"answers", {{{"answer", "otp-789-zq"}}}},
       {"prompts", {{{"name", "second"}, {"instruction", "one-time code"}, {"question", "code:"}, {"echo", true}}}}},
  });
  json args = Base();
  args["cases"] = cases;
  Run("logins", args);
  std::string logText = Slurp(logFile_);
  // A missing agent is logged and does not end the login: the case above goes on to a single
  // prompt and succeeds with the typed password.
  EXPECT_NE(logText.find("Failed to connect to SSH agent: no SSH agent available"), std::string::npos);
  EXPECT_NE(logText.find("Connected to SSH Agent via custom socket: " + agentSock_), std::string::npos);
  // The one-time code is distinctive on purpose of this search; answers like "123" could turn up
  // by chance in a port or a time.
  for (const std::string& secret : {pw, std::string(kKeyPassphrase), std::string("otp-789-zq")})
    EXPECT_EQ(logText.find(secret), std::string::npos) << "the log holds a secret";
}

TEST_F(SshPeerTest, HandshakeTimeLimits) {
  // With no recorded key the host-key question comes up, and an open question is what extends the
  // handshake's limit.
  ForgetHosts();
  json args = Base();
  args["unknownHost"] = "127.0.0.1";
  // The limits are waited out in real time, at least 10 s for a handshake and 60 s more once a
  // question is open, so the scenario needs more than the usual 180 s.
  Run("timeouts", args, 240);
}

TEST_F(SshPeerTest, ProxiesAddressesAndAlgorithms) {
  json args = Base();
  // Method 7 is unknown and must fall back to a direct connection, which the log check below
  // confirms. The plain terminal accepts only RSA host keys, so it gets the RSA key from sshd and
  // fails the handshake with a server that has just ed25519.
  args["cases"] = json::array({
      {{"name", "socks5 with a login"},
       {"proxy",
        {{"method", 2}, {"host", "127.0.0.1"}, {"port", socksPort_}, {"user", kProxyUser}, {"password", kProxyPassword},
         {"timeout", 5}}}},
      {{"name", "http connect"},
       {"proxy",
        {{"method", 3}, {"host", "127.0.0.1"}, {"port", tinyPort_}, {"user", kProxyUser}, {"password", kProxyPassword}}}},
      {{"name", "unknown proxy method"}, {"proxy", {{"method", 7}, {"host", "127.0.0.1"}, {"port", 1}}}},
      {{"name", "ipv6 literal"}, {"host", "::1"}, {"hostname", "[::1]:" + std::to_string(sshd_->port())}},
      {{"name", "plain terminal takes the rsa key"}, {"pureTerm", true}, {"keyType", "ssh-rsa"}},
      {{"name", "plain terminal against an ed25519-only server"},
       {"port", asyncPort_},
       {"user", "multi"},
       {"pureTerm", true},
       {"closeIncludes", "ssh: handshake failed"}},
  });
  Run("dialing", args);
  std::string logText = Slurp(logFile_);
  EXPECT_NE(logText.find("unsupported proxy method for ssh dial, falling back to direct connection: 7"),
            std::string::npos);
  EXPECT_EQ(logText.find(kProxyPassword), std::string::npos) << "the log holds the proxy password";
}

TEST_F(SshPeerTest, BackgroundConnection) {
  json args = Base();
  Run("background", args);
  Run("badInit", args);
  // The text of a failed "init" goes into the log and to the page, so a decoding error must not
  // quote the payload.
  EXPECT_EQ(Slurp(logFile_).find(sshd_->password()), std::string::npos) << "the log holds the password";
}

// True while this process holds the file open.
bool HeldOpen(const std::string& path) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between the listing and this read; with an error code that gives
    // an empty path, which matches nothing, where the other overload would throw.
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == path) return true;
  }
  return false;
}

std::string Today() {
  // Local time, to match the day in the names of the session logs.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

TEST_F(SshPeerTest, TerminalOrderInputResizeAndExit) { Run("terminalBasics", Base()); }

TEST_F(SshPeerTest, TerminalSessionLog) {
  testpeer::TempDir logs("ssh-log-");
  json args = Base();
  args["plainLog"] = logs.path() + "/logs/a.log";
  args["enhancedLog"] = logs.path() + "/logs/b.log";
  Run("terminalLog", args);
  // The backend puts the day before the extension, so the configured "a.log" is looked for as "a_"
  // plus eight digits and ".log".
  std::string plain = logs.path() + "/logs/a_" + Today() + ".log";
  std::string enhanced = logs.path() + "/logs/b_" + Today() + ".log";
  struct stat st{};
  ASSERT_EQ(::stat(plain.c_str(), &st), 0) << plain;
  // The mask removes the file-type bits. Session output can hold private data, so the file must be
  // open to its owner only, and so must the directory made for it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((logs.path() + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = Slurp(plain);
  std::string first = text.substr(0, text.find('\n'));
  // regex_match covers the whole line, so this header line has to end in a bare LF; the terminal's
  // own output below keeps its CR LF.
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Connection successful)"))) << first;
  // The output line is "red" (after the prompt when the command was typed ahead).
  EXPECT_TRUE(std::regex_search(text, std::regex("(\n|\\$ )red\r\n"))) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "escape sequences in the log";
  std::string ready = Slurp(enhanced);
  // The enhanced terminal's log starts when the page reports that it is ready, so text from before
  // that must be missing and text from after it present.
  EXPECT_EQ(ready.find("BEFORE"), std::string::npos) << ready;
  EXPECT_NE(ready.find("AFTER"), std::string::npos) << ready;
  // The tab's close closed the file (the enhanced tab was closed by the page).
  // The close runs after the page has seen its socket end: a generous wait
  // for both, as a busy machine may take seconds.
  for (int i = 0; i < 1000 && (HeldOpen(enhanced) || HeldOpen(plain)); i++) std::this_thread::sleep_for(30ms);
  // The loop above gives both files up to 1000 times 30 ms, about 30 s, to be closed.
  EXPECT_FALSE(HeldOpen(enhanced));
  EXPECT_FALSE(HeldOpen(plain));
}

// Output cut anywhere by the host's writes arrives whole, in stateful
// (ISO-2022-JP) and multi-byte charsets alike.
TEST_F(SshPeerTest, TerminalCharsetConversion) {
  // 20,000 characters every charset here holds, in lines of 100, a marker line first.
  std::u32string cjk = U"中文日本語字山川大小人口手目天地海空雨雪花月星東西南北車電話";
  // At three bytes a character the text is 60,206 bytes with its line ends and marker, enough to
  // arrive in many pieces, some of them cut inside a character.
  std::string utf8 = "BEGIN\n";
  for (int line = 0; line < 200; line++) {
    std::u32string l;
    // Each line starts 7 characters further into the set of 30, so neighbouring lines differ and a
    // lost or swapped line shows. The pattern repeats only after 30 lines.
    for (int i = 0; i < 100; i++) l += cjk[(line * 7 + i) % cjk.size()];
    for (char32_t c : l) {
      // Three-byte UTF-8, which fits because the characters all lie between U+0800 and U+FFFF. For
      // example U+4E2D gives E4 from its top four bits, B8 from the middle six and AD from the
      // last six.
      utf8 += char(0xE0 | (c >> 12));
      utf8 += char(0x80 | ((c >> 6) & 0x3F));
      utf8 += char(0x80 | (c & 0x3F));
    }
    utf8 += "\n";
  }
  std::string home = sshd_->dir() + "/home";
  std::string src = home + "/cjk.utf8";
  { std::ofstream(src, std::ios::binary) << utf8; }
  ::chmod(src.c_str(), 0644);
  json args = Base();
  args["utf8File"] = src;
  args["files"] = json::array();
  for (std::string charset : {"GBK", "ISO-2022-JP", "Shift_JIS", "Big5"}) {
    std::string file = home + "/cjk." + charset;
    // iconv makes the files from the same source, so the backend's conversion is checked against
    // an independent one.
    std::string conv = testpeer::Run({testpeer::FindProgram({"iconv"}), "-f", "UTF-8", "-t", charset, src}, {});
    { std::ofstream(file, std::ios::binary) << conv; }
    ::chmod(file.c_str(), 0644);
    args["files"].push_back({{"charset", charset}, {"file", file}});
  }
  Run("terminalCharset", args);
}

TEST_F(SshPeerTest, TerminalEnvironment) {
  json args = Base();
  args["home"] = sshd_->dir() + "/home";
  // This file appears only if a placeholder's text is run as a command on the host; a name that is
  // not a shell variable name has to give "" instead.
  args["marker"] = sshd_->dir() + "/home/env-ran";
  args["refusedValue"] = "refused-value-9f3c";
  Run("terminalEnv", args);
  EXPECT_FALSE(std::filesystem::exists(sshd_->dir() + "/home/env-ran")) << "a placeholder ran a command";
  std::string logText = Slurp(logFile_);
  // The name of a refused variable belongs in the log, its value does not.
  EXPECT_NE(logText.find("ssh: the server refused environment variable REFUSED_NAME"), std::string::npos);
  EXPECT_EQ(logText.find("refused-value-9f3c"), std::string::npos) << "the log holds the value";
}

TEST_F(SshPeerTest, ExecStream) { Run("execStream", Base()); }

TEST_F(SshPeerTest, KeyRoutes) {
  testpeer::TempDir home("ssh-home-");
  // getenv may return null, and a string must not be built from that.
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  // The key route reads ~/.ssh/id_rsa, so HOME points to an empty directory for the scenario,
  // keeping the account's own key out of it.
  setenv("HOME", home.path().c_str(), 1);
  json args = Base();
  args["dir"] = home.path();
  args["passphrase"] = "gen-s3cret";
  Run("keyRoutes", args);
  // The environment belongs to the whole process, so later tests would otherwise look in a
  // directory that is deleted when this test ends.
  setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(Slurp(logFile_).find("gen-s3cret"), std::string::npos) << "the log holds the passphrase";
}

TEST_F(SshPeerTest, HistoryLocalAndRemote) {
  json args = Base();
  // Local history is looked for beside the known-hosts file, remote history in the home directory
  // of the SSH account.
  args["dataDir"] = std::filesystem::path(sshutil::KnownHostsPath()).parent_path().string();
  args["home"] = sshd_->dir() + "/home";
  Run("history", args);
}

TEST_F(SshPeerTest, OneShotCommands) { Run("oneShot", Base()); }

TEST_F(SshPeerTest, CopyIdInstallsAKeyWithAnApostrophe) {
  std::string key = dir_->path() + "/copy_id_key";
  // ssh-keygen asks before it overwrites a key, so files from an earlier run in this process have
  // to go first.
  std::filesystem::remove(key);
  std::filesystem::remove(key + ".pub");
  // An apostrophe in the comment ends a single-quoted shell word, so the key arrives whole only if
  // the remote command quotes it properly.
  Cmd({testpeer::FindProgram({"ssh-keygen"}), "-q", "-t", "ed25519", "-N", "", "-C", "it's mine", "-f", key});
  std::string pub = Slurp(key + ".pub");
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  json args = Base();
  args["home"] = sshd_->dir() + "/home";
  args["publicKey"] = pub;
  args["keyFile"] = key;
  // The server reads ~/.ssh/authorized_keys on this port, so a login here with the new key proves
  // that it was installed.
  args["homeKeysPort"] = homeKeysPort_;
  Run("copyId", args);
}

// A display number with no X server: no socket, no lock, outside the numbers
// the test X servers take, and no process whose command line names it.
int FreeDisplay() {
  // The process id spreads the starting point over 500 to 699, so test processes running side by
  // side seldom try the same number. Id 12345 starts at 645.
  for (int n = 500 + int(::getpid() % 200); n < 1000; n++) {
    std::string d = std::to_string(n);
    if (std::filesystem::exists("/tmp/.X11-unix/X" + d) || std::filesystem::exists("/tmp/.X" + d + "-lock")) continue;
    try {
      // The group at the end demands a non-digit or the end of the line, so a search for :500 does
      // not stop at :5001. pgrep fails when nothing matches, which makes Cmd throw, and the
      // exception means the number is free; a match lets the loop go on.
      Cmd({"pgrep", "-f", "X.*:" + d + "([^0-9]|$)"});
    } catch (const std::exception&) {
      return n;  // pgrep found none
    }
  }
  throw std::runtime_error("no free display number");
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search moves on by one character, so overlapping matches count separately.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST_F(SshPeerTest, X11ForwardingHandsTheHostAFakeCookie) {
  testpeer::XvfbOptions xopt;
  // 16 bytes give 32 hex digits, the size of an MIT-MAGIC-COOKIE-1.
  xopt.cookie = util::HexEncode(util::RandKey(16));
  // The second half of the test reaches the server over TCP alone.
  xopt.tcp = true;
  xopt.audit = 2;
  testpeer::Xvfb x(xopt);
  // The backend reads the server's cookie with xauth, from its environment.
  setenv("XAUTHORITY", x.authFile().c_str(), 1);
  std::string n = x.display().substr(1);
  std::string other = std::to_string(FreeDisplay());
  json args = Base();
  args["realCookie"] = xopt.cookie;
  args["auditLog"] = x.log();
  // "expect" says how far forwarding gets. A host part is ignored and leads to the local display,
  // a path or a word is no display number, and a server that refuses X11 still gives a terminal
  // without it.
  args["cases"] = json::array({
      {{"name", "display"}, {"display", ":" + n}, {"expect", "works"}, {"wrongCookie", true}},
      {{"name", "screen"}, {"display", ":" + n + ".0"}, {"expect", "works"}},
      {{"name", "host part"}, {"display", "otherhost:" + n}, {"expect", "works"}},
      {{"name", "socket path"}, {"display", "/sock"}, {"expect", "none"}},
      {{"name", "not a number"}, {"display", ":x"}, {"expect", "none"}},
      {{"name", "no server"}, {"display", ":" + other}, {"expect", "noServer"}},
      {{"name", "server without forwarding"}, {"display", ":" + n}, {"port", noX11Port_}, {"expect", "none"}},
  });
  // Run() drops the scenario's output, but the fake cookies have to be picked out of it below.
  auto run = [&](const json& a) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "ssh", "x11Forwarding", a.dump(), 300);
    EXPECT_TRUE(r.ok) << r.output;
    return r.output;
  };
  std::string out = run(args);
  // Lines still waiting to be written would be missing from the file and could fail the checks for
  // a message or let an absence check pass wrongly.
  log::Flush();
  std::string logText = Slurp(logFile_);
  EXPECT_GE(Count(logText, "X11 forwarding requested successfully for DISPLAY=:" + n), 1u);
  EXPECT_NE(logText.find("Failed to parse DISPLAY: Unix domain sockets path format not supported: /sock"),
            std::string::npos);
  EXPECT_NE(logText.find("Failed to parse DISPLAY: invalid display number in DISPLAY: :x"), std::string::npos);
  EXPECT_NE(logText.find("X11 server is not running on display :" + other), std::string::npos);
  EXPECT_NE(logText.find("Failed to ensure X11 server is running: X11 server is not running on display :" + other),
            std::string::npos);
  EXPECT_NE(logText.find("Failed to request X11 forwarding: x11-req rejected by server"), std::string::npos);
  EXPECT_EQ(logText.find("Connected to X11 server via TCP"), std::string::npos) << "the unix socket was there";

  // Reachable over TCP only.
  std::filesystem::remove("/tmp/.X11-unix/X" + n);
  // With the socket file gone, the backend has to fall back to port 6000 plus the display number,
  // so display 120 means port 6120.
  args["cases"] = json::array({{{"name", "tcp"}, {"display", ":" + n}, {"expect", "works"}}});
  out += run(args);
  log::Flush();
  logText = Slurp(logFile_);
  EXPECT_NE(logText.find("Connected to X11 server via TCP: localhost:" + std::to_string(6000 + std::stoi(n))),
            std::string::npos);
  // The cookie file belongs to this test's X server and must not be used by later tests.
  unsetenv("XAUTHORITY");

  // Neither cookie ever reaches the log.
  EXPECT_EQ(logText.find(xopt.cookie), std::string::npos) << "the log holds the X server's cookie";
  std::istringstream lines(out);
  int fakes = 0;
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find("FAKE=");
    if (at == std::string::npos) continue;
    fakes++;
    // at + 5 skips "FAKE=", and the 32 characters after it are the cookie given to the host.
    EXPECT_EQ(logText.find(line.substr(at + 5, 32)), std::string::npos) << "the log holds the host's cookie";
  }
  // One for each case that expects "works": three in the first run and the TCP case in the second.
  // Without this count, output with no "FAKE=" line would pass the loop unchecked.
  EXPECT_EQ(fakes, 4);
}

}  // namespace
}  // namespace tolvan::remotecontrol::ssh
