#pragma once
// Jobs as C++20 coroutines. A job reads as plain sequential code; where it waits (on the
// network, a download turn, the reading pool) it gives its thread back, and goes on later
// on the executor it names. A thousand jobs waiting on their servers cost no thread.
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/executor.h"
#include "base/sync.h"

template <class T = void>
class Task;

namespace task_detail {

struct PromiseBase {
  std::coroutine_handle<> continuation = std::noop_coroutine();
  // Lazy: a task runs once it is awaited, so its caller's continuation is set first.
  std::suspend_always initial_suspend() noexcept { return {}; }
  struct Final {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      return h.promise().continuation;
    }
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { std::terminate(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  void return_value(T v) { value.emplace(std::move(v)); }
  T take() { return std::move(*value); }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() noexcept {}
};

}  // namespace task_detail

// A coroutine with one result, started by the first co_await on it, which resumes its
// awaiter when it ends (on whatever thread it ends on).
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = task_detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    h_.promise().continuation = caller;
    return h_;
  }
  T await_resume() { return h_.promise().take(); }

 private:
  friend promise_type;
  explicit Task(Handle h) noexcept : h_(h) {}
  Handle h_;
};

template <class T>
Task<T> task_detail::Promise<T>::get_return_object() noexcept {
  return Task<T>(Task<T>::Handle::from_promise(*this));
}
inline Task<void> task_detail::Promise<void>::get_return_object() noexcept {
  return Task<void>(Task<void>::Handle::from_promise(*this));
}

// Goes on on `executor`.
struct ResumeOn {
  Executor& executor;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { executor.post([h] { h.resume(); }); }
  void await_resume() const noexcept {}
};
inline ResumeOn resume_on(Executor& executor) { return {executor}; }

// Waits for a callback: `start` is handed a function that takes the result, which may be
// called on any thread, at once or later; the coroutine then goes on on `executor`.
template <class T, class Start>
class CallbackAwaiter {
 public:
  CallbackAwaiter(Executor& executor, Start start) : executor_(executor), start_(std::move(start)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    // The callback may end the coroutine, and this awaiter with it, before `start`
    // returns: nothing of the awaiter is touched once it is handed out.
    Start start = std::move(start_);
    start([this, h, &executor = executor_](T value) {
      result_.emplace(std::move(value));
      executor.post([h] { h.resume(); });
    });
  }
  T await_resume() { return std::move(*result_); }

 private:
  Executor& executor_;
  Start start_;
  std::optional<T> result_;
};
template <class T, class Start>
CallbackAwaiter<T, Start> on_callback(Executor& executor, Start start) {
  return {executor, std::move(start)};
}

// A one-time signal a coroutine can wait for: work running beside it (another coroutine,
// a task on a pool) sets it when done.
class Signal {
  struct State {
    explicit State(Executor& e) : executor(e) {}
    Executor& executor;
    std::mutex m;
    bool set = false;
    std::coroutine_handle<> waiter;
  };

 public:
  explicit Signal(Executor& executor) : state_(std::make_shared<State>(executor)) {}
  // Any thread, once.
  void set() const {
    std::coroutine_handle<> waiter;
    {
      std::lock_guard g(state_->m);
      state_->set = true;
      waiter = std::exchange(state_->waiter, {});
    }
    if (waiter) state_->executor.post([waiter] { waiter.resume(); });
  }

  class Wait {
   public:
    explicit Wait(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool await_ready() const {
      std::lock_guard g(state_->m);
      return state_->set;
    }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard g(state_->m);
      if (state_->set) return false;
      state_->waiter = h;
      return true;
    }
    void await_resume() const noexcept {}

   private:
    std::shared_ptr<State> state_;
  };
  // One waiter at a time.
  Wait wait() const { return Wait(state_); }

 private:
  std::shared_ptr<State> state_;
};

namespace task_detail {
// A coroutine that starts at once and frees itself when it ends: the root of a job.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};
}  // namespace task_detail

// Runs `task` on `executor` (never on the caller's thread) and calls `done` when it has
// ended, on the thread it ended on.
inline void start_on(Executor& executor, Task<void> task, std::function<void()> done) {
  [](Executor& e, Task<void> t, std::function<void()> d) -> task_detail::Detached {
    co_await resume_on(e);
    co_await t;
    d();
  }(executor, std::move(task), std::move(done));
}

// Runs `task` and blocks the caller until it has ended. Its steps run on the executors it
// names, or, for `loop`, on the caller's own thread. Never call it on an executor's
// thread that the task needs.
template <class T>
T sync_wait(Task<T> task, RunLoop* loop = nullptr) {
  std::optional<T> result;
  Handoff<bool> ended;
  auto wrap = [](Task<T> t, std::optional<T>& out, Handoff<bool>& end, RunLoop* l) -> task_detail::Detached {
    out.emplace(co_await t);
    if (l) l->stop();
    end.set(true);
  };
  wrap(std::move(task), result, ended, loop);
  if (loop) loop->run();
  ended.wait();
  return std::move(*result);
}

inline void sync_wait(Task<void> task, RunLoop* loop = nullptr) {
  Handoff<bool> ended;
  auto wrap = [](Task<void> t, Handoff<bool>& end, RunLoop* l) -> task_detail::Detached {
    co_await t;
    if (l) l->stop();
    end.set(true);
  };
  wrap(std::move(task), ended, loop);
  if (loop) loop->run();
  ended.wait();
}
