/*
 * Adapts an SFTP client to the file browser's interface, mostly by handing each call on and
 * converting the statuses that come back. Opened remote files are wrapped in SftpFile, which turns
 * the returned count-and-error pairs into plain counts and exceptions. Statuses go through
 * convertFileInfo, which makes an extra request for a link when it is told the link's folder.
 * Files keep a plain pointer to the client that opened them, so the client must outlive them.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/sftp_file_client.h"

#include "core/plugins/tolvan-plugin-remote-control/core/sftp/file.h"

namespace tolvan::remotecontrol::common_file_browser {

namespace {

class SftpFile : public File {
 public:
  SftpFile(std::unique_ptr<sftp::File> file, SftpFileClient* client) : file_(std::move(file)), client_(client) {}

  size_t Read(void* p, size_t n) override {
    // An error held back by the previous read is thrown once, before anything more is read; the
    // exchange clears it.
    if (pending_) std::rethrow_exception(std::exchange(pending_, nullptr));
    auto [k, err] = file_->Read(p, n);
    // End of file is not an error to the caller: the count is returned as it is, and 0 marks the
    // end.
    if (err && !IsError<sftp::EofError>(err)) {
      // Bytes that came with a failure are delivered first; the failure next.
      if (k == 0) std::rethrow_exception(err);
      pending_ = err;
    }
    return k;
  }

  void Write(const void* p, size_t n) override {
    auto [k, err] = file_->Write(p, n);
    if (err) std::rethrow_exception(err);
    // A count below n without an error would otherwise pass for a complete write.
    if (k != n) throw Error("short write");
  }

  int64_t Seek(int64_t offset, int whence) override { return file_->Seek(offset, whence); }

  // The empty folder skips the link step, so no further request is sent.
  FileInfo Stat() override { return client_->convertFileInfo(file_->Stat(), ""); }

  void Close() override { file_->Close(); }

 private:
  std::unique_ptr<sftp::File> file_;
  SftpFileClient* client_;
  std::exception_ptr pending_;
};

}  // namespace

FileInfo SftpFileClient::convertFileInfo(const sftp::fileInfo& st, const std::string& dir) {
  FileInfo info;
  info.Name = st.Name();
  const auto mode = st.Mode();
  info.IsDir = (mode & sftp::ModeDir) != 0;
  info.IsLink = (mode & sftp::ModeSymlink) != 0;
  info.Size = st.Size();
  // The server's time is in whole seconds, so the milliseconds end in 000.
  info.UpdatedTime = int64_t(st.Sys().Mtime) * 1000;
  info.Perm = mode & sftp::ModePerm;
  // Mode text, user and group are copied from the status as received, with no lookup of local
  // accounts; they are empty when a reply lacks them, as for a plain Stat.
  info.Mode = st.Sys().RawMode;
  info.User = st.Sys().User;
  info.Group = st.Sys().Group;
  // Costs one round trip per link. Target is not filled in for links here.
  if (info.IsLink && !dir.empty()) {
    try {
      info.IsDir = client->Stat(JoinPath({dir, info.Name})).IsDir();
    } catch (const std::exception&) {
      info.IsDir = false;  // a dangling link is listed as a file
    }
  }
  return info;
}

void SftpFileClient::Chmod(const std::string& path, uint32_t mode) { client->Chmod(path, sftp::FileMode(mode)); }

void SftpFileClient::Chtimes(const std::string& path, std::chrono::system_clock::time_point atime,
                             std::chrono::system_clock::time_point mtime) {
  client->Chtimes(path, atime, mtime);
}

void SftpFileClient::Close() { client->Close(); }

std::unique_ptr<File> SftpFileClient::Create(const std::string& path) {
  return std::make_unique<SftpFile>(client->Create(path), this);
}

std::string SftpFileClient::ExecuteCommand(const std::string&) { throw Error(kSftpNoCommands); }

// The server resolves ".", which gives an absolute path.
std::string SftpFileClient::Getwd() { return client->RealPath("."); }

void SftpFileClient::Mkdir(const std::string& path) { client->Mkdir(path); }

void SftpFileClient::MkdirAll(const std::string& path) { client->MkdirAll(path); }

std::unique_ptr<File> SftpFileClient::OpenFile(const std::string& path, int flags) {
  return std::make_unique<SftpFile>(client->OpenFile(path, flags), this);
}

bool SftpFileClient::PathExists(const std::string& path) {
  try {
    client->Stat(path);
    return true;
  } catch (const std::exception&) {
    return false;  // any failure reads as absent, as for the local disk
  }
}

std::vector<FileInfo> SftpFileClient::ReadDir(const std::string& path) {
  // Collected only to be dropped; callers who want to know the refused names use
  // ReadDirWithRefused.
  std::vector<std::string> refused;
  return ReadDirWithRefused(path, refused);
}

std::vector<FileInfo> SftpFileClient::ReadDirWithRefused(const std::string& path, std::vector<std::string>& refused) {
  auto entries = client->ReadDir(path, nullptr, &refused);
  std::vector<FileInfo> out;
  out.reserve(entries.size());
  // The server's order is kept. The folder is passed on so that links to folders are shown as
  // folders.
  for (const auto& e : entries) out.push_back(convertFileInfo(e, path));
  return out;
}

void SftpFileClient::Remove(const std::string& path) { client->Remove(path); }

void SftpFileClient::Rename(const std::string& oldPath, const std::string& newPath) {
  client->Rename(oldPath, newPath);
}

// Stat follows links, so the result describes the target and needs no link step.
FileInfo SftpFileClient::Stat(const std::string& path) { return convertFileInfo(client->Stat(path), ""); }

FileInfo SftpFileClient::Lstat(const std::string& path) {
  std::string cleaned = JoinPath({path});
  auto slash = cleaned.rfind('/');
  // The folder the entry lies in, needed to look behind a link: "/a/b/" is cleaned to "/a/b" and
  // gives "/a", "/a" gives "/", and a bare name gives ".".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : cleaned.substr(0, slash));
  return convertFileInfo(client->Lstat(path), dir);
}

std::string SftpFileClient::RealPath(const std::string& path) { return client->RealPath(path); }

}  // namespace tolvan::remotecontrol::common_file_browser
