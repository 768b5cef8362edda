// What the session's parts share inside the package: its session keys, the
// replies every handler uses, and the request and channel tables.
#pragma once

#include <string>
#include <string_view>

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/util/file_api.h"

namespace tolvan::remotecontrol::ftp {

using ftputil::FileClientPtr;
using ftputil::FtpConfig;

// Session keys of a file manager session (besides the common ones and the
// file API's).
inline constexpr const char* kCharsetKey = "charsetKey";  // text: the host's file-name charset
inline constexpr const char* kConfig = "config";          // FtpConfig, Type = the client kind
inline constexpr const char* kIsSshTerm = "isSshTerm";    // bool: the client is a terminal's

// Replies to the request: "error" with the text, or its own method with the
// value. A reply that cannot be sent is logged.
void fail(const rpc::ConnPtr& conn, const packet::Packet& req, std::string_view err);
void success(const rpc::ConnPtr& conn, const packet::Packet& req, const packet::Value& v);

// The session's "config" (a zero record before the init stored it).
FtpConfig SessionConfig(const rpc::ConnPtr& conn);
// The remote client when remote, else the local one; "file client is unavailable".
FileClientPtr ChosenClient(const rpc::ConnPtr& conn, bool remote);

// Registers the requests and starts the channel dispatcher.
void registerHandle(const rpc::ConnPtr& conn);

void readDirHandler(const rpc::ConnPtr& conn, const packet::Packet& req);
void renameHandler(const rpc::ConnPtr& conn, const packet::Packet& req);
void mkdirHandler(const rpc::ConnPtr& conn, const packet::Packet& req);
void newFileHandler(const rpc::ConnPtr& conn, const packet::Packet& req);
void getFileHandler(const rpc::ConnPtr& conn, const packet::Packet& req);
void openFileHandler(const rpc::ConnPtr& conn, const packet::Packet& req);
void browserDownloadHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void browserUploadHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void editHandle(const rpc::ConnPtr& conn, const packet::Packet& req);

// The file:// address of a local path (made absolute against the working
// folder), each byte outside a path's safe set percent-encoded.
std::string FileUrl(const std::string& path);

}  // namespace tolvan::remotecontrol::ftp
