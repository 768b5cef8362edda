#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/docker_cmd_executor.h"

#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/http/client.h"
#include "core/common/runtime/task.h"
#include "core/common/util/myioutil/mux.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::remotecontrol::common_file_browser {

namespace {

using namespace std::chrono_literals;

constexpr const char* kStatusMarker = "-==tolvan-exit==-";
// The status line's longest form: the marker, a blank, three digits, a line feed.
const size_t kStatusLineMax = std::strlen(kStatusMarker) + 5;

class BufferWriter : public myioutil::Writer {
 public:
  void Write(const void* p, size_t n) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(static_cast<const char*>(p), n);
  }
  using Writer::Write;
  std::string Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(text_);
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Passes standard error on, holding back its last bytes until the end,
// where the status line is taken off.
class StatusStripper : public myioutil::Writer {
 public:
  explicit StatusStripper(myioutil::Writer* to) : to_(to) {}
  void Write(const void* p, size_t n) override {
    tail_.append(static_cast<const char*>(p), n);
    if (tail_.size() > kStatusLineMax) {
      size_t pass = tail_.size() - kStatusLineMax;
      if (to_) to_->Write(tail_.data(), pass);
      tail_.erase(0, pass);
    }
  }
  using Writer::Write;
  // Passes on what cannot be (the start of) the status line, before other
  // output goes to the same writer.
  void Release() {
    size_t keep = 0;
    if (size_t at = tail_.find(kStatusMarker); at != std::string::npos) {
      keep = tail_.size() - at;
    } else {
      for (size_t k = std::min(tail_.size(), std::strlen(kStatusMarker) - 1); k > 0 && keep == 0; k--)
        if (tail_.compare(tail_.size() - k, k, kStatusMarker, k) == 0) keep = k;
    }
    if (to_ && tail_.size() > keep) to_->Write(tail_.data(), tail_.size() - keep);
    tail_.erase(0, tail_.size() - keep);
  }
  // The command's exit status; throws when the line is missing.
  int Finish() {
    auto at = tail_.rfind(kStatusMarker);
    int status = -1;
    if (at != std::string::npos && !tail_.empty() && tail_.back() == '\n') {
      std::string digits = tail_.substr(at + std::strlen(kStatusMarker));
      if (digits.size() >= 3 && digits[0] == ' ') status = std::atoi(digits.c_str() + 1);
    }
    if (status < 0) {
      if (to_) to_->Write(tail_.data(), tail_.size());
      throw Error("container command output ended early");
    }
    if (to_ && at > 0) to_->Write(tail_.data(), at);
    return status;
  }

 private:
  myioutil::Writer* to_;
  std::string tail_;
};

// Standard output of a combined writer: what standard error holds back
// goes first, but never the status line.
class CombinedOut : public myioutil::Writer {
 public:
  CombinedOut(StatusStripper& err, myioutil::Writer* to) : err_(err), to_(to) {}
  void Write(const void* p, size_t n) override {
    err_.Release();
    to_->Write(p, n);
  }
  using Writer::Write;

 private:
  StatusStripper& err_;
  myioutil::Writer* to_;
};

}  // namespace

void DockerCmdExecutor::Exec(const Context& ctx, const std::string& command, std::shared_ptr<myioutil::Reader> input,
                             myioutil::Writer* output, myioutil::Writer* errOutput) {
  const std::string wrapped =
      "(" + command + "\n); printf '%s %d\\n' '" + kStatusMarker + "' \"$?\" >&2";
  std::string url = plugin::Env().AgentEndpoint + "/docker/exec?token=" + strutil::QueryEscape(dockerConnId) +
                    "&cmd=" + strutil::QueryEscape(wrapped) + "&containerId=" + strutil::QueryEscape(containerId);
  if (input) url += "&stdin=true";
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Token", plugin::Env().Token);
  req.header.Set("PluginId", plugin::Env().CurrentPluginId);
  req.header.Set("Accept", "application/json");
  req.header.Set("Content-Type", "application/json");
  if (input) req.bodyStream = [input](void* p, size_t n) { return input->Read(p, n); };
  http::Client client;
  // A command may run for long before its first byte: only the caller's context bounds it.
  client.timeout = Duration::zero();
  auto resp = client.Do(ctx, req);
  if (resp.status != 200) {
    std::string body = resp.ReadAll(1 << 20);
    resp.Close();
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object() && j.contains("message") && j["message"].is_string()) throw Error(j["message"].get<std::string>());
    throw Error(body);
  }
  // The status line is the last of standard error, not of the whole stream:
  // the engine copies each stream on its own, and standard output's last
  // records may come after it (dockerd 20.10 does so with a few MB of output).
  const bool combined = output != nullptr && output == errOutput;
  StatusStripper status(errOutput);
  CombinedOut combinedOut(status, output);
  auto reader = myioutil::ReadFunc([&resp](void* p, size_t n) { return resp.body->Read(p, n); });
  try {
    myioutil::DemuxStream(*reader, combined ? &combinedOut : output, &status);
  } catch (...) {
    resp.Close();
    throw;
  }
  resp.Close();
  int code = status.Finish();
  if (code != 0) throw Error("Process exited with status " + std::to_string(code));
}

std::string DockerCmdExecutor::CombinedOutput(const std::string& command) {
  BufferWriter both;
  try {
    Exec({}, command, nullptr, &both, &both);
  } catch (const std::exception& e) {
    throw CommandError(e.what(), both.Take());
  }
  return both.Take();
}

void DockerCmdExecutor::Run(const std::string& command) { Exec({}, command, nullptr, nullptr, nullptr); }

std::function<void()> DockerCmdExecutor::RunStream(const std::string& command, std::shared_ptr<myioutil::Reader> input,
                                                   std::shared_ptr<myioutil::Writer> output,
                                                   std::shared_ptr<myioutil::Writer> errOutput, ExitCallback onExit) {
  // The caller reports a failure of the first 200 ms itself; then the exit
  // callback is not called, as for any start failure.
  struct Shared {
    std::mutex mu;
    bool done = false;
    bool callerLooked = false;
    std::exception_ptr err;
  };
  auto shared = std::make_shared<Shared>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto self = std::make_shared<DockerCmdExecutor>(dockerConnId, containerId);
  Go("container command", [self, ctx = ctx, command, input, output, errOutput, onExit, shared] {
    std::exception_ptr err;
    try {
      self->Exec(ctx, command, input, output.get(), errOutput.get());
    } catch (...) {
      err = std::current_exception();
    }
    bool reported;
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->done = true;
      shared->err = err;
      reported = err && !shared->callerLooked;
    }
    if (onExit && !reported) onExit(err);
  });
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->callerLooked = true;
    if (shared->done && shared->err) std::rethrow_exception(shared->err);
  }
  // Ending the request ends the command's stream.
  return cancel;
}

}  // namespace tolvan::remotecontrol::common_file_browser
