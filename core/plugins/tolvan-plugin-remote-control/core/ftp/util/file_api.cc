#include "core/plugins/tolvan-plugin-remote-control/core/ftp/util/file_api.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/cmd_file_client.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/docker_cmd_executor.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/local_file_client.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/sftp_file_client.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/ssh_cmd_executor.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/client.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ftputil {

using common_file_browser::CmdFileClient;
using common_file_browser::DockerCmdExecutor;
using common_file_browser::LocalFileClient;
using common_file_browser::SftpFileClient;

namespace {

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

std::string CharsetOrUtf8(const std::string& charset) {
  std::string c = Trim(charset);
  return c.empty() ? "UTF-8" : c;
}

template <typename T>
std::optional<T> Get(SessionMap& s, const std::string& key) {
  auto v = s.Load(key);
  if (!v) return std::nullopt;
  if (auto* p = std::any_cast<T>(&*v)) return *p;
  return std::nullopt;
}

// One lock per owner session for the shared client's lookup-or-creation:
// striped, so no table grows with the sessions.
std::mutex& OwnerLock(const SessionMap* owner) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<const void*>()(owner) % locks.size()];
}

}  // namespace

FtpConfig ParseFtpConfig(const nlohmann::json& j) {
  using jsonrecord::Field;
  FtpConfig c;
  c.Id = Field<std::string>(j, "id");
  c.Type = Field<int>(j, "type");
  c.Host = Field<std::string>(j, "host");
  c.Port = Field<uint16_t>(j, "port");
  c.User = Field<std::string>(j, "user");
  c.Charset = Field<std::string>(j, "charset");
  c.DockerConnId = Field<std::string>(j, "dockerConnId");
  c.DockerContainerId = Field<std::string>(j, "dockerContainerId");
  c.SshConnId = Field<std::string>(j, "sshConnId");
  c.CustomCmd = Field<std::string>(j, "customCmd");
  const nlohmann::json* auths = jsonrecord::FindKey(j, "auths");
  if (auths && !auths->is_null() && !auths->is_array())
    throw Error("json: cannot unmarshal " + std::string(auths->type_name()) + " into field auths of type []FtpAuth");
  if (auths && auths->is_array())
    for (const auto& a : *auths) {
    FtpAuth auth;
    auth.Type = Field<int>(a, "type");
    auth.Password = Field<std::string>(a, "password");
    auth.PrivateKey = Field<std::string>(a, "privateKey");
    c.Auths.push_back(std::move(auth));
    }
  return c;
}

nlohmann::json RootDirsJson(const std::vector<RootDir>* roots) {
  if (!roots) return nullptr;
  auto out = nlohmann::json::array();
  for (const auto& r : *roots) out.push_back({{"name", r.Name}, {"path", r.Path}, {"type", r.Type}});
  return out;
}

FileClientPtr GetCommonFileApi(SessionMap& session, bool remote) {
  auto c = Get<FileClientPtr>(session, remote ? kFileClient : kLocalFileClient);
  if (!c || !*c) throw Error("file client is unavailable");
  return *c;
}

FileClientPtr EnsureLocalFileClient(SessionMap& session) {
  auto [v, loaded] = session.LoadOrStore(kLocalFileClient, FileClientPtr(std::make_shared<LocalFileClient>()));
  if (auto* p = std::any_cast<FileClientPtr>(&v)) return *p;
  throw Error("file client is unavailable");
}

bool IsBorrowedFileClient(SessionMap& session) { return Get<bool>(session, kFileClientBorrowed).value_or(false); }

void CloseCommonFileApi(SessionMap& session) {
  std::exception_ptr first;
  for (const char* key : {kLocalFileClient, kFileClient, kSharedFileClient}) {
    auto v = session.LoadAndDelete(key);
    if (!v) continue;
    if (auto* c = std::any_cast<FileClientPtr>(&*v); c && *c) {
      try {
        (*c)->Close();
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
  }
  for (const char* key : {kSharedSftpClient, kSharedFileClientType, kSharedFileClientCharset,
                          kSharedFileClientCustomCmd, kFileClientBorrowed})
    session.LoadAndDelete(key);
  if (first) std::rethrow_exception(first);
}

SshClientPtr createSSHClient(const sshutil::HostKeyCallback& hostKeyCheck, const FtpConfig& conf) {
  ssh::CreateSshClientOptions opt;
  for (const auto& a : conf.Auths) {
    if (a.Type == 0) {
      ssh::sshAuth auth;
      auth.Type = 0;
      auth.Password = a.Password;
      opt.Auths.push_back(std::move(auth));
    } else if (a.Type == 1) {
      // A key that does not parse fails the whole dial, before any login is tried.
      sshutil::GetSigner(a.PrivateKey, a.Password);
      ssh::sshAuth auth;
      auth.Type = 1;
      auth.PrivateKey = a.PrivateKey;
      auth.PrivateKeyPassword = a.Password;
      opt.Auths.push_back(std::move(auth));
    }
  }
  // Without a check of the caller only keys already known pass.
  opt.HostKeyCallback = hostKeyCheck;
  return ssh::CreateSshClient({}, conf.Host, conf.Port, conf.User, 10, false, opt);
}

std::unique_ptr<sftp::Client> CreateSftpClient(const SshClientPtr& ssh, const std::string& charset,
                                               const std::string& customCmd, const std::string& password) {
  if (!ssh) throw Error("ssh client is unavailable");
  std::vector<sftp::ClientOption> opts = {sftp::Charset(CharsetOrUtf8(charset)), sftp::UseConcurrentWrites(true),
                                          sftp::UseConcurrentReads(true)};
  std::string cmd = Trim(customCmd);
  if (!cmd.empty()) return sftp::Client::NewClientCustomCmd(password, *ssh, cmd, opts);
  return sftp::Client::NewClient(*ssh, opts);
}

MadeClient createFileClientFromSSHClient(const SshClientPtr& ssh, const std::string& charset,
                                         const std::string& customCmd, const std::string& password) {
  std::exception_ptr sftpErr;
  try {
    auto sftpClient = CreateSftpClient(ssh, charset, customCmd, password);
    auto fc = std::make_shared<SftpFileClient>(std::move(sftpClient));
    // The SFTP client lives as long as its file client.
    SftpClientPtr raw(fc, &fc->Raw());
    return {fc, kKindSftp, raw};
  } catch (const std::exception& e) {
    sftpErr = std::current_exception();
    log::Warn("sftp cannot start, shell commands serve the files: {}", e.what());
  }
  try {
    return {FileClientPtr(common_file_browser::CreateSSHCmdFileImpl(CharsetOrUtf8(charset), ssh)), kKindShell,
            nullptr};
  } catch (const std::exception&) {
    std::rethrow_exception(sftpErr);  // the SFTP failure says more than "no client"
  }
}

OwnedClient CreateOwnedFileClient(const sshutil::HostKeyCallback& hostKeyCheck, const FtpConfig& conf) {
  switch (conf.Type) {
    case 0: {
      auto ssh = createSSHClient(hostKeyCheck, conf);
      std::string password;
      for (const auto& a : conf.Auths)
        if (a.Type == 0) {
          password = a.Password;
          break;
        }
      try {
        auto made = createFileClientFromSSHClient(ssh, conf.Charset, conf.CustomCmd, password);
        return {made.client, made.kind, made.sftp, ssh};
      } catch (...) {
        ssh->Close();
        throw;
      }
    }
    case 1:
      throw Error("todo");
    case 3:
      return {std::make_shared<CmdFileClient>(std::make_shared<DockerCmdExecutor>(conf.DockerConnId,
                                                                                   conf.DockerContainerId)),
              kKindContainer, nullptr, nullptr};
    default:
      throw Error("config type error");
  }
}

void ensureSharedFileConfigCompatible(SessionMap& owner, const std::string& charset, const std::string& customCmd) {
  if (auto c = Get<std::string>(owner, kSharedFileClientCharset); c && *c != CharsetOrUtf8(charset))
    throw Error("shared sftp charset conflict");
  if (auto c = Get<std::string>(owner, kSharedFileClientCustomCmd); c && *c != Trim(customCmd))
    throw Error("shared sftp custom command conflict");
}

SharedClient GetOrCreateSharedSSHFileClient(SessionMap* owner, const SshClientPtr& ssh, const std::string& charset,
                                            const std::string& customCmd, const std::string& password) {
  if (!owner) throw Error("owner session is required");
  if (!ssh) throw Error("ssh client is unavailable");
  const std::string cs = CharsetOrUtf8(charset);
  const std::string cmd = Trim(customCmd);
  std::lock_guard<std::mutex> lock(OwnerLock(owner));
  if (auto v = owner->Load(kSharedFileClient)) {
    auto* c = std::any_cast<FileClientPtr>(&*v);
    if (!c || !*c) throw Error("shared file client is unavailable");
    ensureSharedFileConfigCompatible(*owner, cs, cmd);
    return {*c, Get<SftpClientPtr>(*owner, kSharedSftpClient).value_or(nullptr),
            Get<int>(*owner, kSharedFileClientType).value_or(kKindShell)};
  }
  auto made = createFileClientFromSSHClient(ssh, cs, cmd, password);
  owner->Store(kSharedFileClient, made.client);
  owner->Store(kSharedFileClientType, made.kind);
  owner->Store(kSharedFileClientCharset, cs);
  owner->Store(kSharedFileClientCustomCmd, cmd);
  if (made.sftp) owner->Store(kSharedSftpClient, made.sftp);
  return {made.client, made.sftp, made.kind};
}

std::vector<RootDir> GetRoots(const std::string& home, const std::string& separator,
                              const std::vector<std::string>& dirNames) {
  std::vector<RootDir> out;
  if (home == separator) return out;
  auto slash = home.rfind(separator);
  out.push_back({slash == std::string::npos ? home : home.substr(slash + separator.size()), home, 2});
  for (const auto& name : dirNames) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const std::string path = home + separator + name;
    if (lower == "document" || lower == "documents" || name == "文档" || name == "文稿")
      out.push_back({"Documents", path, 4});
    else if (lower == "download" || lower == "downloads" || name == "下载")
      out.push_back({"Downloads", path, 5});
    else if (lower == "desktop" || name == "桌面")
      out.push_back({"Desktop", path, 3});
  }
  return out;
}

std::vector<RootDir> GetLocalRoots(std::string* listErr) {
  std::vector<RootDir> out = {{"/", "/", 1}};
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    if (listErr) *listErr = "$HOME is not defined";
    return out;
  }
  std::vector<std::string> dirs;
  try {
    for (const auto& e : common_file_browser::ListLocalDir(home)) {
      struct stat st;
      // A link to a folder counts as one, as the listing shows it.
      if (S_ISDIR(e.st.st_mode) ||
          (S_ISLNK(e.st.st_mode) && ::stat((std::string(home) + "/" + e.name).c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode)))
        dirs.push_back(e.name);
    }
  } catch (const std::exception& e) {
    if (listErr) *listErr = e.what();
    return out;
  }
  auto roots = GetRoots(home, "/", dirs);
  out.insert(out.end(), roots.begin(), roots.end());
  return out;
}

std::vector<RootDir> GetRemoteRoots(FileClient& client) {
  const std::string wd = client.Getwd();
  std::vector<std::string> dirs;
  for (const auto& f : client.ReadDir(wd))
    if (f.IsDir) dirs.push_back(f.Name);
  std::vector<FileInfo> homes;
  bool haveHome = true;
  try {
    homes = client.ReadDir("/home");
  } catch (const std::exception&) {
    haveHome = false;  // a host without a readable /home just has no such shortcuts
  }
  std::vector<RootDir> out = {{"/", "/", 1}};
  auto roots = GetRoots(wd, "/", dirs);
  out.insert(out.end(), roots.begin(), roots.end());
  if (haveHome) {
    out.push_back({"home", "/home", 1});
    const std::string own = fileutil::GetPathName(wd);
    for (const auto& h : homes)
      if (h.IsDir && h.User == h.Name && h.Name != own) out.push_back({h.Name, "/home/" + h.Name, 2});
  }
  return out;
}

}  // namespace tolvan::remotecontrol::ftputil
