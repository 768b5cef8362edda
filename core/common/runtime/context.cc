/*
 * Carries cancellation, deadlines and values through handles that share a state. A child registers
 * a callback with its parent, so Cancel on the parent runs down the tree; a deadline ends a
 * context through a timer. Whichever comes first, parent, timer or cancel function, sets the
 * reason, and later calls find the state done. Callbacks run without the state's mutex, and Remove
 * uses the firing fields to wait for those in progress. Values sit in a separate chain, so they
 * can be combined with another context's cancellation.
 */
#include "core/common/runtime/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/runtime/log.h"
#include "core/common/runtime/timer.h"

namespace tolvan {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  // Written under mu, last of what Cancel sets there, so that Done can read
  // it without the lock: a reader loop asks once per row.
  std::atomic<bool> done{false};
  std::string err;
  std::optional<TimePoint> deadline;
  uint64_t nextId = 0;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Callbacks taken out for running by Cancel, and who runs them.
  std::vector<std::pair<uint64_t, std::function<void()>>> firing;
  bool isFiring = false;
  std::thread::id firingThread;
  // The link to the parent, undone when this context ends first.
  std::shared_ptr<ContextState> parent;
  uint64_t parentCallback = 0;
  uint64_t timerId = 0;

  // A context dropped without being cancelled must not stay linked to a
  // long-lived parent or leave its deadline on the timer.
  ~ContextState() {
    if (timerId) timer::Stop(timerId);
    if (parent) parent->Remove(parentCallback);
  }

  void Cancel(const std::string& why) {
    std::shared_ptr<ContextState> parentToUnlink;
    uint64_t parentId = 0;
    uint64_t timer = 0;
    {
      std::lock_guard lock(mu);
      if (done) return;
      err = why;
      // Ids grow with every Add and the map is sorted by them, so callbacks run in the order they
      // were added.
      for (auto& [id, fn] : callbacks) firing.emplace_back(id, std::move(fn));
      callbacks.clear();
      isFiring = true;
      firingThread = std::this_thread::get_id();
      parentToUnlink = std::move(parent);
      parentId = parentCallback;
      timer = timerId;
      done.store(true, std::memory_order_release);
      cv.notify_all();
    }
    if (timer) timer::Stop(timer);
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (firing.empty()) {
          isFiring = false;
          cv.notify_all();
          break;
        }
        // Taken out one at a time under the lock, so Remove can still withdraw a callback that has
        // not started.
        fn = std::move(firing.front().second);
        firing.erase(firing.begin());
      }
      // A callback has no caller to answer; its failure must not keep the
      // ones after it from running.
      try {
        fn();
      } catch (const std::exception& e) {
        log::Warn("context callback failed: {}", e.what());
      } catch (...) {
        log::Warn("context callback failed");
      }
    }
    // This may wait for the parent's callbacks, so it comes after isFiring is cleared. Otherwise a
    // parent callback that calls Remove on this context would wait for this thread while this
    // thread waits for it.
    if (parentToUnlink) parentToUnlink->Remove(parentId);
  }

  uint64_t Add(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (!done) {
        uint64_t id = ++nextId;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    // Already ended: the callback runs now, on the caller's thread and outside the lock. The 0
    // returned is no valid id, as ids start at 1.
    fn();
    return 0;
  }

  // True means the callback will not run. False means that it has started or finished, or that the
  // id is unknown.
  bool Remove(uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id)) return true;
    for (auto it = firing.begin(); it != firing.end(); ++it) {
      if (it->first == id) {
        firing.erase(it);
        return true;
      }
    }
    // Waits out the running callbacks, so the caller may then free what its callback uses. From
    // within a callback the thread would wait for itself, hence the check.
    if (isFiring && firingThread != std::this_thread::get_id()) {
      cv.wait(lock, [&] { return !isFiring; });
    }
    return false;
  }
};

}  // namespace detail

Context::Context() = default;

bool Context::Done() const {
  if (!s_) return false;
  return s_->done.load(std::memory_order_acquire);
}

void Context::Wait() const {
  if (!s_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done.load(); });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(TimePoint t) const {
  if (!s_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_until(lock, t, [&] { return s_->done.load(); });
}

std::string Context::Err() const {
  if (!s_) return "";
  std::lock_guard lock(s_->mu);
  return s_->err;
}

void Context::ThrowIfDone() const {
  std::string e = Err();
  if (e.empty()) return;
  if (e == kContextDeadlineExceeded) throw DeadlineExceededError();
  throw CanceledError();
}

std::optional<TimePoint> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;  // written before the context is shared, never changed
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Duration::zero() ? Duration::zero() : left;
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  if (!s_) return 0;  // the background context never ends
  return s_->Add(std::move(fn));
}

bool Context::RemoveOnCancel(uint64_t id) const {
  if (!s_ || id == 0) return false;
  return s_->Remove(id);
}

namespace {

std::shared_ptr<detail::ContextState> NewChild(const std::shared_ptr<detail::ContextState>& ps,
                                               std::optional<TimePoint> deadline) {
  auto s = std::make_shared<detail::ContextState>();
  s->deadline = deadline;
  if (ps) {
    // Weak, so that a long-lived parent does not keep a dropped child alive; the child's
    // destructor then removes the link.
    std::weak_ptr<detail::ContextState> weak = s;
    // A parent that has ended already runs the link at once.
    uint64_t id = ps->Add([weak, ps_raw = ps.get()] {
        if (auto c = weak.lock()) {
          std::string why;
          {
            // The parent is alive here because the link runs inside its Cancel or Add; neither
            // holds mu during a callback, so it can be locked.
            std::lock_guard lock(ps_raw->mu);
            why = ps_raw->err;
          }
          c->Cancel(why.empty() ? kContextCanceled : why);
        }
      });
    std::lock_guard lock(s->mu);
    // With id 0 the link has already run. If the parent ended after Add, this context is done and
    // Cancel will not come back to undo a link stored now.
    if (!s->done && id != 0) {
      s->parent = ps;
      s->parentCallback = id;
    }
  }
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent.s_, parent.Deadline());
  std::weak_ptr<detail::ContextState> weak = s;
  return {Context(s, parent.v_), [weak] {
            if (auto c = weak.lock()) c->Cancel(kContextCanceled);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto pd = parent.Deadline();
  // The earlier deadline counts: with 2 s left on the parent, a request for 5 s gives 2 s.
  if (pd && *pd < deadline) deadline = *pd;
  auto s = NewChild(parent.s_, deadline);
  std::weak_ptr<detail::ContextState> weak = s;
  if (deadline <= Clock::now()) {
    s->Cancel(kContextDeadlineExceeded);
  } else {
    uint64_t tid = timer::AfterFunc(deadline, [weak] {
      if (auto c = weak.lock()) c->Cancel(kContextDeadlineExceeded);
    });
    std::lock_guard lock(s->mu);
    if (!s->done) s->timerId = tid;
  }
  return {Context(s, parent.v_), [weak] {
            if (auto c = weak.lock()) c->Cancel(kContextCanceled);
          }};
}

const std::any* Context::Value(std::type_index key) const {
  for (const detail::ContextValue* v = v_.get(); v; v = v->parent.get())
    if (v->key == key) return &v->value;
  return nullptr;
}

Context WithValueOf(const Context& parent, std::type_index key, std::any value) {
  auto v = std::make_shared<const detail::ContextValue>(detail::ContextValue{parent.v_, key, std::move(value)});
  return Context(parent.s_, std::move(v));
}

// Keeps the values but drops the deadline along with the cancellation, as both live in the state.
Context WithoutCancel(const Context& parent) { return Context(nullptr, parent.v_); }

Context ValueAwareContext(const Context& cancelCtx, const Context& valueCtx) {
  return Context(cancelCtx.s_, valueCtx.v_);
}

}  // namespace tolvan
