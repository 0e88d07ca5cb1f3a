// The worker pool: one queue of tasks under one lock, served by the workers
// of the crews held. The pool object is never destroyed: a crew held on a
// thread that outlives the interpreter's end may still use it.
#include "workers.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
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

constexpr std::chrono::seconds kRetryAfter(1);

}  // namespace

size_t usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

class Pool {
 public:
  // A new holder; starts workers up to `threads`. Returns the workers that run.
  size_t hold(size_t threads) {
    std::lock_guard<std::mutex> lock(mu_);
    ++holders_;
    threads = std::min(threads, most_);
    if (threads_.size() >= threads) return threads_.size();
    // A refused thread is not tried at every call: calls held below their
    // workers by a limit would otherwise pay for a failing start each time.
    if (refused_ && std::chrono::steady_clock::now() - refused_at_ < kRetryAfter) return threads_.size();
    // Workers of an earlier set that are still being joined count as alive.
    while (threads_.size() < threads && alive_ < most_) {
      if (!start_one()) break;
    }
    return threads_.size();
  }

  // The holder leaves; the last stops the workers and joins them.
  void release() {
    std::vector<std::thread> stopping;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (--holders_ > 0) return;
      ++generation_;
      stopping.swap(threads_);
    }
    work_.notify_all();
    for (std::thread& t : stopping) t.join();
    std::lock_guard<std::mutex> lock(mu_);
    alive_ -= stopping.size();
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
  // Starts one worker of the current set; false where the system refuses
  // it. Needs mu_.
  bool start_one() {
    try {
      threads_.emplace_back();  // room first, so that a started thread is always kept
      threads_.back() = std::thread([this, g = generation_] { serve(g); });
    } catch (const std::exception&) {
      if (!threads_.empty() && !threads_.back().joinable()) threads_.pop_back();
      refused_ = true;
      refused_at_ = std::chrono::steady_clock::now();
      return false;
    }
    ++alive_;
    return true;
  }

  // Serves the queue until the set of workers it belongs to is stopped.
  void serve(uint64_t generation) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return generation_ != generation || !queue_.empty(); });
      if (generation_ != generation) {
        // A task queued for the next set may have woken this worker instead.
        if (!queue_.empty()) work_.notify_one();
        return;
      }
      Task& t = *queue_.front();
      queue_.pop_front();  // the submitter's reference keeps the task until it has ended
      t.state = Task::State::running;
      run(t, lock);
    }
  }

  // Removes t from the queue when no worker has taken it yet. Needs mu_.
  bool take(Task& t) {
    if (t.state != Task::State::queued) return false;
    queue_.erase(std::find_if(queue_.begin(), queue_.end(), [&](const TaskRef& q) { return q.get() == &t; }));
    t.state = Task::State::running;
    return true;
  }

  // Runs a taken task outside the lock and marks it ended; the task is not
  // touched after that, since its submitter may then free it.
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
  const size_t most_ = usable_cpus();
  size_t holders_ = 0;
  std::vector<std::thread> threads_;  // the workers of the current set
  size_t alive_ = 0;                  // those and the stopped ones not joined yet
  uint64_t generation_ = 0;           // raised when a set is stopped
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

Crew::Crew(size_t threads) : pool_(&pool()), workers_(pool_->hold(threads)) {}

Crew::~Crew() { pool_->release(); }

TaskRef Crew::submit(std::function<void()> fn) { return pool_->submit(std::move(fn)); }

bool done(const TaskRef& task) { return task->pool->done(*task); }

void wait(const TaskRef& task) { task->pool->wait(*task); }

void drop(const TaskRef& task) { task->pool->drop(*task); }

void parallel_each(int64_t count, size_t threads, const std::function<void(int64_t)>& body) {
  if (count <= 0) return;
  Claims claims(count);
  const size_t wanted = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(threads), count));
  {
    std::optional<Crew> crew;
    Helpers helpers;  // dropped before the crew ends
    if (wanted > 1) {
      crew.emplace(wanted - 1);
      const size_t n = std::min(wanted - 1, crew->workers());
      // Room first: a queued task must never lose its only reference to a
      // failing push_back while a worker may already run it.
      helpers.tasks.reserve(n);
      for (size_t h = 0; h < n; ++h) helpers.tasks.push_back(crew->submit([&claims, &body] { drain(claims, body); }));
    }
    drain(claims, body);
  }
  if (claims.error) std::rethrow_exception(claims.error);
}

}  // namespace trazel::workers
