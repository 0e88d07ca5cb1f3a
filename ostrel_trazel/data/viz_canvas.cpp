// Canvases: any picture as a fresh 8-bit RGB array, NumPy arrays as cv::Mat
// headers over their buffers, and the channel reversal between RGB and BGR.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <climits>

#include "viz.h"

namespace trazel::viz {

namespace {

// Copies above this many bytes run without the GIL.
constexpr py::ssize_t kHeavyBytes = 1 << 16;

template <class F>
void maybe_nogil(py::ssize_t bytes, F&& f) {
  if (bytes >= kHeavyBytes) {
    nogil(f);
  } else {
    f();
  }
}

py::module_ numpy() { return py::module_::import("numpy"); }

std::vector<py::ssize_t> shape_vec(const py::array& a) { return std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()); }

template <class T>
using CArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Integers and booleans: clipped into 0..255.
template <class T>
py::array ints_to_u8(const py::array& a) {
  CArray<T> src(a);
  py::array_t<uint8_t> out(shape_vec(src));
  const T* s = src.data();
  uint8_t* d = out.mutable_data();
  const py::ssize_t n = src.size();
  maybe_nogil(n, [&] {
    for (py::ssize_t i = 0; i < n; ++i) {
      T v = s[i];
      if constexpr (std::is_same_v<T, bool>) {
        d[i] = v ? 1 : 0;
      } else if constexpr (std::is_signed_v<T>) {
        d[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      } else {
        d[i] = static_cast<uint8_t>(v > 255 ? 255 : v);
      }
    }
  });
  return std::move(out);
}

// Floats: times 255 (in T's own precision, as NumPy multiplies) when the
// maximum over all samples is at most 1, then clipped and truncated. A NaN
// maximum (any NaN sample) is not at most 1; a NaN sample becomes 0.
template <class T>
py::array floats_to_u8(const py::array& a) {
  CArray<T> src(a);
  const py::ssize_t n = src.size();
  if (n == 0) raise_value("zero-size array to reduction operation maximum which has no identity");
  py::array_t<uint8_t> out(shape_vec(src));
  const T* s = src.data();
  uint8_t* d = out.mutable_data();
  maybe_nogil(n, [&] {
    bool nan = false;
    T top = s[0];
    for (py::ssize_t i = 0; i < n; ++i) {
      if (std::isnan(s[i])) nan = true;
      else if (s[i] > top || std::isnan(top)) top = s[i];
    }
    const bool scale = !nan && top <= T(1.0);
    for (py::ssize_t i = 0; i < n; ++i) {
      T v = scale ? s[i] * T(255.0) : s[i];
      if (std::isnan(v)) v = T(0);
      d[i] = static_cast<uint8_t>(v < T(0) ? T(0) : (v > T(255) ? T(255) : v));
    }
  });
  return std::move(out);
}

// Other element types (half floats, long doubles, objects, ...) go through
// NumPy itself: the same steps on the host's own arithmetic.
py::array numpy_to_u8(const py::array& a) {
  py::module_ np = numpy();
  py::object x = a;
  if (py::str(a.dtype().attr("kind")).cast<std::string>() == "f" && x.attr("max")() <= py::float_(1.0))
    x = x * py::float_(255.0);
  x = np.attr("clip")(x, 0, 255).attr("astype")(np.attr("uint8"));
  return CArray<uint8_t>(x);
}

// The samples of `a` as a C-contiguous uint8 array of the same shape;
// `fresh` tells whether it is a new array (else it is `a` itself).
py::array to_u8(const py::array& a, bool& fresh) {
  const char kind = a.dtype().kind();
  const py::ssize_t size = a.itemsize();
  fresh = true;
  if (kind == 'u' && size == 1) {
    py::array c = CArray<uint8_t>(a);
    fresh = !c.is(a);
    return c;
  }
  if (kind == 'b') return ints_to_u8<bool>(a);
  if (kind == 'i') {
    if (size == 1) return ints_to_u8<int8_t>(a);
    if (size == 2) return ints_to_u8<int16_t>(a);
    if (size == 4) return ints_to_u8<int32_t>(a);
    if (size == 8) return ints_to_u8<int64_t>(a);
  }
  if (kind == 'u') {
    if (size == 2) return ints_to_u8<uint16_t>(a);
    if (size == 4) return ints_to_u8<uint32_t>(a);
    if (size == 8) return ints_to_u8<uint64_t>(a);
  }
  if (kind == 'f') {
    if (size == 4) return floats_to_u8<float>(a);
    if (size == 8) return floats_to_u8<double>(a);
  }
  return numpy_to_u8(a);
}

// Samples with C channels (1, or at least 3) as (H, W, 3): one channel is
// repeated, from three on the first three are kept.
py::array_t<uint8_t> three_channels(const uint8_t* s, py::ssize_t h, py::ssize_t w, py::ssize_t c) {
  py::array_t<uint8_t> out({h, w, py::ssize_t(3)});
  uint8_t* d = out.mutable_data();
  const py::ssize_t n = h * w;
  maybe_nogil(n * 3, [&] {
    if (c == 1) {
      for (py::ssize_t i = 0; i < n; ++i) d[3 * i] = d[3 * i + 1] = d[3 * i + 2] = s[i];
    } else {
      for (py::ssize_t i = 0; i < n; ++i) std::memcpy(d + 3 * i, s + c * i, 3);
    }
  });
  return out;
}

// The OpenCV depth of an array's element type, -1 where cv2 has none.
int cv_depth(const py::array& a) {
  const char kind = a.dtype().kind();
  const py::ssize_t size = a.itemsize();
  if (a.dtype().attr("byteorder").cast<std::string>() == ">") return -1;
  if (kind == 'u' && size == 1) return CV_8U;
  if (kind == 'i' && size == 1) return CV_8S;
  if (kind == 'u' && size == 2) return CV_16U;
  if (kind == 'i' && size == 2) return CV_16S;
  if (kind == 'i' && size == 4) return CV_32S;
  if (kind == 'f' && size == 4) return CV_32F;
  if (kind == 'f' && size == 8) return CV_64F;
  return -1;
}

}  // namespace

py::array asarray(py::handle x) { return numpy().attr("asarray")(x); }

py::array ensure_rgb_u8(py::handle img) {
  py::array a = asarray(img);
  bool fresh = false;
  py::array u8 = to_u8(a, fresh);
  const uint8_t* s = static_cast<const uint8_t*>(u8.data());
  if (u8.ndim() == 2) return three_channels(s, u8.shape(0), u8.shape(1), 1);
  if (u8.ndim() == 3 && (u8.shape(2) == 1 || u8.shape(2) == 4))
    return three_channels(s, u8.shape(0), u8.shape(1), u8.shape(2));
  if (fresh) return u8;
  py::array_t<uint8_t> copy(shape_vec(u8));
  maybe_nogil(u8.nbytes(), [&] {
    if (u8.nbytes()) std::memcpy(copy.mutable_data(), s, static_cast<size_t>(u8.nbytes()));
  });
  return std::move(copy);
}

cv::Mat mat_over(py::handle obj, const char* func, const char* arg, bool writeable, py::object* keep) {
  const std::string name(arg);
  if (!py::isinstance<py::array>(obj)) throw_cv_arg(func, name + " is not a numpy array, neither a scalar");
  py::array a = py::reinterpret_borrow<py::array>(obj);
  const int depth = cv_depth(a);
  if (depth < 0) throw_cv_arg(func, name + " data type = " + std::to_string(a.dtype().num()) + " is not supported");
  const py::ssize_t cn = a.ndim() == 3 ? a.shape(2) : 1;
  const bool empty = a.size() == 0;
  if ((a.ndim() != 2 && a.ndim() != 3) || cn < 1 || cn > CV_CN_MAX || (writeable && empty) ||
      a.shape(0) > INT_MAX || a.shape(1) > INT_MAX)
    throw_cv_arg(func, "Layout of the array " + name + " is incompatible with cv::Mat");
  if (!(a.flags() & py::array::c_style)) {
    if (writeable) throw_cv_arg(func, "Layout of the output array " + name + " is incompatible with cv::Mat");
    *keep = numpy().attr("ascontiguousarray")(a);
    a = py::reinterpret_borrow<py::array>(*keep);
  }
  // Writing into a read-only buffer (an immutable bytes object, say) would
  // corrupt memory that other objects share.
  if (writeable && !a.writeable()) throw_cv_arg(func, "the output array " + name + " is read-only");
  const int type = CV_MAKETYPE(depth, static_cast<int>(cn));
  void* data = const_cast<void*>(a.data());
  return cv::Mat(static_cast<int>(a.shape(0)), static_cast<int>(a.shape(1)), type, data,
                 empty ? cv::Mat::AUTO_STEP : static_cast<size_t>(a.strides(0)));
}

py::array_t<uint8_t> filled_u8(const std::vector<py::ssize_t>& shape, uint8_t value) {
  py::array_t<uint8_t> out(shape);
  maybe_nogil(out.nbytes(), [&] {
    if (out.nbytes()) std::memset(out.mutable_data(), value, static_cast<size_t>(out.nbytes()));
  });
  return out;
}

py::array to_bgr(py::handle img) {
  py::array a = asarray(img);
  py::module_ np = numpy();
  if (a.ndim() != 3 || a.shape(2) < 3) return np.attr("ascontiguousarray")(a);
  if (truth(a.dtype().attr("hasobject"))) {
    py::object rev = a[py::make_tuple(py::ellipsis(), py::slice(py::none(), py::none(), py::int_(-1)))];
    return np.attr("ascontiguousarray")(rev);
  }
  py::array out(a.dtype(), shape_vec(a));
  const py::ssize_t h = a.shape(0), w = a.shape(1), c = a.shape(2), item = a.itemsize();
  const py::ssize_t s0 = a.strides(0), s1 = a.strides(1), s2 = a.strides(2);
  const char* src = static_cast<const char*>(a.data());
  char* dst = static_cast<char*>(out.mutable_data());
  maybe_nogil(out.nbytes(), [&] {
    for (py::ssize_t i = 0; i < h; ++i)
      for (py::ssize_t j = 0; j < w; ++j) {
        const char* px = src + i * s0 + j * s1;
        for (py::ssize_t k = 0; k < c; ++k, dst += item) std::memcpy(dst, px + (c - 1 - k) * s2, item);
      }
  });
  return out;
}

}  // namespace trazel::viz
