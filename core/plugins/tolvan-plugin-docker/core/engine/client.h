// A client of the Docker Engine API over HTTP/1.1. Connections come from the
// caller's dial function (a unix socket, TCP, a proxy, an SSH tunnel) and are
// pooled: a connection whose answer was read to its end goes back to the
// pool and serves the next request. The API version is agreed with the
// engine on the first request. Answers are streamed; an upgraded (101) or
// raw-stream answer hands the connection over.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/http/headers.h"
#include "core/common/http/http.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/common/tls/tls.h"
#include "core/common/util/myioutil/io.h"

namespace tolvan::docker::engine {

// The newest API version this client speaks and the oldest it accepts.
inline constexpr const char* kMaxApiVersion = "1.53";
inline constexpr const char* kMinApiVersion = "1.24";

// Opens a stream to the engine. network and address are what the base URL
// names ("tcp", "localhost:2375"); a dialer for a fixed socket ignores them.
using DialFunc = std::function<net::ConnPtr(const Context& ctx, const std::string& network, const std::string& address)>;

struct Options {
  // "http://host:port" or "https://host:port"; the host names the engine in
  // the Host header (and for TLS in SNI and the certificate check).
  std::string baseUrl = "http://localhost:2375";
  DialFunc dial;
  // For an https base URL.
  tls::ClientOptions tls;
  size_t maxIdleConns = 100;
  size_t maxConnsPerHost = 10;
  size_t maxIdleConnsPerHost = 10;
  Duration idleConnTimeout = std::chrono::hours(24);
  // Called before a pooled connection (idle, or dropped before its answer
  // was read to the end) is closed; never on an upgraded or raw stream. A
  // relay on another host that outlives its caller (nc over SSH) ends only
  // when the engine closes: this asks it to, behind what it still answers.
  std::function<void(net::Conn&)> closeIdle;
  // Connecting and waiting for an answer's head, after the request went out.
  Duration headTimeout = std::chrono::seconds(60);
};

// No connection became free for the request in its time: every one the
// engine may have is in use (the engine itself may be well).
class BusyError : public Error {
 public:
  BusyError() : Error("docker: every connection to the engine is in use") {}
};

// A refusal of the engine: a status of 400 or above. The text is the
// answer's "message", else its body.
class ApiError : public Error {
 public:
  ApiError(int status, std::string message) : Error(std::move(message)), status_(status) {}
  int Status() const { return status_; }

 private:
  int status_;
};

struct Request {
  std::string method = "GET";
  // The path below the version prefix ("/containers/json"), with its query.
  std::string path;
  // The path is sent as is, without the version prefix ("/_ping").
  bool unversioned = false;
  http::Headers header;
  std::string body;
  // A request body read to its end (0) and sent chunked, in place of body.
  std::function<size_t(void* p, size_t n)> bodyStream;
};

class Client;
struct PooledConn;

// One answer. Its body streams from the connection; reading it to its end
// (or ReadAll) returns the connection to the pool, Close before that ends
// the connection. The destructor closes.
class Response {
 public:
  Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status = 0;
  http::Headers header;
  int64_t contentLength = -1;

  // Reads body bytes; 0 at its end.
  size_t Read(void* p, size_t n);
  // Bytes received and not yet parsed: past a chunk's closing CRLF (two
  // bytes), more than that means the next Read has data without waiting.
  size_t Buffered() const;
  // The whole body; throws "docker: answer larger than N bytes" past limit.
  std::string ReadAll(size_t limit = 64u << 20);
  void Close();
  // The connection itself, for an upgraded (101) or raw-stream answer: the
  // bytes after the head come first; the caller owns and closes it.
  // keepPlace: the stream keeps its place among maxConnsPerHost until it
  // is closed (where each connection is a process on another host).
  net::ConnPtr TakeOver(bool keepPlace = false);

 private:
  friend class Client;
  std::shared_ptr<Client> client_;
  std::unique_ptr<PooledConn> conn_;
  bool rawBody_ = false;  // the body runs to the end of the connection
  std::unique_ptr<CancelScope> closeOnEnd_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(Options opt);
  ~Client();

  // Sends the request and returns an answer of any status.
  Response Do(const Context& ctx, const Request& req);
  // As Do; a status of 400 or above throws its ApiError.
  Response DoOk(const Context& ctx, const Request& req);
  // DoOk and the whole body.
  std::string DoRead(const Context& ctx, const Request& req, size_t limit = 64u << 20);

  // GET /_ping; agrees the version from its "API-Version" header. Returns it.
  std::string Ping(const Context& ctx);
  // The agreed version, "" before the first request.
  std::string ApiVersion() const;

  // The engine's records as JSON text.
  std::string ServerVersion(const Context& ctx);
  std::string Info(const Context& ctx);
  std::string ContainerList(const Context& ctx, bool all);
  // One statistics sample, not streamed, without the engine's previous one.
  std::string ContainerStatsOneShot(const Context& ctx, const std::string& id);

  // Image operations. auth is the registry authentication text as the page
  // gives it (base64 JSON), sent as X-Registry-Auth. The streamed answers
  // are returned with their status checked.
  Response ImageCreate(const Context& ctx, const std::string& ref, const std::string& auth);
  // Every tag of the image's repository. Without auth the engine takes its
  // credentials from the body instead and refuses an empty one, so no
  // credentials go as the empty record ("{}" in base64).
  Response ImagePush(const Context& ctx, const std::string& image, const std::string& auth);
  // A build from a tar archive of the context.
  Response ImageBuild(const Context& ctx, std::string contextTar, const std::string& tag, bool remove,
                      const std::string& dockerfile);
  Response ImageLoad(const Context& ctx, std::function<size_t(void*, size_t)> archive);
  std::string ImageInspect(const Context& ctx, const std::string& name);
  Response ImageSave(const Context& ctx, const std::vector<std::string>& names);
  void ImageTag(const Context& ctx, const std::string& source, const std::string& target);
  void ImageDelete(const Context& ctx, const std::string& name, bool force, bool pruneChildren);

  // Containers. Engine records come back as the engine's JSON text.
  std::string ContainerInspect(const Context& ctx, const std::string& id);
  std::string ContainerTop(const Context& ctx, const std::string& id);
  // body: the container configuration with "HostConfig" and
  // "NetworkingConfig" beside its keys, as the engine's create takes it;
  // an empty name lets the engine choose. Returns the new id.
  std::string ContainerCreate(const Context& ctx, const std::string& name, const std::string& body);
  // "start", "stop", "restart", "pause" or "unpause", with the engine's
  // defaults (no checkpoint, signal or timeout).
  void ContainerOp(const Context& ctx, const std::string& id, const std::string& op);
  void ContainerDelete(const Context& ctx, const std::string& id, bool removeVolumes, bool removeLinks, bool force);
  void ContainerRename(const Context& ctx, const std::string& id, const std::string& name);
  // The container's log: its multiplexed stream, or the raw one of a
  // container with a terminal. tail is the engine's text ("0": no past
  // lines, "all").
  struct LogOptions {
    bool showStdout = false, showStderr = false, timestamps = false, follow = false;
    std::string tail = "all";
  };
  Response ContainerLogs(const Context& ctx, const std::string& id, const LogOptions& o);
  // A new image from the container; ref "" makes one without a tag, a
  // reference without a tag is tagged "latest". Returns the engine's answer.
  std::string ImageCommit(const Context& ctx, const std::string& container, const std::string& ref);

  // Lists. filters is the engine's filters JSON ({"name":{"v1":true}}), ""
  // for none.
  struct ImageListOptions {
    bool all = false;
    std::string filters;
    bool sharedSize = false;
    bool manifests = false;
  };
  std::string ImageList(const Context& ctx, const ImageListOptions& o);
  std::string ImageHistory(const Context& ctx, const std::string& name);
  std::string ImagePrune(const Context& ctx, const std::string& filters);
  std::string VolumeList(const Context& ctx, const std::string& filters);
  std::string NetworkList(const Context& ctx, const std::string& filters);
  // POST /auth with the credentials' JSON; the engine's answer.
  std::string SystemAuth(const Context& ctx, const std::string& authJson);

  // A command in a running container; returns its id. With tty it runs on a
  // terminal of height rows by width columns.
  struct ExecConfig {
    std::vector<std::string> cmd;
    std::string user;
    bool privileged = false;
    bool attachStdin = false;
    bool tty = false;
    unsigned height = 0, width = 0;
  };
  std::string ExecCreate(const Context& ctx, const std::string& container, const ExecConfig& c);
  // Starts it; the answer's body is its multiplexed output, to the end.
  Response ExecStart(const Context& ctx, const std::string& id);
  // Starts it on an upgraded connection: writes are its input, reads its
  // multiplexed output. The caller owns the connection.
  net::ConnPtr ExecAttach(const Context& ctx, const std::string& id, bool keepPlace = false);
  // The same for an exec on a terminal: the stream is its raw bytes.
  net::ConnPtr ExecAttachTty(const Context& ctx, const std::string& id, unsigned height, unsigned width);
  void ExecResize(const Context& ctx, const std::string& id, unsigned height, unsigned width);
  // The exec's record as JSON text ("Running", "ExitCode").
  std::string ExecInspect(const Context& ctx, const std::string& id);

  // Closes the pooled connections that wait for a request.
  void CloseIdleConnections();
  // No more requests: the idle connections end now and every other pooled
  // one when its answer ends.
  void Close();

  const Options& options() const { return opt_; }

 private:
  friend class Response;
  explicit Client(Options opt);
  void Negotiate(const Context& ctx);
  void NegotiateFrom(const std::string& version);
  std::unique_ptr<PooledConn> Acquire(const Context& ctx);
  void Release(std::unique_ptr<PooledConn> c, bool reuse);
  // Closes a connection in the middle of an HTTP exchange, the goodbye first.
  void Drop(net::Conn& c) const;

  Options opt_;
  std::string scheme_, host_, hostPort_, network_, address_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string version_;
  size_t open_ = 0;  // connections out of the pool or idle in it
  std::deque<std::unique_ptr<PooledConn>> idle_;
  bool closed_ = false;
};

using ClientPtr = std::shared_ptr<Client>;

// The engine's multiplexed stream of a command's outputs: per record a
// stream byte (0 or 1 standard output, 2 standard error, 3 an error of the
// engine), three zero bytes, a 32-bit big-endian length and the bytes. Copies
// records to the writers until the stream ends at a record boundary; throws
// "error from daemon in stream: <text>" for a record of stream 3 and
// "unrecognized stream: <n>" for any other stream byte.
// A reference split as the engine's query wants it: "localhost:5000/a/b:1"
// is ("localhost:5000/a/b", "1"); a digest stays with the name; no tag is "".
std::pair<std::string, std::string> SplitReference(const std::string& ref);

// The 512-byte ustar header of a regular file (mode 0644).
std::string TarHeader(const std::string& name, uint64_t size);
// A tar archive of one regular file (mode 0644), for a build context.
std::string TarOneFile(const std::string& name, const std::string& content);

void StdCopy(myioutil::Reader& r, myioutil::Writer* out, myioutil::Writer* err);

}  // namespace tolvan::docker::engine
