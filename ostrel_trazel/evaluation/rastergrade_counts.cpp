// The four pixel counts of one bucket of one image.
//
// Lines are drawn on a canvas of the frame's size, so clipping at the frame is
// exactly that of rasterize_lines_mask. Each mask (predictions, ground truth,
// tolerance) is drawn in turn and read back as its set pixels, which zeroes
// the canvas for the next; reading covers the box of the mask's lines, which
// holds every pixel they set. The dilated masks are evaluated only at the
// pixels they are counted on: the counts are those of dilating and AND-ing
// whole canvases.
#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "rastergrade.h"

namespace trazel::rastergrade {
namespace {

Box box_of(const std::vector<const DrawLine*>& lines) {
  Box b;
  for (const DrawLine* l : lines) b.add(*l);
  return b;
}

}  // namespace

BucketScorer::BucketScorer(const Frame& f) : canvas_(cv::Mat::zeros(f.h, f.w, CV_8U)) {}

void BucketScorer::take(const std::vector<const DrawLine*>& lines, const Box& box, PixelRows& out) {
  for (const DrawLine* l : lines) draw(canvas_, *l);
  out.take(canvas_, box);
}

const std::vector<ElementRun>& BucketScorer::element(int64_t r) {
  // Every radius of 0 or less is the one-cell element; one key for all of
  // them keeps them apart from the mark of no element built yet.
  r = std::max<int64_t>(r, 0);
  if (r != element_r_) {
    element_ = r > 0 ? element_runs(ellipse_kernel(static_cast<int>(r))) : std::vector<ElementRun>{{0, 0, 0}};
    element_r_ = r;
  }
  return element_;
}

// Pixels of `at` within the dilation of `src` by the radius; `within` holds
// the pixels of both. A radius of 0 or less dilates nothing.
int64_t BucketScorer::hits(const PixelRows& at, const PixelRows& src, const Box& within, int64_t radius) {
  if (at.size() == 0 || src.size() == 0) return 0;
  // Two pixels of the box are less than its width plus height apart in x plus
  // y, and the elliptical element holds every cell that close.
  if (radius > 0 && radius >= within.span()) return at.size();
  return count_dilated_at(at, src, element(radius));
}

Counts BucketScorer::score(const BucketLines& lines, int64_t radius) {
  const Box pred_box = box_of(lines.pred), gt_box = box_of(lines.gt);
  take(lines.pred, pred_box, pred_px_);
  take(lines.gt, gt_box, gt_px_);
  Box tol_box = gt_box;
  const PixelRows* tol = &gt_px_;
  if (!lines.crowd.empty()) {
    tol_box.add(box_of(lines.crowd));
    for (const DrawLine* l : lines.gt) draw(canvas_, *l);
    take(lines.crowd, tol_box, tol_px_);
    tol = &tol_px_;
  }
  Box both = pred_box;
  both.add(tol_box);
  return {hits(pred_px_, *tol, both, radius), pred_px_.size(), hits(gt_px_, pred_px_, both, radius),
          gt_px_.size()};
}

}  // namespace trazel::rastergrade
