// One file to or from an SSH server with the SCP protocol, over one exec
// session of a connection that is already open (the terminal's or the file
// manager's). The remote `scp` runs in sink mode (-t) for an upload and in
// source mode (-f) for a download; this side speaks the file line, the data
// and the one-byte acknowledgements on the session's standard streams, and
// converts names and paths between UTF-8 and the server's charset.
//
// A Client carries one transfer: its session runs one remote command.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/runtime/context.h"
#include "core/common/util/myioutil/io.h"
#include "core/common/util/sshclient/sshclient.h"

namespace tolvan::remotecontrol::ssh::scp {

using ClientPtr = std::shared_ptr<sshclient::Client>;

// A download's announced file.
struct FileInfos {
  std::string Message;  // the line after its type byte, line feed included
  std::string Filename;
  std::string Permissions;
  int64_t Size = 0;
};

// One answer of the remote side: 0 OK, 1 warning, 2 error; any other type
// (such as "C" of a file line) comes with a line too.
struct Response {
  uint8_t Type = 0;
  std::string Message;
};

// Wraps the data stream (to count progress, say): (reader, size) to reader.
using PassThru =
    std::function<std::shared_ptr<myioutil::Reader>(std::shared_ptr<myioutil::Reader> r, int64_t size)>;

class ScpReadCloser;

class Client : public std::enable_shared_from_this<Client> {
 public:
  std::string Charset;
  std::shared_ptr<sshclient::Session> Session;
  ClientPtr Conn;  // closed by Close when set
  Duration Timeout{};  // limit of a whole upload or DownloadPassThru; 0: none
  // Limit of the final acknowledgement and the remote command's end once a
  // download's bytes are all read (ScpReadCloser::Close).
  Duration EndTimeout = std::chrono::seconds(5);
  std::string RemoteBinary = "scp";

  // Sends size bytes of r as remotePath; a last element that is empty or
  // holds a line feed cannot be a file line and fails before anything runs.
  // Exactly size bytes go out: a reader
  // that ends early fails with "upload body ended after %d of %d bytes", one
  // that holds more with "upload body holds more than %d bytes", both before
  // the end-of-data byte, and the session is closed so the remote program
  // ends. The context's end (or Timeout) throws "upload timeout or
  // cancelled: <its error>"; the caller then closes the client.
  void Upload(const Context& ctx, std::shared_ptr<myioutil::Reader> r, const std::string& remotePath,
              const std::string& permissions, int64_t size, const PassThru& passThru = {});
  // Starts the download and returns its stream, which never gives more than
  // the announced size. A remote error line is thrown as its text.
  std::shared_ptr<ScpReadCloser> DownloadReader(const std::string& remotePath, FileInfos* infos = nullptr);
  // Copies the file into w; the context's end throws its own error.
  void DownloadPassThru(const Context& ctx, myioutil::Writer& w, const std::string& remotePath,
                        const PassThru& passThru = {});
  // Closes the session, and Conn when set.
  void Close();

  // "scp -t '<path>'" with the path in the server's charset, one shell word.
  std::string Command(const std::string& option, const std::string& remotePath) const;
};

// A new session on conn; the caller's connection stays open on Close.
std::shared_ptr<Client> NewClientBySSH(const ClientPtr& conn, const std::string& charset);

// The stream of DownloadReader.
class ScpReadCloser : public myioutil::Reader {
 public:
  ScpReadCloser(std::shared_ptr<Client> client, std::shared_ptr<myioutil::WriteCloser> in,
                std::shared_ptr<myioutil::Reader> out, int64_t expectedSize);
  // At most the announced size; the end-of-data byte never reaches the caller.
  size_t Read(void* p, size_t n) override;
  // The final acknowledgement and the remote command's end (at most the
  // client's EndTimeout), then the client is closed. A second call throws
  // the recorded error or "scp is closed".
  void Close();
  // Records the failure and marks the stream closed.
  void Error(std::exception_ptr err);
  // Until Close or Error; throws the recorded error.
  void Wait();

 private:
  friend void CopyDownload(myioutil::Writer& w, ScpReadCloser& stream, int64_t size, Duration idle,
                           const std::function<bool()>& gone);
  void Done();
  std::shared_ptr<Client> client_;
  std::shared_ptr<myioutil::WriteCloser> in_;
  std::shared_ptr<myioutil::Reader> out_;
  std::exception_ptr err_;
  std::mutex mu_;
  std::condition_variable cv_;
  int wait_ = 1;
  bool closed_ = false;
  bool ended_ = false;  // the announced size has been delivered
  int64_t expectedSize_ = 0;
  int64_t currentSize_ = 0;
};

// Copies a download's size bytes into w. The host's silence for idle fails
// with "scp: no data from the host for N s"; while it is silent `gone` is
// asked a few times a second, and true fails with "scp: the receiver is
// gone". The caller closes the client on a failure.
void CopyDownload(myioutil::Writer& w, ScpReadCloser& stream, int64_t size, Duration idle,
                  const std::function<bool()>& gone);
// Why remotePath cannot be uploaded to as one file line names it, or "".
std::string UploadNameError(const std::string& remotePath);
// One answer; the line of a non-zero type through at most 64 KiB.
Response ParseResponse(myioutil::Reader& r, const std::string& charset);
// Throws the message of a warning or an error.
void checkResponse(myioutil::Reader& r, const std::string& charset);
// A "C" file line: "unable to parse message as file infos", the size's
// parse error, or refusals of another type and of a negative size.
FileInfos ParseFileInfos(const Response& resp);
// One zero byte.
void Ack(myioutil::Writer& w);

}  // namespace tolvan::remotecontrol::ssh::scp
