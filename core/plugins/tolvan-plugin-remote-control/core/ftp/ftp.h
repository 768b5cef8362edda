// The file manager page's socket "/ftp": one session per page view over a
// local and a remote pane. The init makes or borrows the remote file client
// (asking the page about unknown host keys), answers with the roots of both
// panes, and registers the requests and channel kinds; the close releases
// what the session made itself.
#pragma once

#include <memory>
#include <string>

#include "core/common/http/http.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::remotecontrol::ftp {

// "/ftp".
void WsHandle(http::ResponseWriter& w, http::Request& r);
// The hand-over routes: "/ftp/file" (GET, POST with "Range" resume, HEAD),
// "/ftp/multi-file-download" (a zip) and "/ftp/direct-download-file" (a
// download run as a task of the page's queue).
void FileMixHandle(http::ResponseWriter& w, http::Request& r);
void MultiFileDownloadHandle(http::ResponseWriter& w, http::Request& r);
void DirectDownloadFileHandle(http::ResponseWriter& w, http::Request& r);

// The registry entries of a session, typed apart from a terminal's so that
// neither is ever taken for the other. Both hold the connection weakly and
// leave with its context.
struct SessionRef {  // under the session's "globalDataId"
  std::weak_ptr<rpc::Conn> conn;
};
struct ConnRef {  // under the "token" of the "init" reply
  std::weak_ptr<rpc::Conn> conn;
};
// The open file manager connection stored under the key, or null.
rpc::ConnPtr LookupFtpSession(const std::string& globalDataId);
rpc::ConnPtr LookupFtpConn(const std::string& token);

}  // namespace tolvan::remotecontrol::ftp
