// The assistant's file requests inside a container: the shell-command file
// client over execs of the tab's engine. Nothing is kept between requests.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/filebrowser/shellquote.h"
#include "core/common/util/myioutil/bounded.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-plugin-docker/core/exec_end.h"
#include "core/plugins/tolvan-plugin-docker/core/runtime.h"
#include "core/plugins/tolvan-plugin-docker/core/session.h"

namespace tolvan::docker {

namespace fb = filebrowser;
using runtimecore::cleanRuntimePath;

namespace {

// Over nc: output quiet this long after the input ended asks the engine
// whether the command is over.
constexpr auto kIdleAfterInput = std::chrono::seconds(1);
// Once it is, what it wrote may still be on its way: read until the stream
// rests this long.
constexpr auto kRestAfterEnd = std::chrono::milliseconds(500);
// How long a command is awaited after its input ended.
constexpr auto kEndWait = std::chrono::seconds(30);

// Shared by the two tasks of RunStream: the input task writes it, the end check in the output task
// reads it.
struct StreamState {
  std::atomic<bool> inputEnded{false};
  std::atomic<int64_t> inputEndedAt{0};
};

}  // namespace

// Bounds CombinedOutput, and so Run. RunStream is not under it, as a long transfer may rightly
// take more time.
constexpr auto kFileCommandLimit = std::chrono::minutes(5);

// Runs a command and returns its standard output followed by its standard error. Every failure
// comes out as fb::CommandError: with empty output if the exec failed, with the full output if the
// command exited non-zero.
std::string runtimeContainerCommandExecutor::CombinedOutput(const std::string& command) {
  runtimeContainerOutput r;
  // A listing, stat or glob that hangs (a dead mount, "find" over a huge
  // tree) ends here rather than holding the request for good.
  auto [ctx, cancel] = WithTimeout(ctx_, kFileCommandLimit);
  struct Done {
    CancelFunc cancel;
    ~Done() { cancel(); }
  } done{cancel};
  try {
    r = runtimeRunContainerCommand(ctx, *client_, containerID_, command, nullptr);
  } catch (const std::exception& e) {
    throw fb::CommandError(e.what(), "");
  }
  // The two are captured apart, so their order in time is lost: "b" on standard error stands after
  // "a" on standard output even if it was written first.
  std::string out = r.Stdout + r.Stderr;
  if (r.ExitCode != 0) throw fb::CommandError(runtimeCommandError(r.Stderr, r.ExitCode), out);
  return out;
}

// For commands run only for their effect: the output is dropped and a failure arrives as the
// exception.
void runtimeContainerCommandExecutor::Run(const std::string& command) { CombinedOutput(command); }

// Starts a command and returns while two tasks feed and read it. If creating or attaching fails,
// it throws and onExit is not called; after that onExit gets the outcome, null for success. The
// function returned stops the command's stream early.
std::function<void()> runtimeContainerCommandExecutor::RunStream(const std::string& command,
                                                                 std::shared_ptr<myioutil::Reader> input,
                                                                 std::shared_ptr<myioutil::Writer> output,
                                                                 std::shared_ptr<myioutil::Writer> errOutput,
                                                                 ExitCallback onExit) {
  // Not tied to the executor's own context: the stream ends by itself or through the returned
  // stop.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::string id;
  std::shared_ptr<runtimeDockerAttach> attach;
  try {
    id = client_->ExecCreate(ctx, containerID_, runtimeExecOptionsFor(command, input != nullptr));
    attach = client_->AttachExec(ctx, id, false, 0, 0);
  } catch (...) {
    cancel();
    throw;
  }
  // The caller and the output task may both call stop, even at the same time; the flag lets just
  // one of them cancel and close.
  auto once = std::make_shared<std::once_flag>();
  std::function<void()> stop = [once, cancel = cancel, attach] {
    std::call_once(*once, [&] {
      cancel();
      attach->Close();
    });
  };
  auto state = std::make_shared<StreamState>();
  if (input) {
    Go("runtime-stream-input", [input, attach, state] {
      try {
        std::string buf(32768, '\0');
        for (size_t n; (n = input->Read(buf.data(), buf.size())) > 0;) attach->Write(buf.data(), n);
        // Ends the command's input. Where that end gets lost on the way, the output task has to
        // ask the engine instead.
        attach->CloseWrite();
      } catch (const std::exception& e) {
        // The command went away first: the output side reports its end.
        log::Debug("runtime: stream input: {}", e.what());
      }
      // The time is stored before the flag, so a reader that sees the flag set also sees a valid
      // time. Both are set after a failed copy too, or the end check would stay off.
      state->inputEndedAt = Clock::now().time_since_epoch().count();
      state->inputEnded = true;
    });
  }
  auto client = client_;
  // Only a command with input on a connection that loses its end needs the check; all others read
  // the stream directly to its end.
  const bool watch = inputEndLost_ && input;
  Go("runtime-stream-output", [client, id, attach, output, errOutput, onExit, stop, state, watch] {
    // The command may not even have started when its input ended (a loaded
    // engine): quiet output ends the reading only once the engine says the
    // command is over, so its last words are not lost.
    ExecEndReader<runtimeDockerAttach> quiet(*attach, kIdleAfterInput, kRestAfterEnd, [&] {
      // While input is still being sent, quiet output says nothing about the command's end.
      if (!state->inputEnded) return false;
      auto i = client->ExecInspect(Context::Background(), id);
      // Both are asked for, since an exec that has not started yet is not running either but has
      // no exit code.
      if (!i.Running && i.HasExitCode) return true;
      // Counted from the end of the input, not from the last output: with input ended at second
      // 10, a check at second 41 gives up, one at second 39 goes on.
      if (Clock::now() - Clock::time_point(Clock::duration(state->inputEndedAt.load())) > kEndWait)
        throw Error("container command did not end within 30 s");
      return false;
    });
    std::exception_ptr outcome;
    auto r = myioutil::ReadFunc(
        [&](void* p, size_t n) { return watch ? quiet.Read(p, n) : attach->Read(p, n); });
    try {
      engine::StdCopy(*r, output.get(), errOutput.get());
    } catch (...) {
      outcome = std::current_exception();
    }
    // The exit code matters only when the stream was read whole; otherwise the stream's error
    // already is the outcome.
    if (!outcome) {
      try {
        auto i = client->ExecInspect(Context::Background(), id);
        if (i.ExitCode != 0)
          outcome = std::make_exception_ptr(Error("command exited with code " + std::to_string(i.ExitCode)));
      } catch (...) {
        outcome = std::current_exception();
      }
    }
    // Closes the stream before the callback runs, so the callee finds the exec's resources
    // released.
    stop();
    if (onExit) onExit(outcome);
  });
  return stop;
}

// --- the helper ---

bool runtimeUsesNcRelay(const rpc::ConnPtr& conn) {
  // False as well when the session holds no configuration or a value of another type, since
  // any_cast on a pointer gives null instead of throwing.
  if (auto c = conn->Session().Load(kConfigKey))
    if (auto* config = std::any_cast<DockerConnConfig>(&*c)) return OverNc(*config);
  return false;
}

// A separate question from the one above: this answer switches on the end check in RunStream, the
// other makes the adapter shut the write side of execs without input.
bool runtimeLosesInputEnd(const rpc::ConnPtr& conn) {
  if (auto c = conn->Session().Load(kConfigKey))
    if (auto* config = std::any_cast<DockerConnConfig>(&*c)) return InputEndLost(*config);
  return false;
}

// Ties one container to the connection's engine client. File client and helper share the same
// executor, so listings, greps and counted writes go through the same adapter.
runtimeContainerFileHelper newRuntimeContainerFileHelper(const rpc::ConnPtr& conn, const std::string& containerId) {
  std::string id(strutil::TrimSpace(containerId));
  if (id.empty()) throw Error("runtime containerId (container name) is required");
  runtimeContainerFileHelper h;
  h.executor = std::make_shared<runtimeContainerCommandExecutor>(
      std::make_shared<runtimeDockerClientAdapter>(getApiClient(conn), runtimeUsesNcRelay(conn)), id,
      runtimeLosesInputEnd(conn), conn->Ctx());
  h.client = std::make_shared<fb::CmdFileClient>(h.executor);
  return h;
}

// Always gives an absolute path: an empty answer becomes "/", and "srv/app" becomes "/srv/app"
// before it is cleaned.
std::string runtimeContainerFileHelper::WorkingDir() {
  std::string wd(strutil::TrimSpace(client->Getwd()));
  if (wd.empty()) return "/";
  if (wd[0] != '/') wd = "/" + wd;
  return cleanRuntimePath(wd);
}

std::vector<std::string> runtimeContainerFileHelper::Glob(const std::string& base, const std::string& pattern) {
  std::string pat(strutil::TrimSpace(pattern));
  if (pat.empty()) throw Error("pattern is required");
  std::string root = strutil::TrimSpace(base).empty() ? client->Getwd() : base;
  root = resolveRuntimeContainerPath(*client, root);
  if (pat[0] != '/') pat = cleanRuntimePath(root + "/" + pat);
  std::string out;
  try {
    // The pipe's status is that of sort, so find leaving with an error over an unreadable
    // directory does not fail the whole glob.
    out = client->ExecuteCommand("find " + fb::shellQuote(root) + " -path " + fb::shellQuote(pat) +
                                 " -print 2>/dev/null | sort");
  } catch (const fb::CommandError& e) {
    std::string said(strutil::TrimSpace(e.Output()));
    throw Error("glob failed: " + (said.empty() ? std::string(e.what()) : said));
  }
  std::vector<std::string> matches;
  for (std::string_view rest = out; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = strutil::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) matches.emplace_back(line);
    // The last line may come without a newline; it has been added by now, and there is nothing
    // left to cut off.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Sorted again by bytes, because sort in the container follows the locale set there.
  std::sort(matches.begin(), matches.end());
  return matches;
}

// Goes to the exec directly rather than through CombinedOutput, because it needs the bare exit
// code and should end with the caller's ctx.
std::string runtimeContainerFileHelper::Grep(const Context& ctx, const runtimecore::runtimeGrepQuery* q) {
  if (!q) throw Error("grep query is required");
  if (strutil::TrimSpace(q->Pattern).empty()) throw Error("pattern is required");
  std::string path(strutil::TrimSpace(q->Path));
  if (path.empty()) path = client->Getwd();
  path = resolveRuntimeContainerPath(*client, path);
  std::string line =
      runtimecore::buildRuntimeGrepCommand(path, q, "multiline grep is not supported on container runtime");
  auto r = runtimeRunContainerCommand(ctx, executor->Client(), executor->ContainerID(), line, nullptr);
  // For grep, 1 means that nothing matched, which is an empty answer; higher codes are real
  // errors.
  if (r.ExitCode == 1) return "";
  if (r.ExitCode != 0) throw Error("grep failed: " + runtimeCommandError(r.Stderr, r.ExitCode));
  return std::string(strutil::TrimSpace(r.Stdout));
}

// --- the operations ---

std::string resolveRuntimeContainerPath(fb::FileClient& c, const std::string& path) {
  // An absolute path is only cleaned; the working directory is asked for just when the path is
  // relative. In "/app", "logs" becomes "/app/logs".
  std::string p(strutil::TrimSpace(path));
  if (p.empty()) throw Error("path is required");
  if (p[0] == '/') return cleanRuntimePath(p);
  return cleanRuntimePath(c.Getwd() + "/" + p);
}

nlohmann::ordered_json runtimeStat(fb::FileClient& c, const std::string& path) {
  // A missing path is an answer with exists set to false, not an error.
  if (!c.PathExists(path)) return runtimecore::runtimeFileInfoJson(path, false, false, 0, 0, 0);
  fb::FileInfo fi = c.Stat(path);
  return runtimecore::runtimeFileInfoJson(path, true, fi.IsDir, fi.Perm, fi.Size, fi.UpdatedTime);
}

namespace {

// The request has failed already; the close's own error would only hide why.
void closeAfterFailure(fb::File& f) {
  // Runs inside a catch block whose later "throw;" must pass on the first error; an exception
  // handled here does not disturb that.
  try {
    f.Close();
  } catch (const std::exception& e) {
    log::Info("runtime: close after a failure: {}", e.what());
  }
}

// The written size checked, then the mode set once the file is there and whole.
void checkWritten(fb::FileClient& c, const std::string& path, const std::string& data, uint32_t mode) {
  // Compares sizes, not contents, which is enough to notice a write that was cut off. A mode of 0
  // leaves the file's mode alone.
  int64_t size = c.Stat(path).Size;
  if (size != static_cast<int64_t>(data.size()))
    throw Error("short write: " + std::to_string(size) + " of " + std::to_string(data.size()) + " bytes");
  if (mode) c.Chmod(path, mode);
}

Error tooLarge(int64_t n) {
  return Error("file too large: " + std::to_string(n) + " bytes (limit " + std::to_string(kRuntimeReadLimit) + ")");
}

}  // namespace

// Reads the whole file into memory, up to kRuntimeReadLimit. Past that it throws, so a partial
// file is not returned.
std::string runtimeReadFile(fb::FileClient& c, const std::string& path) {
  auto f = c.OpenFile(path, fb::kOpenRead);
  std::string data;
  try {
    int64_t size = f->Stat().Size;
    if (size > kRuntimeReadLimit) throw tooLarge(size);
    // A negative size would turn into a huge number in the cast, and reserve would throw.
    data.reserve(static_cast<size_t>(std::max<int64_t>(size, 0)));
    std::string buf(32768, '\0');
    // Checked again as the bytes come: the file may grow.
    for (size_t n; (n = f->Read(buf.data(), buf.size())) > 0;) {
      // Appended before it is checked, so data can exceed the limit by at most one buffer of 32768
      // bytes.
      data.append(buf.data(), n);
      if (static_cast<int64_t>(data.size()) > kRuntimeReadLimit) throw tooLarge(static_cast<int64_t>(data.size()));
    }
  } catch (...) {
    closeAfterFailure(*f);
    throw;
  }
  // Outside the try block on purpose: with no earlier error to protect, a failing close is the
  // caller's to see.
  f->Close();
  return data;
}

void runtimeWriteFile(fb::FileClient& c, const std::string& path, const std::string& data, uint32_t mode) {
  auto f = c.OpenFile(path, fb::kOpenWriteNew);
  try {
    f->Write(data.data(), data.size());
  } catch (...) {
    closeAfterFailure(*f);
    throw;
  }
  // The writing cat's status comes with the close; the mode is set once the
  // file is there and whole.
  f->Close();
  checkWritten(c, path, data, mode);
}

// Writes through "head -c N", which stops by itself after N bytes and so does not depend on the
// end of the input reaching the container. For 5 bytes the command is "head -c 5" with its output
// sent to the path.
void runtimeWriteFileCounted(runtimeContainerFileHelper& h, const std::string& path, const std::string& data,
                             uint32_t mode) {
  // Data and position are shared copies, because the input task that reads them may outlast this
  // call.
  auto src = std::make_shared<std::string>(data);
  auto off = std::make_shared<size_t>(0);
  auto input = myioutil::ReadFunc([src, off](void* p, size_t n) {
    // Hands out the rest piece by piece: 40000 bytes into a buffer of 32768 give 32768, then 7232,
    // then 0, which ends the input.
    size_t k = std::min(n, src->size() - *off);
    std::memcpy(p, src->data() + *off, k);
    *off += k;
    return k;
  });
  // Holds the beginning of what the command says on standard error; that makes a better message
  // than its exit code.
  auto said = std::make_shared<myioutil::BoundedText>(4096);
  auto done = std::make_shared<Chan<std::exception_ptr>>(1);
  h.executor->RunStream("head -c " + std::to_string(data.size()) + " > " + fb::shellQuote(path), input, nullptr, said,
                        [done](std::exception_ptr e) { done->TrySend(e); });
  // The executor ends every stream within its own waits.
  if (std::exception_ptr e = done->Recv().value_or(nullptr)) {
    std::string text(strutil::TrimSpace(said->str()));
    throw Error(text.empty() ? ExceptionMessage(e) : text);
  }
  // Reached only after the command has ended, so the size is that of the finished file.
  checkWritten(*h.client, path, data, mode);
}

void runtimeRemoveFile(fb::FileClient& c, const std::string& path) {
  // Stat decides which removal fits, as directories and files have a call each.
  if (c.Stat(path).IsDir) c.RemoveDir(path);
  else c.Remove(path);
}

void runtimeMkdirAll(fb::FileClient& c, const std::string& path, uint32_t perm) {
  // Parents are created as needed, but perm is set on the last directory only; 0 leaves its mode
  // as it was made.
  c.MkdirAll(path);
  if (perm) c.Chmod(path, perm);
}

// Lists one level. A field is left out rather than set empty, so a reader must take a missing
// isDir as false.
nlohmann::ordered_json runtimeReadDir(fb::FileClient& c, const std::string& path) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& fi : c.ReadDir(path)) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    if (!fi.Name.empty()) e["name"] = fi.Name;
    e["path"] = c.Join({path, fi.Name});
    if (fi.IsDir) e["isDir"] = true;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace tolvan::docker
