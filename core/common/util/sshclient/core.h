// The shared state behind Client, Session and channels: what the I/O thread
// and the callers' threads exchange. Only sshclient's own files include it.
#pragma once

#include <libssh/libssh.h>
#include <libssh/callbacks.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/util/sshclient/sshclient.h"

namespace tolvan::sshclient::detail {

// Bytes in arrival order, kept as the chunks they came in. References to
// the front chunk stay valid while others are appended.
struct ByteQueue {
  std::deque<std::string> chunks;
  size_t off = 0;    // consumed part of the front chunk
  size_t bytes = 0;  // bytes not consumed

  bool Empty() const { return bytes == 0; }
  void Push(std::string s);
  // Copies out up to n bytes.
  size_t Pop(void* p, size_t n);
  // Drops n bytes of the front chunk.
  void Consume(size_t n);
  void Clear();
};

// One channel. Fields under mu are shared; the others belong to the I/O thread.
struct ChannelCore {
  // What the I/O thread reads from the library while this much is queued
  // for a reader; past it the window is no longer renewed.
  static constexpr size_t kInCap = 256 * 1024;
  // Written bytes waiting for the server's window.
  static constexpr size_t kOutCap = 1024 * 1024;

  // I/O thread only.
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cbs{};
  bool eofSent = false;

  std::mutex mu;
  // Waiters by what they wait for, so that data for one stream wakes only
  // its reader: cv for writers, readCv for each stream's reader, endCv for
  // the end of the session. A change of state wakes them all (NotifyAll).
  std::condition_variable cv;
  std::condition_variable readCv[2];
  std::condition_variable endCv;
  void NotifyAll() {
    cv.notify_all();
    readCv[0].notify_all();
    readCv[1].notify_all();
    endCv.notify_all();
  }
  ByteQueue in[2];                  // standard output (or the stream), standard error
  bool discard[2] = {false, false};  // nobody reads this stream: dropped
  bool combined = false;            // standard error goes into in[0]
  bool remoteEof = false;           // everything the server sent is in `in`
  bool remoteClosed = false;        // the server closed the channel
  bool localClosed = false;         // Close was called here
  TimePoint lingerUntil{};          // after Close: until then, what was written still goes out
  bool clientClosed = false;        // the client was closed here
  bool lost = false;                // the connection ended without Close
  ByteQueue out;
  bool closeWrite = false;  // EOF once out is sent
  std::string writeError;
  bool gotExit = false;
  int exitStatus = 0;
  std::string exitSignal, exitMsg;
  std::optional<TimePoint> readDeadline, writeDeadline;
  // Set by the library's callbacks on the I/O thread.
  bool held = false;          // data left in the library: a queue was full when it came
  // Opened by us: what came with the confirmation was taken in before the
  // callbacks were set, so its data, EOF and close wait in the library.
  bool lateStart = false;
  bool eofReceived = false;   // the server's EOF came
  bool closeReceived = false;  // the server's close came

  // True while either queue is full: the streams share the window, so
  // neither takes more until both have room.
  bool FullLocked() const {
    auto full = [&](int i) { return !discard[i] && in[(i == 1 && combined) ? 0 : i].bytes >= kInCap; };
    return full(0) || full(1);
  }
  // Queues data of a stream; false when it must stay in the library for now.
  bool TakeLocked(int stream, const char* p, size_t n, bool force);
  // Queues data of a stream whatever the queues hold (dropped when nobody reads it).
  void PushLocked(int stream, std::string data);
};

// A request carried out on the I/O thread.
struct Op {
  // Runs again on every turn of the loop until it returns true; a throw
  // fails the request.
  std::function<bool()> step;
  // Runs when the step finished after the caller had given up on it.
  std::function<void()> abandoned;
  ChannelCore* chan = nullptr;  // a channel's requests run one at a time, in order
  bool global = false;          // so do the connection's global requests

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool gaveUp = false;
  std::exception_ptr err;
};

struct ClientCore : std::enable_shared_from_this<ClientCore> {
  static constexpr size_t kQueueCap = 256;

  ClientCore();
  ~ClientCore();

  // Caller side.
  void Wake();
  // Hands the request to the I/O thread and waits for it; the context ends
  // the wait. Throws the request's failure.
  void Call(const Context& ctx, const std::shared_ptr<Op>& op);
  void Close();
  std::shared_ptr<ChannelCore> NewChannelCore();

  // Stream access for the channel objects.
  size_t Read(ChannelCore& c, int stream, void* p, size_t n);
  void Write(ChannelCore& c, const void* p, size_t n);
  void CloseWrite(ChannelCore& c);
  void CloseChannel(ChannelCore& c);

  // I/O thread.
  void Run();
  void Handshake();
  void Authenticate();
  int AuthWith(const AuthMethod& m);
  void WaitIo();
  void Loop();
  // Steps the waiting operations; true when one ended.
  bool RunPending();
  // True when a channel made progress that may let another go on.
  bool ServiceChannels();
  bool ServiceChannel(const std::shared_ptr<ChannelCore>& c, bool* progress);
  void Register(const std::shared_ptr<ChannelCore>& c);
  void Free(const std::shared_ptr<ChannelCore>& c);
  bool Alive();
  std::string LibError();
  void Shutdown(bool byClose, const std::string& reason);
  static void Complete(const std::shared_ptr<Op>& op, std::exception_ptr err);
  int OnMessage(ssh_message msg);

  ssh_session s = nullptr;
  ssh_event ev = nullptr;
  int wake = -1;
  std::atomic<bool> woken{false};
  bool inEvent = false;
  net::ConnPtr transport;
  net::ConnPtr pairEnd;  // our end of the socket pair, when the transport is not a socket
  // The library's descriptor (a duplicate of the transport's socket, or the
  // library's end of the pair). The library closes it itself only on some
  // failures, so it is recognised by its inode before it is closed here.
  int libFd = -1;
  ino_t libFdIno = 0;
  dev_t libFdDev = 0;
  // Closes libFd unless the library did; once, after the library let go of it.
  void CloseLibFd();
  std::vector<std::thread> pumps;
  std::thread::id ioThread;
  Config config;
  std::string addr;
  std::string remoteAddr, localAddr, serverVersion;
  std::string kexAlgo, cipherAlgo;  // negotiated, set with serverVersion

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Op>> queue;
  bool closing = false;
  bool ready = false;
  bool ended = false;
  bool endedByClose = false;
  std::string endReason;
  std::exception_ptr connectErr;
  std::map<std::string, std::shared_ptr<NewChannelChan>> handlers;
  std::map<uint16_t, std::shared_ptr<NewChannelChan>> listeners;

  // I/O thread only.
  std::vector<std::shared_ptr<Op>> pending;
  std::vector<std::shared_ptr<ChannelCore>> channels;
};

// A new request for the channel (or none) with the given step.
std::shared_ptr<Op> MakeOp(ChannelCore* chan, std::function<bool()> step);

// A channel as a net::Conn (its first stream).
net::ConnPtr MakeChannelConn(std::shared_ptr<ClientCore> client, std::shared_ptr<ChannelCore> ch, std::string local,
                             std::string remote);

}  // namespace tolvan::sshclient::detail
