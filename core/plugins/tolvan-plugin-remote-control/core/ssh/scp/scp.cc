/*
 * Speaks both ends of an SCP transfer over one exec session. An upload sends the file line, the
 * data and a zero byte from a background task, reading one answer after the line and one after the
 * zero byte, while the caller waits on a channel that the context can interrupt. A download
 * acknowledges twice, once to get the file line and once to get the data, then either copies it
 * under a context or hands out a stream. That stream shares the client and its session, so it has
 * to be finished with Close, or with Error followed by closing the client.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/scp/scp.h"

#include <algorithm>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/task.h"
#include "core/common/util/charsetutil/charsetutil.h"
#include "core/common/util/myioutil/copy.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/shellquote.h"

namespace tolvan::remotecontrol::ssh::scp {

namespace {

// A response line is a file line or a message; no real one comes near this.
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kChunk = 256 * 1024;

// An empty charset counts as UTF-8, in this direction and in FromUtf8.
std::string ToUtf8(const std::string& s, const std::string& charset) {
  return charsetutil::ConvertCharset(s, charset.empty() ? std::string("UTF-8") : charset, "UTF-8");
}

std::string FromUtf8(const std::string& s, const std::string& charset) {
  return charsetutil::ConvertCharset(s, "UTF-8", charset.empty() ? std::string("UTF-8") : charset);
}

// A path ending in a slash gives an empty string; Upload refuses such a path through
// UploadNameError before it builds a file line from this.
std::string LastElement(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Read may return fewer bytes than asked, so this loops until n are in. A stream that ends first
// throws EofError, even when part of the bytes had arrived.
void ReadFull(myioutil::Reader& r, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    size_t got = r.Read(b, n);
    if (got == 0) throw myioutil::EofError();
    b += got;
    n -= got;
  }
}

// The context, bounded by the client's Timeout when it has one.
std::pair<Context, CancelFunc> Limit(const Context& ctx, Duration timeout) {
  // A zero or negative timeout means no limit of its own. Both branches return a cancel function,
  // so callers can release the context the same way.
  if (timeout > Duration::zero()) return WithTimeout(ctx, timeout);
  return WithCancel(ctx);
}

}  // namespace

Response ParseResponse(myioutil::Reader& r, const std::string& charset) {
  Response resp;
  ReadFull(r, &resp.Type, 1);
  // Type 0 is a lone byte with no line behind it; reading on would block or eat file data.
  if (resp.Type == 0) return resp;
  // Byte by byte: the remote side sends nothing past the line before it
  // gets an answer, and nothing read here may be taken from the data.
  std::string line;
  // The line feed is stored as well, so messages and file lines keep it at their end.
  for (char c = 0; c != '\n';) {
    ReadFull(r, &c, 1);
    line.push_back(c);
    // Checked after the byte is added: 65536 bytes pass, line feed included, and the 65537th
    // throws.
    if (line.size() > kMaxLine) throw Error("scp: response line too long");
  }
  // Converted as a whole, since one character of the server's charset may span several bytes.
  resp.Message = ToUtf8(line, charset);
  return resp;
}

// Types other than 1 and 2 do not throw, but a non-zero one still has its line read off the
// stream.
void checkResponse(myioutil::Reader& r, const std::string& charset) {
  Response resp = ParseResponse(r, charset);
  if (resp.Type == 1 || resp.Type == 2) throw Error(resp.Message);
}

// Cuts at the first two spaces only, so the name may hold more. For "0644 12 a  b c" the spaces
// are at 4 and 7, which gives permissions "0644", size 12 and name "a  b c".
FileInfos ParseFileInfos(const Response& resp) {
  std::string text;
  for (char c : resp.Message)
    if (c != '\n') text.push_back(c);
  // A folder ("D") or anything else has no bytes to give as one file.
  if (resp.Type != 'C') throw Error("scp: the host sent no file: " + std::string(1, char(resp.Type)) + text);
  size_t a = text.find(' ');
  // A missing first space carries over into b, so the one test below covers both.
  size_t b = a == std::string::npos ? a : text.find(' ', a + 1);
  if (b == std::string::npos) throw Error("unable to parse message as file infos");
  FileInfos fi;
  fi.Message = resp.Message;
  fi.Permissions = text.substr(0, a);
  fi.Size = strutil::ParseInt64("strconv.ParseInt", text.substr(a + 1, b - a - 1));
  // A negative size would make CopyDownload's loop end at once as if the copy were complete. The
  // "C" is put back because the message lacks its type byte.
  if (fi.Size < 0) throw Error("scp: negative file size in the host's file line: C" + text);
  fi.Filename = text.substr(b + 1);
  return fi;
}

// Only the last element is checked, because the file line carries nothing else of the path;
// "/a/b/" has an empty one and is refused.
std::string UploadNameError(const std::string& remotePath) {
  size_t slash = remotePath.rfind('/');
  std::string name = slash == std::string::npos ? remotePath : remotePath.substr(slash + 1);
  if (name.empty()) return "upload target has no file name: " + remotePath;
  // The file line ends at the first line feed: the host would take the rest as data.
  if (name.find('\n') != std::string::npos) return "upload target's file name holds a line feed";
  return "";
}

// The length is given because a zero byte would otherwise end the string literal.
void Ack(myioutil::Writer& w) { w.Write("\0", 1); }

// Conn stays unset, which is what keeps Close from ending the caller's connection.
std::shared_ptr<Client> NewClientBySSH(const ClientPtr& conn, const std::string& charset) {
  if (!conn) throw Error("ssh connection closed");
  auto c = std::make_shared<Client>();
  c->Charset = charset;
  c->Session = conn->NewSession();
  return c;
}

// Only the path is quoted; RemoteBinary and option go into the shell command as they are.
std::string Client::Command(const std::string& option, const std::string& remotePath) const {
  return RemoteBinary + " " + option + " " + common::shellQuoteIn(remotePath, Charset);
}

void Client::Close() {
  if (Session) Session->Close();
  if (Conn) Conn->Close();
}

void Client::Upload(const Context& ctx, std::shared_ptr<myioutil::Reader> r, const std::string& remotePath,
                    const std::string& permissions, int64_t size, const PassThru& passThru) {
  // Checked before the pipes are taken and the command starts, so a refused name leaves the host
  // untouched.
  if (std::string why = UploadNameError(remotePath); !why.empty()) throw Error(why);
  auto out = Session->StdoutPipe();
  auto in = Session->StdinPipe();
  if (passThru) r = passThru(r, size);
  auto [c, cancel] = Limit(ctx, Timeout);
  struct Done {
    CancelFunc f;
    ~Done() { f(); }
  } done{cancel};
  Session->Start(Command("-t", remotePath), c);

  // The sender owns what it uses: a context that ends first leaves it to
  // end on the closed session.
  struct Sender {
    Chan<std::exception_ptr> result{1};
  };
  auto sender = std::make_shared<Sender>();
  // For five bytes to "/d/f.txt" with mode 0644 this is "C0644 5 f.txt" and a line feed. The size
  // counts bytes, and the name is in the server's charset.
  std::string line = "C" + permissions + " " + std::to_string(size) + " " + FromUtf8(LastElement(remotePath), Charset) + "\n";
  // r->Read takes no context and may block, so the transfer runs apart and the caller waits on the
  // channel instead. The captures are copies, since this task can outlive the call.
  Go("scp-upload-sender", [sender, session = Session, in, out, r, line, size, charset = Charset] {
    std::exception_ptr err;
    try {
      in->Write(line);
      checkResponse(*out, charset);
      std::vector<char> buf(kChunk);
      int64_t sent = 0;
      while (sent < size) {
        // Never asks for more than is left: with 300000 bytes the first read asks for 262144 and,
        // if that is filled, the second for 37856.
        size_t n = r->Read(buf.data(), size_t(std::min<int64_t>(size - sent, int64_t(buf.size()))));
        if (n == 0)
          throw Error("upload body ended after " + std::to_string(sent) + " of " + std::to_string(size) + " bytes");
        in->Write(buf.data(), n);
        sent += int64_t(n);
      }
      // More than announced: the file on the host would be cut, so the
      // end-of-data byte is never sent.
      char extra;
      // With size 2000 and a body of 2001 bytes, the loop sends 2000 and this read gets the last
      // one, which fails the upload.
      if (r->Read(&extra, 1) > 0) throw Error("upload body holds more than " + std::to_string(size) + " bytes");
      in->Write("\0", 1);
      checkResponse(*out, charset);
    } catch (...) {
      err = std::current_exception();
      // The remote program would wait for the rest for ever.
      session->Close();
    }
    try {
      in->Close();
    } catch (const std::exception&) {
      // Closed with the session already.
    }
    // The channel holds one result and gets one, so this does not block when the caller has
    // already left on its context.
    sender->result.TrySend(err);
  });

  // Two levels: no value at all means the context ended first, while a value holding a null
  // exception means the sender succeeded.
  auto sendErr = sender->result.Recv(c);
  if (!sendErr) {
    Session->Close();
    throw Error("upload timeout or cancelled: " + c.Err());
  }
  if (*sendErr) {
    Session->Close();
    std::rethrow_exception(*sendErr);
  }
  auto session = Session;
  // Wait takes no context here, so the end of c closes the session to make it return. Declared
  // after done, this is destroyed before done cancels c.
  CancelScope stop(c, [session] { session->Close(); });
  try {
    Session->Wait();
  } catch (...) {
    // Once c has ended, the failure of Wait may just be the closed session, so the context's error
    // is reported instead.
    if (c.Done()) throw Error("upload timeout or cancelled: " + c.Err());
    throw;
  }
}

std::shared_ptr<ScpReadCloser> Client::DownloadReader(const std::string& remotePath, FileInfos* infos) {
  auto out = Session->StdoutPipe();
  auto in = Session->StdinPipe();
  try {
    Session->Start(Command("-f", remotePath));
    // A remote scp in source mode waits for a zero byte before it sends its file line; the second
    // Ack asks for the data.
    Ack(*in);
    Response resp = ParseResponse(*out, Charset);
    if (resp.Type == 1 || resp.Type == 2) throw Error(resp.Message);
    FileInfos fi = ParseFileInfos(resp);
    Ack(*in);
    if (infos) *infos = fi;
    // The stream shares ownership of the client, so the client must itself be held by a
    // shared_ptr.
    return std::make_shared<ScpReadCloser>(shared_from_this(), in, out, fi.Size);
  } catch (...) {
    // Only the input is closed here; the session stays for the caller, who closes the client after
    // a failure.
    try {
      in->Close();
    } catch (const std::exception&) {
      // The session ended already.
    }
    throw;
  }
}

void Client::DownloadPassThru(const Context& ctx, myioutil::Writer& w, const std::string& remotePath,
                              const PassThru& passThru) {
  auto out = Session->StdoutPipe();
  auto in = Session->StdinPipe();
  auto [c, cancel] = Limit(ctx, Timeout);
  struct Done {
    CancelFunc f;
    ~Done() { f(); }
  } done{cancel};
  auto session = Session;
  // Armed before Start, so the end of c also interrupts the handshake reads, which take no context
  // themselves.
  CancelScope stop(c, [session] { session->Close(); });
  try {
    Session->Start(Command("-f", remotePath), c);
    Ack(*in);
    Response resp = ParseResponse(*out, Charset);
    if (resp.Type == 1 || resp.Type == 2) throw Error(resp.Message);
    FileInfos fi = ParseFileInfos(resp);
    Ack(*in);
    std::shared_ptr<myioutil::Reader> src = out;
    if (passThru) src = passThru(out, fi.Size);
    // Stops at the announced size, so the end-of-data byte is still in out for checkResponse and
    // is not counted as file data.
    myioutil::CopyN(w, *src, fi.Size);
    checkResponse(*out, Charset);  // the end-of-data byte
    Ack(*in);
    in->Close();
    Session->Wait();
  } catch (...) {
    // A context that ended closes the session, and whatever error that caused is replaced by the
    // context's own.
    if (c.Done()) {
      if (c.Err() == kContextDeadlineExceeded) throw DeadlineExceededError();
      throw CanceledError();
    }
    throw;
  }
}

ScpReadCloser::ScpReadCloser(std::shared_ptr<Client> client, std::shared_ptr<myioutil::WriteCloser> in,
                             std::shared_ptr<myioutil::Reader> out, int64_t expectedSize)
    : client_(std::move(client)), in_(std::move(in)), out_(std::move(out)), expectedSize_(expectedSize) {}

// The lock covers err_ and ended_ but not the blocking read or currentSize_, so one thread at a
// time may read. Zero also comes back when the host ends early; a caller has to count bytes to
// tell the two apart.
size_t ScpReadCloser::Read(void* p, size_t n) {
  {
    std::lock_guard lock(mu_);
    if (err_) std::rethrow_exception(err_);
    if (ended_) return 0;
  }
  size_t got = out_->Read(p, n);
  if (got == 0) return 0;
  int64_t before = currentSize_;
  currentSize_ += int64_t(got);
  // The end-of-data byte can arrive with the data. With 5 announced and 6 read, before is 0 and 5
  // is returned; if all 5 were delivered earlier, the result is 0.
  if (currentSize_ > expectedSize_) {
    std::lock_guard lock(mu_);
    ended_ = true;
    return size_t(expectedSize_ - before);
  }
  return got;
}

// Reads under a short deadline that is renewed on each pass, so silence turns into regular
// timeouts at which the receiver and the idle time are checked.
void CopyDownload(myioutil::Writer& w, ScpReadCloser& stream, int64_t size, Duration idle,
                  const std::function<bool()>& gone) {
  constexpr Duration kSlice = std::chrono::milliseconds(250);
  auto& session = *stream.client_->Session;
  std::vector<char> buf(kChunk);
  int64_t copied = 0;
  TimePoint lastData = Clock::now();
  struct ClearDeadline {
    sshclient::Session& s;
    // Runs on every exit, because Close later waits on this same session and must not meet an old
    // deadline.
    ~ClearDeadline() { s.SetReadDeadline(std::nullopt); }
  } clear{session};
  while (copied < size) {
    session.SetReadDeadline(Clock::now() + kSlice);
    size_t n;
    try {
      n = stream.Read(buf.data(), size_t(std::min<int64_t>(size - copied, int64_t(buf.size()))));
    } catch (const net::TimeoutError&) {
      if (gone && gone()) throw Error("scp: the receiver is gone");
      if (Clock::now() - lastData >= idle)
        throw Error("scp: no data from the host for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle).count()) + " s");
      continue;
    }
    if (n == 0)
      throw Error("scp: the host ended after " + std::to_string(copied) + " of " + std::to_string(size) + " bytes");
    w.Write(buf.data(), n);
    copied += int64_t(n);
    // Taken after the write, so time spent on a slow receiver does not count as the host's
    // silence.
    lastData = Clock::now();
  }
}

// wait_ starts at 1 and stops at 0, which is the state Wait looks for.
void ScpReadCloser::Done() {
  std::lock_guard lock(mu_);
  if (wait_ > 0) wait_--;
  cv_.notify_all();
}

void ScpReadCloser::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      if (err_) std::rethrow_exception(err_);
      // Qualified because a plain Error in this class names the member function.
      throw tolvan::Error("scp is closed");
    }
    closed_ = true;
  }
  // Waiters are released before the remote command's end is awaited, so Wait can return while
  // Close is still working.
  Done();
  std::exception_ptr first;
  try {
    Ack(*in_);
    in_->Close();
  } catch (...) {
    // A failed acknowledgement does not stop the rest: the session is still awaited and the client
    // closed, and the first error is thrown at the end.
    first = std::current_exception();
  }
  try {
    // The bytes are all here: a host that does not end is not waited for.
    auto [c, cancel] = Limit(Context(), client_->EndTimeout);
    struct Done {
      CancelFunc f;
      ~Done() { f(); }
    } done{cancel};
    try {
      client_->Session->Wait(c);
    } catch (...) {
      if (c.Done()) throw tolvan::Error("scp: the host did not end the transfer within the time allowed");
      throw;
    }
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  client_->Close();
  if (first) std::rethrow_exception(first);
}

// Does not touch the session, so the caller still closes the client. A later call replaces the
// recorded error but does not release the waiters again.
void ScpReadCloser::Error(std::exception_ptr err) {
  bool wasClosed;
  {
    std::lock_guard lock(mu_);
    err_ = err;
    wasClosed = closed_;
    closed_ = true;
  }
  if (!wasClosed) Done();
}

void ScpReadCloser::Wait() {
  std::unique_lock lock(mu_);
  // The condition is checked before sleeping, so a Close or Error that came earlier is not missed.
  cv_.wait(lock, [this] { return wait_ == 0; });
  if (err_) std::rethrow_exception(err_);
}

}  // namespace tolvan::remotecontrol::ssh::scp
