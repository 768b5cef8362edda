// The session-map keys that the plugin's packages share. Each WebSocket
// connection has its own map (rpc::Conn::Session); these names are read by
// more than the package that sets them.
#pragma once

namespace tolvan::remotecontrol::common {

// The HTTP upgrade request (HttpReqPtr), for building plugin URLs later.
inline constexpr const char* kHttpReq = "httpReq";
// The page's PageData (PageDataPtr).
inline constexpr const char* kPageData = "pageData";
// Text: the registry key under which the session map is stored.
inline constexpr const char* kGlobalDataId = "globalDataId";
// The SSH settings of the connection.
inline constexpr const char* kSshConfig = "sshConfig";
// The connection's SSH client.
inline constexpr const char* kSshClient = "sshClient";
// Text: the registry key of the SSH client.
inline constexpr const char* kSshConnKey = "sshConnKey";
// Text: the remote charset name ("UTF-8" when the settings give none).
inline constexpr const char* kCharset = "charset";
// Integers: terminal columns and rows.
inline constexpr const char* kWidth = "width";
inline constexpr const char* kHeight = "height";

}  // namespace tolvan::remotecontrol::common
