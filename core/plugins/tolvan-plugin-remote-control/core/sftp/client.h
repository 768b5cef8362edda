// The SFTP client connection: made over an SSH session (the "sftp"
// subsystem or a server command, which may run the server through sudo),
// or over a pair of streams. Many tasks share one Client: requests carry
// ids, one receive task hands each reply to the request waiting for it, and
// a connection that ends fails every waiter with ConnectionLostError.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/runtime/chan.h"
#include "core/common/util/myioutil/io.h"
#include "core/common/util/sshclient/sshclient.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/fileinfo.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/packet.h"

namespace tolvan::remotecontrol::sftp {

class Client;
class File;

// What a waiting request gets: the reply's type and bytes (from its id on),
// or the error instead.
struct result {
  uint8_t typ = 0;
  std::string data;
  std::exception_ptr err;
};
// A reply slot: room for exactly one result.
using resChan = std::shared_ptr<Chan<result>>;
resChan newResChan();

// A client option, applied before the handshake.
using ClientOption = std::function<void(Client&)>;
ClientOption Charset(std::string name);
ClientOption UseConcurrentReads(bool value);
ClientOption UseConcurrentWrites(bool value);

// The transport and the table of waiting requests.
class clientConn {
 public:
  virtual ~clientConn() = default;
  // Sends the request and waits for its reply: (type, data from the id on).
  // Throws the transport's error or ConnectionLostError.
  std::pair<uint8_t, std::string> sendPacket(resChan ch, const idmarshaler& p);
  // Sends without waiting; the result arrives in ch.
  void dispatchRequest(const resChan& ch, const idmarshaler& p);

 protected:
  void startRecv();
  void recv();
  void broadcastErr(std::exception_ptr err);
  // Closes the output stream under the write lock.
  void closeOutput(std::exception_ptr* err);
  resChan getChannel(uint32_t id);
  bool putChannel(const resChan& ch, uint32_t id);

  std::shared_ptr<myioutil::Reader> r_;
  std::shared_ptr<myioutil::WriteCloser> w_;
  std::mutex writeMu_;
  std::thread recvTask_;  // the wait counter: joinable while the receive task runs

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, resChan> inflight_;
  bool closed_ = false;
  std::exception_ptr err_;
};

class Client : public clientConn {
 public:
  ~Client() override;

  // The "sftp" subsystem on a new session of the SSH connection.
  static std::unique_ptr<Client> NewClient(sshclient::Client& conn, const std::vector<ClientOption>& opts = {});
  // A server command instead of the subsystem; with a password and "sudo "
  // in the command, sudo's prompt on standard error is answered before the
  // handshake, within one second of the start.
  static std::unique_ptr<Client> NewClientCustomCmd(const std::string& password, sshclient::Client& conn,
                                                    const std::string& cmd, const std::vector<ClientOption>& opts = {});
  static std::unique_ptr<Client> NewClientPipe(std::shared_ptr<myioutil::Reader> rd,
                                               std::shared_ptr<myioutil::WriteCloser> wr,
                                               const std::vector<ClientOption>& opts = {});

  // Closes the output stream and waits for the receive task; throws the close error.
  void Close();
  // Until the connection ended; throws what ended it.
  void Wait();
  uint32_t nextID() { return ++nextid; }

  const std::map<std::string, std::string>& Extensions() const { return ext; }

  // Path operations. Paths go to the server in its charset and names come
  // back in UTF-8; handles travel as the server gave them. Failures throw:
  // EofError, NotExistError, PermissionError, StatusError, the connection's
  // errors, or the texts of the packet layer.
  fileInfo Stat(const std::string& p);
  fileInfo Lstat(const std::string& p);
  // The entries of a folder in the server's order. A name that is empty,
  // "." or "..", or holds a "/" or a NUL names no child and is left out
  // (and added to *refused, when given: "." and ".." are not). A listing
  // that runs past kMaxDirEntries entries or kMaxDirBytes bytes of answers
  // fails with no entries. An error after some entries: thrown, or stored in
  // *err with the entries read so far returned.
  static constexpr size_t kMaxDirEntries = 100000;
  static constexpr size_t kMaxDirBytes = 16 << 20;
  std::vector<fileInfo> ReadDir(const std::string& p, std::exception_ptr* err = nullptr,
                                std::vector<std::string>* refused = nullptr);
  void Chtimes(const std::string& p, std::chrono::system_clock::time_point atime,
               std::chrono::system_clock::time_point mtime);
  void Chmod(const std::string& p, FileMode mode);
  std::unique_ptr<File> Create(const std::string& p);
  // flags: the open flags (O_RDONLY, O_WRONLY, O_RDWR, O_APPEND, O_CREAT, O_TRUNC, O_EXCL).
  std::unique_ptr<File> OpenFile(const std::string& p, int flags);
  std::unique_ptr<File> Open(const std::string& p);
  // A file, or a folder when the server refuses REMOVE for it.
  void Remove(const std::string& p);
  void RemoveDirectory(const std::string& p);
  void Rename(const std::string& oldname, const std::string& newname);
  std::string RealPath(const std::string& p);
  void Mkdir(const std::string& p);
  void MkdirAll(const std::string& p);
  // The paths matching a shell pattern, folder by folder in listing order;
  // a pattern without wildcards gives itself when it exists. Folders that
  // cannot be read are skipped; only a malformed pattern throws
  // BadPatternError, and more than kMaxDirEntries matches an Error.
  std::vector<std::string> Glob(const std::string& pattern);

  void close(const std::string& handle);
  FileStat fstat(const std::string& handle);
  void setstat(const std::string& p, uint32_t flags, const std::string& attrs);
  // Exchanges a request that expects only a status; throws its error.
  void statusRequest(const idmarshaler& p);
  std::string toServer(const std::string& p) const;
  std::string fromServer(const std::string& name) const;

  std::string charset;
  std::map<std::string, std::string> ext;
  int maxPacket = 32768;
  int maxConcurrentRequests = 64;
  std::atomic<uint32_t> nextid{0};
  bool useConcurrentWrites = false;
  bool disableConcurrentReads = false;

 private:
  Client() = default;
  void recvVersion();
  fileInfo stat(uint8_t type, const std::string& p);
  std::string openHandle(const idmarshaler& req);
  // NewClientPipe on a session's streams; the session is closed when that fails.
  static std::unique_ptr<Client> OverSession(std::unique_ptr<sshclient::Session> session,
                                             std::shared_ptr<myioutil::Reader> rd,
                                             std::shared_ptr<myioutil::WriteCloser> wr,
                                             const std::vector<ClientOption>& opts);

  std::unique_ptr<sshclient::Session> session_;  // kept open while the client lives
};

}  // namespace tolvan::remotecontrol::sftp
