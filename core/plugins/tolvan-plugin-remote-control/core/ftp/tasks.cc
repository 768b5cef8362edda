// What the hand-over URLs and the queued copies of a session share: the
// sealed tokens, the progress writer and the wait for a queued body.
#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/http/url.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/myioutil/read_ahead.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/ftp_internal.h"

namespace tolvan::remotecontrol::ftp {

using jsonrecord::Field;
namespace tq = transferqueue;

// The ordered object goes through text into a plain json value before encryption. dump() throws on
// a string that is not valid UTF-8, so such a path or filename yields no token. The keys must
// match the ones FileTokenFromJson reads.
std::string SealToken(const fileTokenInfo& t) {
  nlohmann::ordered_json j;
  j["path"] = t.Path;
  j["isRemote"] = t.IsRemote;
  j["filename"] = t.Filename;
  j["globalDataId"] = t.GlobalDataId;
  return util::AesEncryptJson(nlohmann::json::parse(j.dump()), plugin::AesKey());
}

// Here t.Path is a list and goes in as a JSON array. OpenMultiFileToken reads the same three keys
// back.
std::string SealToken(const multiFileDownloadTokenInfo& t) {
  nlohmann::ordered_json j;
  j["path"] = t.Path;
  j["isRemote"] = t.IsRemote;
  j["globalDataId"] = t.GlobalDataId;
  return util::AesEncryptJson(nlohmann::json::parse(j.dump()), plugin::AesKey());
}

fileTokenInfo OpenFileToken(const std::string& token) {
  nlohmann::json j;
  util::AesDecryptJson(token, j, plugin::AesKey());
  return FileTokenFromJson(j);
}

fileTokenInfo FileTokenFromJson(const nlohmann::json& j) {
  return {Field<std::string>(j, "path"), Field<bool>(j, "isRemote"), Field<std::string>(j, "filename"),
          Field<std::string>(j, "globalDataId")};
}

multiFileDownloadTokenInfo OpenMultiFileToken(const std::string& token) {
  nlohmann::json j;
  util::AesDecryptJson(token, j, plugin::AesKey());
  return {Field<std::vector<std::string>>(j, "path"), Field<bool>(j, "isRemote"), Field<std::string>(j, "globalDataId")};
}

// Formats the URL from a copy of the connection's request object, which itself stays as it is.
// Throws when the connection has no HTTP request.
std::string PluginUrl(const rpc::ConnPtr& conn, const std::string& relative) {
  auto req = common::GetHttpReq(conn);
  if (!req) throw Error("no http request of the connection");
  http::Request copy = *req;
  return plugin::FormatPluginUrl(copy, relative);
}

// An empty block is the end of the data. Blocks of 10, 10 and 3 bytes return 23. Errors from
// either side pass through to the caller.
int64_t CopyBlocksAhead(myioutil::Writer& w, myioutil::Reader& r, size_t block) {
  myioutil::ReadAhead ahead(r, block, 2);
  int64_t n = 0;
  for (std::string_view b = ahead.Next(); !b.empty(); b = ahead.Next()) {
    w.Write(b.data(), b.size());
    n += static_cast<int64_t>(b.size());
  }
  return n;
}

// The stop is looked at after the write, so the block in hand is still written and counted before
// the error ends the copy.
void ProgressWriter::Write(const void* p, size_t n) {
  dst_.Write(p, n);
  done_ += static_cast<int64_t>(n);
  task_.UpdateCurrent(done_);
  if (task_.Status() == tq::StatusStopped) throw Error(taskStopErr);
}

// Wraps body so that WaitTask can follow it from another thread. The gate is shared because a
// waiter that gives up may return while the queue still holds this function.
tq::StartFunc GatedBody(std::shared_ptr<TaskGate> gate, tq::StartFunc body) {
  return [gate = std::move(gate), body = std::move(body)](tq::TransferTask& t) {
    {
      std::lock_guard lock(gate->mu);
      // A later run (a resume) of a finished body has no one to write for.
      if (gate->abandoned || gate->finished) throw Error("the requester is gone");
      gate->started = true;
    }
    // The error is held back until the gate is marked finished. Thrown at once, it would leave the
    // waiter polling for good.
    std::exception_ptr err;
    try {
      body(t);
    } catch (...) {
      err = std::current_exception();
    }
    {
      // finished and err change under one lock, so a waiter that sees the end also sees its error.
      std::lock_guard lock(gate->mu);
      gate->finished = true;
      gate->err = err;
    }
    gate->cv.notify_all();
    // The queue needs the failure too, not just the waiter.
    if (err) std::rethrow_exception(err);
  };
}

namespace {

bool InList(tq::TransferTaskQueue& q, int status, int64_t id) {
  auto list = q.Get(status);
  return std::any_of(list.begin(), list.end(), [id](const tq::TaskSnapshot& s) { return s.Id == id; });
}

// Not waiting and not running, and never started: the page cleared it.
bool Removed(tq::TransferTaskQueue& q, int64_t id) {
  return !InList(q, tq::StatusWaiting, id) && !InList(q, tq::StatusProcessing, id);
}

}  // namespace

// Returns null on success, else the error, and throws neither. It returns only when the body has
// finished or can no longer begin, so what the caller lent to a begun body is not used after this
// call.
std::exception_ptr WaitTask(tq::TransferTaskQueue& queue, const tq::TaskPtr& task, const std::shared_ptr<TaskGate>& gate,
                            const std::function<bool()>& gone) {
  using namespace std::chrono_literals;
  bool stopAsked = false;
  for (;;) {
    std::unique_lock lock(gate->mu);
    // The 200 ms limit is there because a requester leaving or a queue closing does not signal the
    // condition variable; both have to be polled.
    if (gate->cv.wait_for(lock, 200ms, [&] { return gate->finished; })) return gate->err;
    if (gate->started) {
      // Running: it ends by itself, or once stopped when the waiter left.
      lock.unlock();
      if (!stopAsked && gone()) {
        // Stop is asked for once; the loop then goes on until the body has really ended.
        stopAsked = true;
        queue.Stop(task->Id());
      }
      continue;
    }
    std::string why;
    if (gone()) why = "the requester is gone";
    else if (queue.Closed()) why = "transferqueue is closed";
    else if (task->Status() == tq::StatusWaiting && Removed(queue, task->Id())) {
      // The scheduler moves a task from one list to the other: look twice.
      lock.unlock();
      std::this_thread::sleep_for(50ms);
      lock.lock();
      if (!gate->started && !gate->finished && Removed(queue, task->Id())) why = "the task was removed before it began";
    }
    if (why.empty()) continue;
    if (gate->started || gate->finished) continue;
    // Set under the mutex that GatedBody takes before it starts. Either the body sees this and
    // refuses, or started was seen here first; the two cannot both go ahead.
    gate->abandoned = true;
    lock.unlock();
    // Done after the unlock, so the queue is not called with the gate held. If the scheduler picks
    // the task up first, the abandoned flag still turns it away.
    queue.Clear(tq::StatusWaiting, task->Id());
    return std::make_exception_ptr(Error(why));
  }
}

}  // namespace tolvan::remotecontrol::ftp
