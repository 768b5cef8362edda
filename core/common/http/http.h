// The HTTP layer: a request and a response writer that handlers get, the
// server that calls them (blocking I/O over net::Conn: a thread per
// connection while a request comes in or runs; connections that wait for
// a request share one waiting thread), and the hand-over of a connection to
// WebSocket or raw streams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/http/headers.h"
#include "core/common/http/url.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"

namespace tolvan::http {

// A request or part body, read in order; Read returns 0 at the end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual size_t Read(void* p, size_t n) = 0;
};

// What is left of body (nothing for a null one); throws "http: <what> too
// large" as soon as more than limit bytes came.
std::string ReadBodyUpTo(BodyReader* body, size_t limit, const char* what);

class MultipartReader;

class Request {
 public:
  std::string method;
  // The request URI as the client sent it ("/a%20b?x=1").
  std::string target;
  // path is decoded; rawPath and rawQuery are as sent.
  std::string path;
  std::string rawPath;
  std::string rawQuery;
  // The URL's scheme when the client sent an absolute URI, else "".
  std::string scheme;
  std::string host;  // the Host header
  int versionMajor = 1;
  int versionMinor = 1;
  Headers header;
  int64_t contentLength = -1;  // -1: unknown (chunked or none announced)
  std::string remoteAddr;
  bool tls = false;
  Context ctx;
  std::shared_ptr<BodyReader> body;

  // Reads what is left of the body; fails beyond the limit.
  std::string ReadBody(size_t limit = 64u << 20);
  // The first value of a field of the URL query or of a form-encoded body
  // (the body is read and parsed on the first call).
  std::string FormValue(std::string_view key);
  const Values& Query();
  // Parses the query and, for a form-encoded body, the body (at most 10 MiB).
  void ParseForm();
  // A streaming reader of a multipart/form-data body; throws when the request is not one.
  std::unique_ptr<MultipartReader> Multipart();

 private:
  std::shared_ptr<Values> query_;
  std::shared_ptr<Values> form_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header fields to send; changes after the head has been sent are lost.
  virtual Headers& Header() = 0;
  // Sends the status (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first when none was sent. Throws
  // when the client is gone.
  virtual void Write(const void* p, size_t n) = 0;
  void Write(std::string_view s) { Write(s.data(), s.size()); }
  // Sends what is buffered now.
  virtual void Flush() = 0;
  // True once the client has closed its side of the connection (or it broke):
  // an answer that waits on something else can stop. Never blocks.
  virtual bool ClientGone() { return false; }
  // Takes the connection over: the server forgets it and the caller owns it.
  // Bytes the server had read past the request head are read first.
  virtual net::ConnPtr Hijack() = 0;
  virtual bool HeaderWritten() const = 0;
  virtual int Status() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
// What a plugin's route-registration function is given: add (path, handler).
using RegisterFunc = std::function<void(const std::string& path, Handler handler)>;

// The reason phrase of a status code ("Not Found").
std::string StatusText(int code);
// Writes a plain-text error answer: status and the message with a line end.
void WriteError(ResponseWriter& w, std::string_view message, int status);
// A redirect with Location and a short HTML body for GET.
void Redirect(ResponseWriter& w, Request& r, std::string_view location, int status);
// Guesses a content type from the first bytes (at most 512 are looked at).
std::string DetectContentType(std::string_view data);

struct ServerOptions {
  // Largest request head accepted; larger gets 431.
  size_t maxHeaderBytes = 1 << 20;
  // Decides once per connection, as soon as it is accepted and before
  // anything is read from it, whether it is served at all; a refused one
  // gets 403 "forbidden" and is closed at once. It runs in the accepting
  // thread, so it must be quick. None: every connection is served.
  std::function<bool(const net::Conn&)> admit;
  // A connection closes when a whole request head has not come within this
  // time of its start (or of the first byte after an idle spell).
  Duration headTimeout = std::chrono::seconds(30);
  // A kept-alive connection that sends nothing for this long between two
  // requests is closed. Neither limit applies to a connection taken over.
  Duration idleTimeout = std::chrono::seconds(75);
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions opt = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves until the listener is closed. Returns normally after
  // Shutdown or Close; throws on any other accept failure.
  void Serve(net::Listener& listener);
  // Stops accepting, closes idle connections and waits for active requests
  // to finish, until the context ends (then throws its error).
  void Shutdown(const Context& ctx);
  // Closes the listener and every connection at once.
  void Close();
  bool ShuttingDown() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvan::http
