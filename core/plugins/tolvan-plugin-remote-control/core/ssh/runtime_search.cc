// Glob and grep of the assistant's runtime on the terminal's host.
#include <algorithm>
#include <mutex>

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/keys.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/client.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/runtime.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ssh {

using namespace runtimecore;

// Uses SFTP where the client has it, else runs find on the host. A client that can do neither
// throws instead of reporting no match.
std::vector<std::string> runtimeRemoteFileClientAdapter::Glob(const std::string& pattern) const {
  if (sftp) return sftp->Glob(pattern);
  if (!client->CanExecuteCommand()) throw Error("glob is unavailable");
  // Root and pattern are quoted so that the shell leaves them alone and find does the matching.
  // Messages about unreadable folders are dropped, and the pipeline's status is that of sort, so
  // such a folder does not fail the search.
  std::string out = client->ExecuteCommand("find " + quoteRuntimeCommand(runtimeGlobSearchRoot(pattern)) + " -path " +
                                           quoteRuntimeCommand(pattern) + " 2>/dev/null | sort");
  std::vector<std::string> matches;
  auto text = strutil::TrimSpace(out);
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    auto line = strutil::TrimSpace(text.substr(i, j - i));
    if (!line.empty()) matches.emplace_back(line);
    // Stepping past the newline also ends the loop after a last line without one, since i is then
    // beyond the text.
    i = j + 1;
  }
  return matches;
}

std::vector<std::string> runtimeGlob(const runtimeRemoteFileClientAdapter& c, const std::string& base,
                                     const std::string& pattern) {
  std::string p(strutil::TrimSpace(pattern));
  if (p.empty()) throw Error("pattern is required");
  std::string b(strutil::TrimSpace(base));
  if (b.empty()) b = c->Getwd();
  b = resolveRuntimeRemotePath(*c, b);
  if (p[0] != '/') p = c->Join({b, p});
  auto matches = c.Glob(cleanRuntimePath(p));
  std::sort(matches.begin(), matches.end());
  return matches;
}

namespace {

// Both streams of a command in one bounded text.
class combinedSink : public myioutil::Writer {
 public:
  using myioutil::Writer::Write;
  // A write that would pass the limit is dropped whole and so are later ones, which keeps the
  // memory bounded. The mutex is needed as both streams may write at the same time.
  void Write(const void* p, size_t n) override {
    std::lock_guard lock(mu_);
    if (over_) return;
    if (text_.size() + n > static_cast<size_t>(kRuntimeReadLimit)) {
      over_ = true;
      return;
    }
    text_.append(static_cast<const char*>(p), n);
  }
  std::string text_;
  bool over_ = false;
  std::mutex mu_;
};

}  // namespace

// Only a failure of Wait goes into err, so that the caller can judge the exit status together with
// the output. Other failures are thrown.
std::string runtimeCombinedOutput(const rpc::ConnPtr& conn, const std::string& line, std::exception_ptr* err) {
  auto ssh = common::SessionGet<ClientPtr>(conn, common::kSshClient);
  if (!ssh || !*ssh) throw Error("ssh client is unavailable");
  auto sink = std::make_shared<combinedSink>();
  runtimeSSHSessionAdapter session((*ssh)->NewSession());
  session.SetIO(sink, sink);
  session.Start(line);
  {
    // Closing the session when the connection's context ends is what frees a blocked Wait. The
    // inner block ends the scope before the session is closed for good.
    CancelScope scope(conn->Ctx(), [&session] { session.Close(); });
    try {
      session.Wait();
    } catch (...) {
      *err = std::current_exception();
    }
  }
  session.Close();
  std::lock_guard lock(sink->mu_);
  // Too much output fails the call whatever the exit status was, because a cut result would look
  // complete.
  if (sink->over_)
    throw Error("grep output over " + std::to_string(kRuntimeReadLimit) + " bytes: narrow the search");
  return std::move(sink->text_);
}

std::string runtimeGrep(const rpc::ConnPtr& conn, common_file_browser::FileClient& c, const runtimeGrepQuery* q) {
  if (!q) throw Error("grep query is required");
  if (strutil::TrimSpace(q->Pattern).empty()) throw Error("pattern is required");
  std::string path(strutil::TrimSpace(q->Path));
  if (path.empty()) path = c.Getwd();
  path = resolveRuntimeRemotePath(c, path);
  std::string line = buildRuntimeGrepCommand(path, q);
  std::exception_ptr err;
  std::string out = runtimeCombinedOutput(conn, line, &err);
  if (!err) return std::string(strutil::TrimSpace(out));
  std::string why;
  try {
    std::rethrow_exception(err);
  } catch (const sshclient::ExitError& e) {
    // grep exits with 1 when no line matched, which is an empty result here. With a signal, or
    // with a higher status, it is a failure.
    if (e.ExitStatus() == 1 && e.Signal().empty()) return "";
    why = e.what();
  } catch (const std::exception& e) {
    why = e.what();
  }
  auto text = strutil::TrimSpace(out);
  // The output holds grep's own error text as well, which says more than the exit status; that
  // stands in only when there was no output.
  throw Error("grep failed: " + (text.empty() ? why : std::string(text)));
}

}  // namespace tolvan::remotecontrol::ssh
