// trzsz in the terminal: the filter's options as the SSH shell sets them.
#include "core/common/runtime/log.h"
#include "core/common/util/clipboardutil/clipboardutil.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/desktop.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/keys.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ssh {

namespace {

// An exception from the dialog becomes an empty list, so the two choosing callbacks below treat a
// failed dialog as nothing chosen and the exception goes no further.
std::vector<std::string> Choose(const std::string& type, const std::string& title) {
  common::OpenFileDialogReq req;
  req.type = type;
  req.title = title;
  try {
    return common::RunFileDialog(req);
  } catch (const std::exception& e) {
    log::Info("trzsz: no file chosen: {}", e.what());
    return {};
  }
}

}  // namespace

std::shared_ptr<trzsz::TrzszFilter> createTrzsz(const rpc::ConnPtr& conn, const ClientPtr& client,
                                                const std::shared_ptr<myioutil::Writer>& toShell,
                                                const std::shared_ptr<myioutil::Writer>& toPage) {
  trzsz::TrzszOptions o;
  // 80 columns stand in when the session holds no width yet.
  o.TerminalColumns = common::SessionGet<int>(conn, common::kWidth).value_or(80);
  o.EnableOSC52 = true;
  o.DetectDragFile = false;
  o.DetectTraceLog = false;
  o.EnableZmodem = false;
  o.ChooseUpload = [](bool directories) {
    return Choose(directories ? "multiple-dir" : "multiple", "Choose what to upload");
  };
  o.ChooseSaveFolder = [] {
    auto p = Choose("dir", "Choose a folder to save into");
    // The empty check comes first because p[0] on an empty vector is undefined behaviour.
    return p.empty() ? std::string() : p[0];
  };
  o.SetClipboard = [](const std::string& text) {
    try {
      clipboardutil::clipboard().SetText(text);
    } catch (const std::exception& e) {
      log::Warn("trzsz: clipboard not set: {}", e.what());
    }
  };
  // The callback below holds a weak pointer, so the filter's options do not keep the SSH client
  // alive after its owners let go of it.
  std::weak_ptr<sshclient::Client> weakClient = client;
  Context ctx = conn->Ctx();
  o.TunnelConnector = [weakClient, ctx](int port) -> std::shared_ptr<net::Conn> {
    auto c = weakClient.lock();
    // The range is checked before the cast to uint16_t, which would wrap: 65537 would become port
    // 1. A client that is gone gives the same null result as a bad port or a failed dial.
    if (!c || port <= 0 || port > 65535) return nullptr;
    try {
      return c->DialTCP("127.0.0.1", uint16_t(port), ctx);
    } catch (const std::exception& e) {
      log::Info("trzsz: no tunnel to port {}: {}", port, e.what());
      return nullptr;
    }
  };
  return std::make_shared<trzsz::TrzszFilter>(toPage, toShell, std::move(o));
}

}  // namespace tolvan::remotecontrol::ssh
