// Where file clients are made, kept in a session map and released: a file
// manager page's own client (SFTP, shell commands when the host has no
// SFTP, or a container), the shared client an SSH terminal lends to pages
// and to the assistant's runtime, and the shortcut roots of both panes.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/common/runtime/syncmap.h"
#include "core/common/util/sshutil/sshutil.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/file_client.h"

namespace tolvan::sshclient {
class Client;
}
namespace tolvan::remotecontrol::sftp {
class Client;
}

namespace tolvan::remotecontrol::ftputil {

using common_file_browser::FileClient;
using common_file_browser::FileInfo;
using SessionMap = SyncMap<std::string, std::any>;
using FileClientPtr = std::shared_ptr<FileClient>;
using SftpClientPtr = std::shared_ptr<sftp::Client>;
using SshClientPtr = std::shared_ptr<sshclient::Client>;

// Client kinds.
inline constexpr int kKindSftp = 0;
inline constexpr int kKindShell = 2;
inline constexpr int kKindContainer = 3;

// Session keys.
inline constexpr const char* kLocalFileClient = "localFileClient";
inline constexpr const char* kFileClient = "fileClient";
inline constexpr const char* kFileClientBorrowed = "fileClientBorrowed";
inline constexpr const char* kSharedFileClient = "sharedFileClient";
inline constexpr const char* kSharedSftpClient = "sharedSftpClient";
inline constexpr const char* kSharedFileClientType = "sharedFileClientType";
inline constexpr const char* kSharedFileClientCharset = "sharedFileClientCharset";
inline constexpr const char* kSharedFileClientCustomCmd = "sharedFileClientCustomCmd";

struct FtpAuth {
  int Type = 0;  // 0 password, 1 private key; others are skipped
  std::string Password;  // the password, or the key's passphrase
  std::string PrivateKey;
};

struct FtpConfig {
  std::string Id;
  int Type = 0;  // 0 SSH, 1 FTP (refused), 3 a container
  std::string Host;
  uint16_t Port = 0;
  std::string User;
  std::string Charset;
  std::string DockerConnId;
  std::string DockerContainerId;
  std::string SshConnId;
  std::string CustomCmd;
  std::vector<FtpAuth> Auths;
};
// A missing or null key reads as its zero value; a key of another type throws.
FtpConfig ParseFtpConfig(const nlohmann::json& j);

struct RootDir {
  std::string Name;
  std::string Path;
  int Type = 0;  // 1 root, 2 a home, 3 Desktop, 4 Documents, 5 Downloads
};
nlohmann::json RootDirsJson(const std::vector<RootDir>* roots);  // null for none

// The client under "fileClient" (remote) or "localFileClient"; throws
// "file client is unavailable".
FileClientPtr GetCommonFileApi(SessionMap& session, bool remote);
FileClientPtr EnsureLocalFileClient(SessionMap& session);
bool IsBorrowedFileClient(SessionMap& session);
// Closes the clients a session holds and removes every key of this file;
// the first close error is rethrown after all keys are gone. Never on a
// session whose client is borrowed.
void CloseCommonFileApi(SessionMap& session);

struct OwnedClient {
  FileClientPtr client;
  int kind = 0;
  SftpClientPtr sftp;  // only for kind 0
  SshClientPtr ssh;    // the caller owns and closes it
};
// Type 0 dials the host: the caller's host-key check, or, without one, keys
// already in known_hosts_v2 only. Throws "todo" for type 1 and "config type
// error" for other types.
OwnedClient CreateOwnedFileClient(const sshutil::HostKeyCallback& hostKeyCheck, const FtpConfig& conf);

// The SFTP session on the connection, or through a custom server command
// (a sudo prompt answered with the password).
std::unique_ptr<sftp::Client> CreateSftpClient(const SshClientPtr& ssh, const std::string& charset,
                                               const std::string& customCmd, const std::string& password);

struct SharedClient {
  FileClientPtr client;
  SftpClientPtr sftp;
  int kind = 0;
};
// The terminal's shared client, made on first use; callers arriving at
// once get the one client.
SharedClient GetOrCreateSharedSSHFileClient(SessionMap* owner, const SshClientPtr& ssh, const std::string& charset,
                                            const std::string& customCmd, const std::string& password);

std::vector<RootDir> GetRoots(const std::string& home, const std::string& separator,
                              const std::vector<std::string>& dirNames);
// The local roots; *listErr gets the error when the home cannot be listed
// (the list then holds "/" alone).
std::vector<RootDir> GetLocalRoots(std::string* listErr = nullptr);
std::vector<RootDir> GetRemoteRoots(FileClient& client);

// Internal steps, for the tests.
SshClientPtr createSSHClient(const sshutil::HostKeyCallback& hostKeyCheck, const FtpConfig& conf);
struct MadeClient {
  FileClientPtr client;
  int kind = 0;
  SftpClientPtr sftp;
};
MadeClient createFileClientFromSSHClient(const SshClientPtr& ssh, const std::string& charset,
                                         const std::string& customCmd, const std::string& password);
void ensureSharedFileConfigCompatible(SessionMap& owner, const std::string& charset, const std::string& customCmd);

}  // namespace tolvan::remotecontrol::ftputil
