// Picture encoding off the interpreter: one RGB8 picture to the bytes of its
// codec, and a small pool of native threads that encodes chip pictures while
// the caller's thread goes on reading windows. Nothing here touches a Python
// object.
#include <sched.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

#include "geojson.h"

namespace trazel::geoconv {

Encoded encode_rgb8(const uint8_t* rgb, int h, int w, const std::string& ext) {
  Encoded out;
  try {
    cv::Mat src(h, w, CV_8UC3, const_cast<uint8_t*>(rgb));
    cv::Mat bgr;
    cv::cvtColor(src, bgr, cv::COLOR_RGB2BGR);
    out.ok = cv::imencode(ext, bgr, out.bytes);
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

namespace {

size_t usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

size_t encode_threads() {
  // A positive whole number in the environment overrides the default (1 encodes on the caller's thread).
  if (const char* env = std::getenv("OSTREL_TRAZEL_ENCODE_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && n >= 1) return static_cast<size_t>(std::min(n, 64L));
  }
  return std::min<size_t>(usable_cpus(), 8);
}

ChipEncoder::ChipEncoder(size_t threads) {
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    // A thread the system refuses to start (a process or memory limit) leaves
    // the work to those that did start; with none, the caller encodes alone.
    try {
      workers_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

ChipEncoder::~ChipEncoder() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : workers_) t.join();
}

std::shared_ptr<ChipEncoder::Job> ChipEncoder::submit(std::vector<uint8_t> rgb, int h, int w, std::string ext) {
  auto job = std::make_shared<Job>();
  job->rgb = std::move(rgb);
  job->h = h;
  job->w = w;
  job->ext = std::move(ext);
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(job);
  }
  work_.notify_one();
  return job;
}

bool ChipEncoder::done(const Job& job) {
  std::lock_guard<std::mutex> lock(mu_);
  return job.done;
}

Encoded& ChipEncoder::wait(Job& job) {
  py::gil_scoped_release nogil;
  std::unique_lock<std::mutex> lock(mu_);
  done_.wait(lock, [&] { return job.done; });
  return job.out;
}

void ChipEncoder::run() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;  // jobs still queued belong to a walk that failed: nobody waits for them
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Encoded out = encode_rgb8(job->rgb.data(), job->h, job->w, job->ext);
    std::vector<uint8_t>().swap(job->rgb);
    {
      std::lock_guard<std::mutex> lock(mu_);
      job->out = std::move(out);
      job->done = true;
    }
    done_.notify_all();
  }
}

}  // namespace trazel::geoconv
