// The four pixel counts of one bucket of one image.
//
// Lines are drawn on whole canvases (so clipping at the frame is exactly that
// of drawing on a mask of the frame's size); dilation and counting then run
// only over the box that holds every drawn pixel grown by the radius. Pixels
// outside that box are zero in every canvas and in every dilation, so the
// counts are those of the whole canvases.
#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "rastergrade.h"

namespace trazel::rastergrade {
namespace {

struct Box {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
  bool empty() const { return x1 < x0 || y1 < y0; }
  void add(const DrawLine& l) {
    if (l.x1 < l.x0 || l.y1 < l.y0) return;
    if (empty()) {
      *this = {l.x0, l.y0, l.x1, l.y1};
      return;
    }
    x0 = std::min(x0, l.x0);
    y0 = std::min(y0, l.y0);
    x1 = std::max(x1, l.x1);
    y1 = std::max(y1, l.y1);
  }
  cv::Rect grown(int64_t r, const Frame& f) const {
    // Growing beyond the canvas changes nothing (and keeps the sums in range).
    const int64_t g = std::min<int64_t>(std::max<int64_t>(r, 0), static_cast<int64_t>(f.w) + f.h);
    const int64_t gx0 = std::max<int64_t>(0, x0 - g), gy0 = std::max<int64_t>(0, y0 - g);
    const int64_t gx1 = std::min<int64_t>(f.w - 1, x1 + g), gy1 = std::min<int64_t>(f.h - 1, y1 + g);
    return cv::Rect(static_cast<int>(gx0), static_cast<int>(gy0), static_cast<int>(gx1 - gx0 + 1),
                    static_cast<int>(gy1 - gy0 + 1));
  }
};

int64_t count_set(const cv::Mat& a) {
  int64_t n = 0;
  for (int y = 0; y < a.rows; ++y) {
    const uint8_t* p = a.ptr<uint8_t>(y);
    for (int x = 0; x < a.cols; ++x) n += p[x] != 0;
  }
  return n;
}

int64_t count_both(const cv::Mat& a, const cv::Mat& b) {
  int64_t n = 0;
  for (int y = 0; y < a.rows; ++y) {
    const uint8_t* p = a.ptr<uint8_t>(y);
    const uint8_t* q = b.ptr<uint8_t>(y);
    for (int x = 0; x < a.cols; ++x) n += (p[x] != 0) & (q[x] != 0);
  }
  return n;
}

}  // namespace

BucketScorer::BucketScorer(const Frame& f)
    : f_(f),
      pred_(cv::Mat::zeros(f.h, f.w, CV_8U)),
      gt_(cv::Mat::zeros(f.h, f.w, CV_8U)),
      tol_(cv::Mat::zeros(f.h, f.w, CV_8U)),
      dil_(cv::Mat::zeros(f.h, f.w, CV_8U)) {}

const cv::Mat& BucketScorer::kernel(int r) {
  if (r != kernel_r_) {
    kernel_ = ellipse_kernel(r);
    kernel_r_ = r;
  }
  return kernel_;
}

Counts BucketScorer::score(const BucketLines& lines, int64_t radius) {
  Box box;
  for (const auto* group : {&lines.pred, &lines.gt, &lines.crowd})
    for (const DrawLine* l : *group) box.add(*l);
  if (box.empty()) return {0, 0, 0, 0};
  const bool crowd = !lines.crowd.empty();
  for (const DrawLine* l : lines.pred) draw(pred_, *l);
  for (const DrawLine* l : lines.gt) {
    draw(gt_, *l);
    if (crowd) draw(tol_, *l);
  }
  for (const DrawLine* l : lines.crowd) draw(tol_, *l);

  const cv::Rect roi = box.grown(radius, f_);
  const cv::Mat pred = pred_(roi), gt = gt_(roi), tol = crowd ? tol_(roi) : gt;
  Counts c{};
  c[1] = count_set(pred);
  c[3] = count_set(gt);
  if (radius <= 0) {
    c[0] = count_both(pred, tol);
    c[2] = count_both(gt, pred);
  } else if (radius >= static_cast<int64_t>(roi.width) + roi.height) {
    // The element spans the whole box from every pixel of it.
    c[0] = count_set(tol) > 0 ? c[1] : 0;
    c[2] = c[1] > 0 ? c[3] : 0;
  } else {
    const cv::Mat& k = kernel(static_cast<int>(radius));
    cv::Mat dil = dil_(roi);
    cv::dilate(tol, dil, k);
    c[0] = count_both(pred, dil);
    cv::dilate(pred, dil, k);
    c[2] = count_both(gt, dil);
  }
  pred_(roi).setTo(0);
  gt_(roi).setTo(0);
  if (crowd) tol_(roi).setTo(0);
  return c;
}

}  // namespace trazel::rastergrade
