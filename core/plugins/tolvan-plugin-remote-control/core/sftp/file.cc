#include "core/plugins/tolvan-plugin-remote-control/core/sftp/file.h"

#include <algorithm>
#include <deque>
#include <cstring>
#include <optional>
#include <vector>

namespace tolvan::remotecontrol::sftp {

namespace {

// Idle reply slots of one call: taking never waits (a new slot when none is
// idle), giving back never waits (dropped when full).
class resChanPool {
 public:
  explicit resChanPool(size_t n) : idle_(n) {}
  resChan Get() {
    if (auto ch = idle_.TryRecv()) return *ch;
    return newResChan();
  }
  void Put(resChan ch) { idle_.TrySend(std::move(ch)); }

 private:
  Chan<resChan> idle_;
};

// One chunk for a worker.
struct work {
  uint32_t id = 0;
  resChan res;
  char* b = nullptr;  // reads: the chunk's region of the caller's buffer
  size_t n = 0;
  int64_t off = 0;
};

// An error at a file position.
struct rErr {
  int64_t off;
  std::exception_ptr err;
};
using wErr = rErr;

// The common reply rule for a reply that should carry data or a status.
std::exception_ptr statusOf(uint32_t id, const std::string& data) { return normaliseError(unmarshalStatus(id, data)); }

// The bytes of a DATA reply to request `want`; another id or a cut reply throws.
std::string_view dataBytes(uint32_t want, std::string_view v) {
  uint32_t id = unmarshalUint32Safe(v);
  if (id != want) throw unexpectedIDErr(want, id);
  uint32_t len = unmarshalUint32Safe(v);
  if (len > v.size()) throw ShortPacketError();
  return v.substr(0, len);
}

// The overlapping requests of one call: up to `window` outstanding, sent in
// increasing file order and judged in that order as their replies arrive
// (each in a slot of its own, so the connection never waits for this
// call). The first failure judged is the lowest one sent: no request is
// sent after it, and the ones still outstanding are waited for and dropped.
// It all runs on the calling task: waking other tasks for every chunk cost
// more than the requests themselves on a busy machine.
// With N = min(maxConcurrentRequests, n / maxPacket + 1) the window is
// N + 1, as many as N workers and a dispatcher would keep outstanding.
// send(w) fills in and sends the chunk's request; judge gives its report.
template <typename SendFn, typename JudgeFn>
std::optional<rErr> pipeline(Client& c, size_t n, int64_t off, SendFn send, JudgeFn judge) {
  const size_t chunkSize = size_t(c.maxPacket);
  const size_t chunks = (n + chunkSize - 1) / chunkSize;
  const size_t window = std::min<size_t>(size_t(c.maxConcurrentRequests), n / chunkSize + 1) + 1;
  resChanPool pool(window);
  std::deque<work> outstanding;
  std::optional<rErr> failed;
  size_t next = 0;
  while (next < chunks || !outstanding.empty()) {
    while (!failed && next < chunks && outstanding.size() < window) {
      work w;
      w.id = c.nextID();
      w.res = pool.Get();
      w.n = std::min(chunkSize, n - next * chunkSize);
      w.off = off + int64_t(next * chunkSize);
      send(w, next * chunkSize);
      outstanding.push_back(std::move(w));
      next++;
    }
    if (outstanding.empty()) break;
    work w = std::move(outstanding.front());
    outstanding.pop_front();
    auto r = w.res->Recv();
    pool.Put(w.res);
    if (failed) continue;  // behind the failure: dropped
    result res = r ? std::move(*r) : result{0, "", std::make_exception_ptr(ConnectionLostError())};
    if (auto e = judge(w, res)) failed = std::move(e);
  }
  return failed;
}

}  // namespace

// ---- reads ----

IoResult File::readChunkAt(resChan ch, char* b, size_t n, int64_t off) {
  size_t got = 0;
  while (got < n) {
    sshFxpReadPacket req;
    req.ID = c->nextID();
    req.Handle = handle;
    req.Offset = uint64_t(off) + got;
    req.Len = uint32_t(n - got);
    std::pair<uint8_t, std::string> reply;
    try {
      reply = c->sendPacket(ch, req);
    } catch (...) {
      return {got, std::current_exception()};
    }
    auto& [typ, data] = reply;
    if (typ == sshFxpStatus) return {got, statusOf(req.ID, data)};
    if (typ != sshFxpData) return {got, std::make_exception_ptr(unimplementedPacketErr(typ))};
    try {
      std::string_view v = dataBytes(req.ID, data);
      size_t k = std::min<size_t>(v.size(), n - got);
      // An empty DATA would ask for the same range for ever: the end of the file.
      if (k == 0) return {got, std::make_exception_ptr(EofError())};
      std::memcpy(b + got, v.data(), k);
      got += k;
    } catch (...) {
      return {got, std::current_exception()};
    }
  }
  return {got, nullptr};
}

IoResult File::readAtSequential(char* b, size_t n, int64_t off) {
  size_t got = 0;
  while (got < n) {
    size_t chunk = std::min<size_t>(size_t(c->maxPacket), n - got);
    auto [k, err] = readChunkAt(nullptr, b + got, chunk, off + int64_t(got));
    got += k;
    if (err) return {got, err};
  }
  return {n, nullptr};
}

IoResult File::readAtConcurrent(char* b, size_t n, int64_t off) {
  auto failed = pipeline(
      *c, n, off,
      [&](work& w, size_t start) {
        w.b = b + start;
        sshFxpReadPacket req;
        req.ID = w.id;
        req.Handle = handle;
        req.Offset = uint64_t(w.off);
        req.Len = uint32_t(c->maxPacket);  // the last chunk asks for a full packet too
        c->dispatchRequest(w.res, req);
      },
      [&](const work& w, const result& r) -> std::optional<rErr> {
        size_t copied = 0;
        std::exception_ptr err;
        if (r.err) {
          err = r.err;
        } else if (r.typ == sshFxpStatus) {
          err = statusOf(w.id, r.data);
          if (!err) err = std::make_exception_ptr(EofError());  // nothing came for this chunk
        } else if (r.typ != sshFxpData) {
          err = std::make_exception_ptr(unimplementedPacketErr(r.typ));
        } else {
          try {
            std::string_view v = dataBytes(w.id, r.data);
            copied = std::min<size_t>(v.size(), w.n);
            std::memcpy(w.b, v.data(), copied);  // straight into the caller's buffer
            if (copied < w.n) throw EofError();
          } catch (...) {
            err = std::current_exception();
          }
        }
        if (!err) return std::nullopt;
        return rErr{w.off + int64_t(copied), err};
      });
  if (failed) return {size_t(failed->off - off), failed->err};
  return {n, nullptr};
}

IoResult File::ReadAt(void* p, size_t n, int64_t off) {
  auto* b = static_cast<char*>(p);
  if (n == 0) return {0, nullptr};
  if (n <= size_t(c->maxPacket)) return readChunkAt(nullptr, b, n, off);
  if (c->disableConcurrentReads) return readAtSequential(b, n, off);
  return readAtConcurrent(b, n, off);
}

void File::dropReadAhead() {
  // The replies still to come land in slots nobody waits on and are dropped
  // with them; the connection never waits for a reader.
  ahead.clear();
  spare.clear();
}

File::pendingRead File::sendRead(int64_t off, size_t len) {
  pendingRead p{c->nextID(), nullptr, off, len};
  if (!idleRes.empty()) {
    p.res = std::move(idleRes.back());
    idleRes.pop_back();
  } else {
    p.res = newResChan();
  }
  sshFxpReadPacket req;
  req.ID = p.id;
  req.Handle = handle;
  req.Offset = uint64_t(p.off);
  req.Len = uint32_t(len);
  c->dispatchRequest(p.res, req);
  return p;
}

IoResult File::readAhead(char* b, size_t n) {
  const size_t chunkSize = size_t(c->maxPacket);
  const size_t window = std::min<size_t>(size_t(c->maxConcurrentRequests), n / chunkSize + 1) + 1;
  uint64_t w = writes.load();
  int64_t startsAt = !spare.empty() ? spareOff : !ahead.empty() ? ahead.front().off : offset;
  if (startsAt != offset || w != aheadWrites) dropReadAhead();
  if (spare.empty() && ahead.empty()) aheadNext = offset;
  aheadWrites = w;

  size_t got = 0;
  auto finish = [&](std::exception_ptr err) -> IoResult {
    if (err) dropReadAhead();
    offset += int64_t(got);
    return {got, err};
  };
  if (!spare.empty()) {
    size_t k = std::min(spare.size(), n);
    std::memcpy(b, spare.data(), k);
    spare.erase(0, k);
    spareOff += int64_t(k);
    got = k;
  }
  while (got < n) {
    while (ahead.size() < window) {
      ahead.push_back(sendRead(aheadNext, chunkSize));
      aheadNext += int64_t(chunkSize);
    }
    pendingRead p = std::move(ahead.front());
    ahead.pop_front();
    auto r = p.res->Recv();
    idleRes.push_back(std::move(p.res));
    if (!r) return finish(std::make_exception_ptr(ConnectionLostError()));
    if (r->err) return finish(r->err);
    if (r->typ == sshFxpStatus) {
      auto err = statusOf(p.id, r->data);
      return finish(err ? err : std::make_exception_ptr(EofError()));
    }
    if (r->typ != sshFxpData) return finish(std::make_exception_ptr(unimplementedPacketErr(r->typ)));
    try {
      std::string_view v = dataBytes(p.id, r->data);
      const size_t len = v.size();
      if (len > p.len) throw ShortPacketError();
      // An empty DATA would ask for the same range for ever: the end of the file.
      if (len == 0) throw EofError();
      size_t k = std::min<size_t>(len, n - got);
      std::memcpy(b + got, v.data(), k);
      got += k;
      if (k < len) {
        spare.assign(v.data() + k, len - k);
        spareOff = p.off + int64_t(k);
      }
      if (len < p.len) {
        // Fewer bytes than asked (a server may cap its replies, or the end
        // of the file is near): the gap is asked for next, and the requests
        // behind it, already answered or on their way, are kept.
        ahead.push_front(sendRead(p.off + int64_t(len), p.len - len));
      }
    } catch (...) {
      return finish(std::current_exception());
    }
  }
  return finish(nullptr);
}

IoResult File::Read(void* b, size_t n) {
  std::lock_guard lock(mu);
  if (n > size_t(c->maxPacket) && !c->disableConcurrentReads) return readAhead(static_cast<char*>(b), n);
  dropReadAhead();
  auto r = ReadAt(b, n, offset);
  offset += int64_t(r.first);
  return r;
}

// ---- writes ----

IoResult File::writeChunkAt(resChan ch, const char* b, size_t n, int64_t off) {
  sshFxpWritePacket req;
  req.ID = c->nextID();
  req.Handle = handle;
  req.Offset = uint64_t(off);
  req.Length = uint32_t(n);
  req.Data = std::string_view(b, n);
  try {
    auto [typ, data] = c->sendPacket(std::move(ch), req);
    if (typ != sshFxpStatus) return {0, std::make_exception_ptr(unimplementedPacketErr(typ))};
    if (auto err = statusOf(req.ID, data)) return {0, err};
    return {n, nullptr};
  } catch (...) {
    return {0, std::current_exception()};
  }
}

IoResult File::writeAtSequential(const char* b, size_t n, int64_t off) {
  resChan ch = newResChan();
  size_t done = 0;
  while (done < n) {
    size_t chunk = std::min<size_t>(size_t(c->maxPacket), n - done);
    auto [k, err] = writeChunkAt(ch, b + done, chunk, off + int64_t(done));
    done += k;
    if (err) return {done, err};
  }
  return {n, nullptr};
}

IoResult File::writeAtConcurrent(const char* b, size_t n, int64_t off) {
  auto failed = pipeline(
      *c, n, off,
      [&](work& w, size_t start) {
        sshFxpWritePacket req;
        req.ID = w.id;
        req.Handle = handle;
        req.Offset = uint64_t(w.off);
        req.Length = uint32_t(w.n);
        req.Data = std::string_view(b + start, w.n);  // the caller's bytes, not copied here
        c->dispatchRequest(w.res, req);
      },
      [&](const work& w, const result& r) -> std::optional<wErr> {
        std::exception_ptr err;
        if (r.err) {
          err = r.err;
        } else if (r.typ == sshFxpStatus) {
          err = statusOf(w.id, r.data);
        } else {
          err = std::make_exception_ptr(unimplementedPacketErr(r.typ));
        }
        if (!err) return std::nullopt;
        return wErr{w.off, err};
      });
  if (failed) return {size_t(failed->off - off), failed->err};
  return {n, nullptr};
}

IoResult File::WriteAt(const void* p, size_t n, int64_t off) {
  writes.fetch_add(1);
  auto* b = static_cast<const char*>(p);
  IoResult r = n <= size_t(c->maxPacket)    ? writeChunkAt(nullptr, b, n, off)
               : c->useConcurrentWrites ? writeAtConcurrent(b, n, off)
                                        : writeAtSequential(b, n, off);
  writes.fetch_add(1);
  return r;
}

IoResult File::Write(const void* b, size_t n) {
  std::lock_guard lock(mu);
  auto r = WriteAt(b, n, offset);
  offset += int64_t(r.first);
  return r;
}

// ---- the rest ----

int64_t File::Seek(int64_t o, int whence) {
  std::lock_guard lock(mu);
  int64_t next;
  switch (whence) {
    case 0: next = o; break;
    case 1: next = o + offset; break;
    case 2: next = o + int64_t(c->fstat(handle).Size); break;
    default: throw Error("sftp: unimplemented seek whence " + std::to_string(whence));
  }
  if (next < 0) throw InvalidArgumentError();
  offset = next;
  return next;
}

fileInfo File::Stat() { return fileInfo(pathBase(path), c->fstat(handle)); }

void File::Close() {
  {
    std::lock_guard lock(mu);
    dropReadAhead();
  }
  c->close(handle);
}

}  // namespace tolvan::remotecontrol::sftp
