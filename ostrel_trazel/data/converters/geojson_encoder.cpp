// Picture encoding off the interpreter: one RGB8 picture to the bytes of its
// codec, and chip pictures encoded on the worker pool while the caller's
// thread goes on reading windows. The encoding touches no Python object.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "geojson.h"

namespace trazel::geoconv {

namespace {

// A BGR8 picture to the bytes of the suffix's codec, or its failure. The
// codec appends to the reserved room without moving what it wrote.
Encoded encode_bgr8(const cv::Mat& bgr, const std::string& ext) {
  Encoded out;
  try {
    out.bytes.reserve(static_cast<size_t>(encoded_bound(static_cast<double>(bgr.total() * bgr.elemSize()))));
    out.ok = cv::imencode(ext, bgr, out.bytes);
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

// An RGB8 copy of one's own turned into BGR where it lies and encoded. The
// channels are swapped here rather than by cv::cvtColor, which spreads a
// large picture over OpenCV's own threads: started where the pool could
// start none, they would fail (or abort the process) under the same limit.
Encoded encode_own_rgb8(std::vector<uint8_t>& rgb, int h, int w, const std::string& ext) {
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) std::swap(rgb[i], rgb[i + 2]);
  return encode_bgr8(cv::Mat(h, w, CV_8UC3, rgb.data()), ext);
}

}  // namespace

double encoded_bound(double pixel_bytes) { return pixel_bytes + pixel_bytes / 64 + 65536; }

Encoded encode_rgb8(const uint8_t* rgb, int h, int w, const std::string& ext) {
  std::vector<uint8_t> copy;
  try {
    copy.assign(rgb, rgb + 3 * static_cast<size_t>(h) * static_cast<size_t>(w));
  } catch (...) {
    Encoded out;
    out.error = std::current_exception();
    return out;
  }
  return encode_own_rgb8(copy, h, w, ext);
}

size_t encode_threads() {
  // A positive whole number in the environment overrides the default (1 encodes on the caller's thread).
  if (const char* env = std::getenv("OSTREL_TRAZEL_ENCODE_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && n >= 1) return static_cast<size_t>(std::min(n, 64L));
  }
  return std::min<size_t>(workers::usable_cpus(), 8);
}

// A thread the system refuses to start (a process or memory limit) leaves
// the work to those that did start; with none, the caller encodes alone.
ChipEncoder::ChipEncoder(size_t threads) : crew_(threads) {}

ChipEncoder::~ChipEncoder() {
  py::gil_scoped_release nogil;
  for (const std::shared_ptr<Job>& job : jobs_) workers::drop(job->task);
}

std::shared_ptr<ChipEncoder::Job> ChipEncoder::submit(std::vector<uint8_t> rgb, int h, int w, std::string ext) {
  while (!jobs_.empty() && workers::done(jobs_.front()->task)) jobs_.pop_front();
  auto job = std::make_shared<Job>();
  job->rgb = std::move(rgb);
  job->h = h;
  job->w = w;
  job->ext = std::move(ext);
  // Stored before its task is queued, so that it outlives the task whatever
  // fails after (the destructor drops or waits for every stored job's task).
  jobs_.push_back(job);
  Job* j = job.get();
  try {
    job->task = crew_.submit([j] {
      j->out = encode_own_rgb8(j->rgb, j->h, j->w, j->ext);
      std::vector<uint8_t>().swap(j->rgb);
    });
  } catch (...) {
    jobs_.pop_back();  // nothing was queued
    throw;
  }
  return job;
}

bool ChipEncoder::done(const Job& job) const { return workers::done(job.task); }

Encoded& ChipEncoder::wait(Job& job) {
  py::gil_scoped_release nogil;
  workers::wait(job.task);
  return job.out;
}

}  // namespace trazel::geoconv
