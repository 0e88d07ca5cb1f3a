// Set pixels of a canvas as sorted rows, and dilation evaluated only at the
// pixels where it is read.
//
// A drawn line sets a few pixels of a large canvas, so the scores never need
// a whole dilated canvas: a pixel p of the dilation of src by an element is
// set exactly when some src pixel lies at p + (dx, dy) for a cell (dx, dy) of
// the element, which is what OpenCV's dilate computes with its default
// anchor and a constant border that never sets a pixel.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "rastergrade.h"

namespace trazel::rastergrade {

void Box::add(const Box& b) {
  if (b.empty()) return;
  if (empty()) {
    *this = b;
    return;
  }
  x0 = std::min(x0, b.x0);
  y0 = std::min(y0, b.y0);
  x1 = std::max(x1, b.x1);
  y1 = std::max(y1, b.y1);
}

namespace {

constexpr int kWords = 8;  // words per block

uint64_t load_word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether any of the kWords words at p is non-zero.
bool any_set(const uint8_t* p) {
  uint64_t any = 0;
  for (int i = 0; i < kWords; ++i) any |= load_word(p + 8 * i);
  return any != 0;
}

}  // namespace

// Appends the columns of the set bytes of the word at column x and zeroes it.
void PixelRows::take_word(uint8_t* p, int x) {
  uint64_t w = load_word(p + x);
  if (!w) return;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Canvas bytes are 0 or 1: one bit per set byte, the lowest byte first.
  for (; w; w &= w - 1) cols_.push_back(x + __builtin_ctzll(w) / 8);
#else
  for (int k = 0; k < 8; ++k)
    if (p[x + k]) cols_.push_back(x + k);
#endif
  std::memset(p + x, 0, 8);
}

void PixelRows::take(cv::Mat& canvas, const Box& box) {
  cols_.clear();
  start_.assign(1, 0);
  y0_ = box.empty() ? 0 : box.y0;
  if (box.empty()) return;
  for (int y = box.y0; y <= box.y1; ++y) {
    uint8_t* p = canvas.ptr<uint8_t>(y);
    int x = box.x0;
    // Nearly all of a canvas is zero: skip it a block at a time.
    for (; x + 8 * kWords <= box.x1 + 1; x += 8 * kWords)
      if (any_set(p + x))
        for (int i = 0; i < kWords; ++i) take_word(p, x + 8 * i);
    for (; x + 8 <= box.x1 + 1; x += 8) take_word(p, x);
    for (; x <= box.x1; ++x)
      if (p[x]) {
        cols_.push_back(x);
        p[x] = 0;
      }
    start_.push_back(cols_.size());
  }
}

std::vector<ElementRun> element_runs(const cv::Mat& element) {
  const int64_t cy = element.rows / 2, cx = element.cols / 2;
  std::vector<ElementRun> runs;
  for (int i = 0; i < element.rows; ++i) {
    const uint8_t* p = element.ptr<uint8_t>(i);
    for (int j = 0; j < element.cols;) {
      if (!p[j]) {
        ++j;
        continue;
      }
      int k = j;
      while (k + 1 < element.cols && p[k + 1]) ++k;
      runs.push_back({i - cy, j - cx, k - cx});
      j = k + 1;
    }
  }
  // Central rows first: a pixel near src is then found after few rows.
  std::stable_sort(runs.begin(), runs.end(),
                   [](const ElementRun& a, const ElementRun& b) { return std::abs(a.dy) < std::abs(b.dy); });
  return runs;
}

namespace {

// Marks the pixels of one row of `at` (columns q) that a run of the element
// reaches from the src columns s; both ascending, so one sweep serves.
int64_t mark_row(const int* q, size_t m, const int* s, const int* s_end, const ElementRun& run,
                 std::vector<char>& hit) {
  int64_t found = 0;
  for (size_t i = 0; i < m && s != s_end; ++i) {
    if (hit[i]) continue;
    const int64_t lo = q[i] + run.lo, hi = q[i] + run.hi;
    while (s != s_end && *s < lo) ++s;
    if (s != s_end && *s <= hi) {
      hit[i] = 1;
      ++found;
    }
  }
  return found;
}

}  // namespace

int64_t count_dilated_at(const PixelRows& at, const PixelRows& src, const std::vector<ElementRun>& element) {
  int64_t n = 0;
  std::vector<char> hit;
  for (int y = at.first_row(); y < at.end_row(); ++y) {
    auto [q, q_end] = at.row(y);
    const size_t m = static_cast<size_t>(q_end - q);
    if (!m) continue;
    hit.assign(m, 0);
    int64_t left = static_cast<int64_t>(m);
    for (const ElementRun& run : element) {
      auto [s, s_end] = src.row(y + run.dy);
      left -= mark_row(q, m, s, s_end, run, hit);
      if (!left) break;
    }
    n += static_cast<int64_t>(m) - left;
  }
  return n;
}

}  // namespace trazel::rastergrade
