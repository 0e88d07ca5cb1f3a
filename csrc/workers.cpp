// The worker pool: one queue of tasks under one lock, served by detached
// threads that live as long as the process. The pool object is never
// destroyed, since its workers may still wait on it while the process ends.
#include "workers.h"

#include "torch_team.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace trazel::workers {

class Pool;

struct Task {
  enum class State { queued, running, ended };
  Task(Pool* p, std::function<void()> f) : pool(p), fn(std::move(f)) {}
  Pool* const pool;
  std::function<void()> fn;
  State state = State::queued;
  std::exception_ptr error;
};

namespace {

constexpr size_t kMaxThreads = 64;
constexpr std::chrono::seconds kRetryAfter(1);

thread_local bool on_worker = false;

}  // namespace

class Pool {
 public:
  size_t start(size_t threads) {
    std::lock_guard<std::mutex> lock(mu_);
    threads = std::min(threads, kMaxThreads);
    if (threads_ >= threads) return threads_;
    // A refused thread is not tried at every call: a pool held below its
    // size by a limit would otherwise pay for a failing start each time.
    if (refused_ && std::chrono::steady_clock::now() - refused_at_ < kRetryAfter) return threads_;
    while (threads_ < threads) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::exception&) {
        refused_ = true;
        refused_at_ = std::chrono::steady_clock::now();
        break;
      }
      ++threads_;
    }
    return threads_;
  }

  TaskRef submit(std::function<void()> fn) {
    auto task = std::make_shared<Task>(this, std::move(fn));
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(task);
    }
    work_.notify_one();
    return task;
  }

  bool done(const Task& t) {
    std::lock_guard<std::mutex> lock(mu_);
    return t.state == Task::State::ended;
  }

  void wait(Task& t) {
    std::unique_lock<std::mutex> lock(mu_);
    if (take(t)) run(t, lock);
    ended_.wait(lock, [&] { return t.state == Task::State::ended; });
    lock.unlock();
    if (t.error) std::rethrow_exception(t.error);
  }

  void drop(Task& t) {
    std::function<void()> dropped;  // its captures are released outside the lock
    std::unique_lock<std::mutex> lock(mu_);
    if (take(t)) {
      dropped.swap(t.fn);
      t.state = Task::State::ended;
      return;
    }
    ended_.wait(lock, [&] { return t.state == Task::State::ended; });
  }

 private:
  void serve() {
    on_worker = true;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      TaskRef t = std::move(queue_.front());
      queue_.pop_front();
      t->state = Task::State::running;
      run(*t, lock);
      // Outside the lock: the last reference may free an error whose
      // release takes the GIL.
      lock.unlock();
      t.reset();
      lock.lock();
    }
  }

  // Removes t from the queue when no worker has taken it yet. Needs mu_.
  bool take(Task& t) {
    if (t.state != Task::State::queued) return false;
    queue_.erase(std::find_if(queue_.begin(), queue_.end(), [&](const TaskRef& q) { return q.get() == &t; }));
    t.state = Task::State::running;
    return true;
  }

  // Runs a taken task outside the lock and marks it ended.
  void run(Task& t, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    try {
      t.fn();
    } catch (...) {
      t.error = std::current_exception();
    }
    t.fn = nullptr;
    lock.lock();
    t.state = Task::State::ended;
    ended_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable work_, ended_;
  std::deque<TaskRef> queue_;
  size_t threads_ = 0;
  bool refused_ = false;
  std::chrono::steady_clock::time_point refused_at_;
};

namespace {

// The process's pool. A forked child has only the thread that forked, so it
// leaves the parent's pool (and its lock, which a worker may have held) as
// it is and starts a new one on first use.
std::mutex g_mu;
Pool* g_pool = nullptr;

void before_fork() { g_mu.lock(); }
void after_fork_in_parent() { g_mu.unlock(); }
void after_fork_in_child() {
  g_pool = nullptr;
  g_mu.unlock();
}

Pool& pool() {
  static const int registered = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  (void)registered;
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_pool) g_pool = new Pool;
  return *g_pool;
}

// The indices of one parallel_each call, claimed one at a time.
struct Claims {
  explicit Claims(int64_t n) : count(n) {}
  const int64_t count;
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::exception_ptr error;
};

void drain(Claims& c, const std::function<void(int64_t)>& body) {
  for (int64_t i; (i = c.next.fetch_add(1)) < c.count;) {
    if (c.failed.load()) continue;
    try {
      body(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(c.mu);
      if (!c.error) c.error = std::current_exception();
      c.failed = true;
    }
  }
}

// Helper tasks of one call, each dropped or waited for before the call
// returns (or unwinds), since they refer to its stack.
struct Helpers {
  std::vector<TaskRef> tasks;
  ~Helpers() {
    for (const TaskRef& t : tasks) drop(t);
  }
};

}  // namespace

size_t start(size_t threads) {
  // torch's team of this thread first, and the pool takes what the system
  // leaves beside it. Where the team itself cannot form (fewer threads to
  // spare than torch's thread count minus one), or several threads run
  // torch at once under such a limit, libgomp ends the process here, as it
  // would at torch's own next parallel operation: that is left as it is.
  // No team is formed on a worker: work there keeps torch's operations on
  // the worker itself (keep_torch_on_this_thread).
  if (!on_worker) form_torch_team();
  return pool().start(threads);
}

TaskRef submit(std::function<void()> fn) { return pool().submit(std::move(fn)); }

bool done(const TaskRef& task) { return task->pool->done(*task); }

void wait(const TaskRef& task) { task->pool->wait(*task); }

void drop(const TaskRef& task) { task->pool->drop(*task); }

void parallel_each(int64_t count, size_t threads, const std::function<void(int64_t)>& body) {
  if (count <= 0) return;
  Claims claims(count);
  const size_t wanted = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(threads), count));
  {
    Helpers helpers;
    const size_t n = wanted > 1 ? std::min(wanted - 1, start(wanted - 1)) : 0;
    for (size_t h = 0; h < n; ++h) helpers.tasks.push_back(submit([&claims, &body] { drain(claims, body); }));
    drain(claims, body);
  }
  if (claims.error) std::rethrow_exception(claims.error);
}

}  // namespace trazel::workers
