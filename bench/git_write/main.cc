// Usage: git_write_bench [commits of history] [runs]
//
// One write of the repository file through the git backend (a fresh clone
// folder, the forced fetch, commit and push, as every sync does), beside the
// git command line making a shallow clone of the branch, a commit and a push,
// both against the same sshd and bare repository, taking turns. Prints the
// median and best of each and the CPU time of this process per write.
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "core/common/testpeer/sshd.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/util/sshutil/sshutil.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/repository.h"

using namespace tolvan;

namespace {

// Times a write of this file through the git backend beside a git command line's clone, commit and
// push, with two plain ssh logins as the floor. MakeHistory imports the starting versions into a
// bare repository, and main then writes to it from both sides in turn. The version number goes on
// from the history and rises with each write, so a side always has new content to push: after 1000
// commits the first round writes 1001 and 1002. The server's key has to be in both known-hosts
// files before the first write.
constexpr const char* kFile = "tolvan-repository-v2.json";

// User plus system time, the microseconds summed before the division: 1.7 s and 0.6 s give 1 +
// 1300000 / 1e6 = 2.3. RUSAGE_CHILDREN counts only children that have ended and been waited for,
// so it is read after the commands have returned.
double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A repository file of about 16 KiB: 100 records, one of them changed by each version.
std::string Records(int version) {
  std::string out = "[";
  for (int i = 0; i < 100; i++) {
    if (i) out += ",";
    // Version 1001 stamps record 1 with 1700000001001 and leaves the others at their index. The
    // record stamped by version 1000 falls back to 0, so two neighbouring versions differ in two
    // records.
    int64_t updated = i == version % 100 ? 1700000000000 + version : i;
    out += "{\"id\":\"asset-" + std::to_string(i) + "\",\"name\":\"server " + std::to_string(i) +
           "\",\"host\":\"10.0.0." + std::to_string(i) + "\",\"updated\":" + std::to_string(updated) +
           ",\"note\":\"" + std::string(100, char('a' + i % 26)) + "\"}";
  }
  return out + "]";
}

std::string Git() { return testpeer::FindProgram({"git"}); }

testpeer::ProcessOptions GitEnv(const std::string& sshCommand = "") {
  testpeer::ProcessOptions o;
  // The identity is given here because HOME and GIT_CONFIG_NOSYSTEM keep the user's and the
  // system's git settings out, and a commit fails without a name and address.
  o.env = {{"GIT_AUTHOR_NAME", "bench"}, {"GIT_AUTHOR_EMAIL", "bench@localhost"},
           {"GIT_COMMITTER_NAME", "bench"}, {"GIT_COMMITTER_EMAIL", "bench@localhost"},
           {"HOME", "/nonexistent"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  if (!sshCommand.empty()) o.env["GIT_SSH_COMMAND"] = sshCommand;
  return o;
}

// A bare repository of the test account with `commits` versions of the file on "main".
std::string MakeHistory(const testpeer::Sshd& sshd, const testpeer::TempDir& work, int commits) {
  std::string bare = std::string(getpwnam(sshd.user().c_str())->pw_dir) + "/bench.git";
  // A bench.git left in the account's home would bring its old commits along.
  testpeer::Run({testpeer::FindProgram({"rm"}), "-rf", bare}, {});
  testpeer::Run({Git(), "init", "-q", "--bare", "-b", "main", bare}, GitEnv());
  std::string stream;
  for (int i = 1; i <= commits; i++) {
    std::string data = Records(i), msg = "Update " + std::string(kFile);
    // fast-import reads exactly as many bytes as `data` announces, so the counts come from the
    // strings themselves: the message is 32 bytes long. Without a `from` line each commit after
    // the first takes the previous one on the branch as its parent.
    stream += "commit refs/heads/main\ncommitter Tolvan <tolvan@localhost> " + std::to_string(1700000000 + i * 60) +
              " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg + "\n";
    stream += "M 100644 inline " + std::string(kFile) + "\ndata " + std::to_string(data.size()) + "\n" + data + "\n";
  }
  std::string path = work.Write("history.fi", stream);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto opt = GitEnv();
  opt.stdinFd = fd;
  testpeer::Run({Git(), "--git-dir", bare, "fast-import", "--quiet"}, opt, std::chrono::seconds(300));
  ::close(fd);
  // Gathers the history into one pack, so the runs start from the same layout however the import
  // left it.
  testpeer::Run({Git(), "--git-dir", bare, "repack", "-adq"}, GitEnv(), std::chrono::seconds(300));
  // Last, since the commands above write as this process's user, while the server's git runs as
  // the account and must store what is pushed. The colon after the name sets the account's login
  // group too.
  testpeer::Run({testpeer::FindProgram({"chown"}, {"/bin", "/usr/bin"}), "-R", sshd.user() + ":", bare}, {});
  return bare;
}

// Wall seconds of each run, and CPU seconds summed over the runs, which main divides by their
// number. Median sorts wall in place and takes the upper middle for an even count: index 3 of 6
// runs, as of 7. Both methods need at least one run.
struct Stats {
  std::vector<double> wall;
  double cpu = 0;
  double Median() {
    std::sort(wall.begin(), wall.end());
    return wall[wall.size() / 2];
  }
  double Best() { return *std::min_element(wall.begin(), wall.end()); }
};

}  // namespace

int main(int argc, char** argv) {
  int commits = argc > 1 ? std::stoi(argv[1]) : 1000;
  int runs = argc > 2 ? std::stoi(argv[2]) : 7;
  testpeer::Sshd sshd;
  testpeer::TempDir work("git-write-bench-");
  std::string bare = MakeHistory(sshd, work, commits);
  std::string url = "ssh://" + sshd.user() + "@127.0.0.1:" + std::to_string(sshd.port()) + bare;

  // Both sides trust the server's key from a known-hosts file, as a user's setup would.
  sshutil::SetKnownHostsFolder([dir = work.path()] { return dir; });
  std::string line = sshd.PublicLine("ed25519");
  auto key = sshutil::PublicKeyFromBlob(util::Base64StdDecode(line.substr(line.find(' ') + 1)));
  std::string name = sshutil::NormalizeAddress("127.0.0.1:" + std::to_string(sshd.port()));
  sshutil::AppendKnownHosts(name, name, key);
  std::string userKnownHosts = work.Write("known_hosts", name + " " + line + "\n");
  std::string sshCommand = testpeer::FindProgram({"ssh"}) + " -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes" +
                           " -o UserKnownHostsFile=" + userKnownHosts + " -o IdentitiesOnly=yes -i " +
                           sshd.RootKeyPath("ed25519");

  repository::repository::RepositorySource source;
  source.type = "git";
  source.git.repository = url;
  source.git.privateKey = sshd.RootKeyPem("ed25519");

  Stats ours, cli, logins;
  int version = commits;
  for (int run = 0; run < runs; run++) {
    double cpu0 = CpuSeconds(RUSAGE_SELF);
    auto t0 = Clock::now();
    {
      auto repo = repository::repository::NewRepository(source);
      repo->WriteFile(kFile, Records(++version));
      repo->Close();
    }
    // The block has ended, so the time includes destroying the repository object.
    ours.wall.push_back(bench::Seconds(t0));
    ours.cpu += CpuSeconds(RUSAGE_SELF) - cpu0;

    std::string dir = work.path() + "/cli-" + std::to_string(run);
    double ccpu0 = CpuSeconds(RUSAGE_CHILDREN);
    t0 = Clock::now();
    auto env = GitEnv(sshCommand);
    testpeer::Run({Git(), "clone", "-q", "--depth", "1", "--single-branch", "-b", "main", url, dir}, env);
    std::ofstream(dir + "/" + kFile, std::ios::binary | std::ios::trunc) << Records(++version);
    // -a stages tracked files only, which is enough because the clone already holds this one.
    testpeer::Run({Git(), "-C", dir, "commit", "-q", "-am", "Update " + std::string(kFile)}, env);
    testpeer::Run({Git(), "-C", dir, "push", "-q", "origin", "main:main"}, env);
    cli.wall.push_back(bench::Seconds(t0));
    cli.cpu += CpuSeconds(RUSAGE_CHILDREN) - ccpu0;
    // Removed after the time and CPU are taken, so the cleanup counts for neither side.
    testpeer::Run({testpeer::FindProgram({"rm"}), "-rf", dir}, {});

    // The floor of both: the two logins each of them makes (fetch, push).
    t0 = Clock::now();
    for (int i = 0; i < 2; i++) {
      testpeer::Run({"/bin/sh", "-c", sshCommand + " -p " + std::to_string(sshd.port()) + " " + sshd.user() +
                                          "@127.0.0.1 true"},
                    {});
    }
    logins.wall.push_back(bench::Seconds(t0));
  }
  std::string count = testpeer::Run({Git(), "--git-dir", bare, "rev-list", "--count", "main"}, GitEnv());
  std::printf("history %d commits, %d runs each (remote now %s commits)\n", commits, runs,
              count.substr(0, count.find('\n')).c_str());
  std::printf("git backend write:          median %.3f s, best %.3f s, CPU of this process %.3f s a write\n",
              ours.Median(), ours.Best(), ours.cpu / runs);
  std::printf("git clone --depth 1 + push: median %.3f s, best %.3f s, CPU of the git and ssh processes %.3f s\n",
              cli.Median(), cli.Best(), cli.cpu / runs);
  std::printf("two `ssh host true` logins:  median %.3f s, best %.3f s\n", logins.Median(), logins.Best());
  // Seconds over seconds, so below 1 the backend is faster: 0.5 s against 1 s prints 0.50x.
  std::printf("ratio (median): %.2fx\n", ours.Median() / cli.Median());
}
