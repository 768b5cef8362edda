#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/ssh_cmd_executor.h"

#include <future>
#include <vector>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/cmd_file_client.h"

namespace tolvan::remotecontrol::common_file_browser {

namespace {

// Copies a session's output stream to the caller's writer (or drops it);
// a writer that fails stops the copy, and the rest is drained so the
// command is never held by a full window.
void Pump(const std::shared_ptr<myioutil::Reader>& from, const std::shared_ptr<myioutil::Writer>& to) {
  // Large reads: each write is one hand-over to the reader's task.
  std::vector<char> buf(256 * 1024);
  bool writing = to != nullptr;
  for (;;) {
    size_t k;
    try {
      k = from->Read(buf.data(), buf.size());
    } catch (const std::exception&) {
      return;  // the session ended: its end reaches the exit callback through Wait
    }
    if (k == 0) return;
    if (!writing) continue;
    try {
      to->Write(buf.data(), k);
    } catch (const std::exception&) {
      writing = false;  // the reader left; the rest of the output is dropped
    }
  }
}

}  // namespace

std::unique_ptr<sshclient::Session> SSHCmdExecutor::open() {
  try {
    return client->NewSession();
  } catch (const std::exception& e) {
    throw Wrap("failed to create session", e);
  }
}

std::string SSHCmdExecutor::CombinedOutput(const std::string& command) {
  auto session = open();
  std::exception_ptr err;
  std::string out = session->CombinedOutput(command, &err);
  session->Close();
  if (err) throw CommandError(ExceptionMessage(err), std::move(out));
  return out;
}

void SSHCmdExecutor::Run(const std::string& command) {
  auto session = open();
  try {
    session->Run(command);
  } catch (...) {
    session->Close();
    throw;
  }
  session->Close();
}

std::function<void()> SSHCmdExecutor::RunStream(const std::string& command, std::shared_ptr<myioutil::Reader> input,
                                                std::shared_ptr<myioutil::Writer> output,
                                                std::shared_ptr<myioutil::Writer> errOutput, ExitCallback onExit) {
  std::shared_ptr<sshclient::Session> session = open();
  std::shared_ptr<myioutil::WriteCloser> stdinPipe = input ? session->StdinPipe() : nullptr;
  auto stdoutPipe = session->StdoutPipe();
  auto stderrPipe = session->StderrPipe();
  try {
    session->Start(command);
  } catch (const std::exception& e) {
    session->Close();
    throw Wrap("failed to start command", e);
  }
  if (input) {
    Go("ssh command input", [input, stdinPipe, session] {
      char buf[32 * 1024];
      for (;;) {
        size_t k;
        try {
          k = input->Read(buf, sizeof buf);
        } catch (const std::exception& e) {
          // The input failed: end the command, so that its exit reports a
          // failure rather than a file cut short.
          log::Warn("ssh command input failed: {}", e.what());
          session->Close();
          return;
        }
        try {
          if (k == 0) return stdinPipe->Close();
          stdinPipe->Write(buf, k);
        } catch (const std::exception& e) {
          // The command's channel is gone: the command ended (a cat that
          // could not create its file). Its exit and what it said come
          // through its end; closing the session here could drop them, and
          // the input's writer waits for them as this stops reading.
          log::Warn("ssh command input ended: {}", e.what());
          return;
        }
      }
    });
  }
  Go("ssh command", [session, stdoutPipe, stderrPipe, output, errOutput, onExit] {
    auto errDone = std::make_shared<std::promise<void>>();
    auto errCopied = errDone->get_future();
    Go("ssh command stderr", [stderrPipe, errOutput, errDone] {
      Pump(stderrPipe, errOutput);
      errDone->set_value();
    });
    Pump(stdoutPipe, output);
    errCopied.wait();
    std::exception_ptr result;
    try {
      session->Wait();
    } catch (...) {
      result = std::current_exception();
    }
    session->Close();
    if (onExit) onExit(result);
  });
  return [session] { session->Close(); };
}

std::unique_ptr<FileClient> CreateSSHCmdFileImpl(const std::string& charset, std::shared_ptr<sshclient::Client> client) {
  if (!client) throw Error("ssh client cannot be nil");
  return std::make_unique<CmdFileClient>(std::make_shared<SSHCmdExecutor>(std::move(client)), charset);
}

}  // namespace tolvan::remotecontrol::common_file_browser
