// Internal interface of the geojson converter: the functions each file
// defines and geojson.cpp binds, and the lookups they share.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pyargs.h"
#include "pyclass.h"
#include "workers.h"

namespace trazel::geoconv {
namespace py = pybind11;

// ---------------------------------------------------------------- shared
// geojson.cpp

// A name bound in the module (outside functions, types, constants), looked
// up at call time.
py::object G(const char* name);

// Raises the module's ConverterError with the message.
[[noreturn]] void raise_converter(const std::string& msg);

// skipped[key] += n through the mapping's own item access, so a counter
// reads a missing key as 0 and a plain dict raises KeyError.
void count(py::handle skipped, py::handle key, int64_t n = 1);
inline void count(py::handle skipped, const char* key, int64_t n = 1) { count(skipped, py::str(key), n); }

// The skip counter of the conversion that is reading its vectors on this
// thread, for what a reader leaves out; null while none is. Set for the
// guard's lifetime, the one before it restored after.
class ReadingSkips {
 public:
  explicit ReadingSkips(py::handle skipped);
  ~ReadingSkips();
  ReadingSkips(const ReadingSkips&) = delete;
  ReadingSkips& operator=(const ReadingSkips&) = delete;
  static py::handle current();

 private:
  py::handle previous_;
};

// pathlib.Path(v).
py::object as_path(py::handle v);

// A new dict of a record's `attributes` (empty when they are absent or empty).
py::object attributes_copy(py::handle record);

// A UserWarning that points at the Python line which called into the converter.
void warn_user(const py::str& msg);

// ----------------------------------------------------------- options
// geojson_options.cpp

void def_options(py::module_& m);
// Local ConverterError / ConverterResult for when the base module is unusable.
void def_local_types(py::module_& m);

// ------------------------------------------------------------ vectors
// geojson_vectors.cpp, geojson_shapefile.cpp, geojson_codepage.cpp

py::tuple read_vectors(py::object path, py::object assume_crs);
py::tuple read_geojson(py::object path, py::object assume_crs);
py::object crs_from_geojson(py::object d);
py::object find_prj(py::object path);
py::tuple read_shapefile(py::object path, py::object assume_crs);
// The Python codec of the code page that the .cpg beside a Shapefile names;
// None without one, for a code page that Python does not know, and for one
// that no attribute table can be in (UTF-16, punycode).
py::object shapefile_encoding(py::handle shp);

// ------------------------------------------------- explosion, labels
// geojson_explode.cpp

py::object explode_feature(py::object geom, py::object polygons, py::object skipped);
py::list ring_lines(py::object poly);
py::tuple resolve_label(py::object props, py::object opts, py::object labelspace, py::object skipped);

// -------------------------------------------------------------- files
// geojson_files.cpp

void write_image(py::object img, py::object path);
py::str relpath(py::object path, py::object root);

// The picture as a C-contiguous (H, W, 3) uint8 array when it is one natively
// (then it is encoded without cv2's binding); None otherwise.
py::object native_rgb8(py::handle img);

// An encoded picture: the codec's bytes, or its failure (ok false), or the
// exception the conversion or the codec threw.
struct Encoded {
  bool ok = false;
  std::vector<unsigned char> bytes;
  std::exception_ptr error;
};

// write_image's steps around the encoding, for pictures encoded elsewhere:
// the folder first, then the encoder's error or the bytes through the
// temporary file.
void make_parent_dir(py::handle path);
void store_encoded(const Encoded& e, py::handle path);

// ------------------------------------------------------------ encoding
// geojson_encoder.cpp

// RGB8 rows (C order) converted to BGR and encoded by the suffix's codec.
// Touches no Python object: callable without the GIL; starts no thread.
Encoded encode_rgb8(const uint8_t* rgb, int h, int w, const std::string& ext);

// The room reserved for the encoded bytes of a picture of `pixel_bytes`
// bytes: more than PNG's stored form of incompressible pixels (a filter
// byte a row, deflate's and the chunks' framing), which codecs exceed only
// in rare cases; the encoded bytes then grow beyond it.
double encoded_bound(double pixel_bytes);

// Threads for chip encoding: the usable CPUs, at most 8, unless the
// environment's OSTREL_TRAZEL_ENCODE_THREADS names a number.
size_t encode_threads();

// Chip pictures encoded on the worker pool in any order; the caller collects
// each job's result with wait(). The workers are held from construction to
// destruction, which drops the jobs that no worker has taken, waits for the
// others and lets the workers end.
class ChipEncoder {
 public:
  struct Job {
    std::vector<uint8_t> rgb;  // the job's own copy of the picture, freed once encoded
    int h = 0, w = 0;
    std::string ext;
    Encoded out;
    workers::TaskRef task;
  };

  // Holds pool workers up to `threads`: as many as the system lets start.
  explicit ChipEncoder(size_t threads);
  ~ChipEncoder();
  ChipEncoder(const ChipEncoder&) = delete;
  ChipEncoder& operator=(const ChipEncoder&) = delete;

  std::shared_ptr<Job> submit(std::vector<uint8_t> rgb, int h, int w, std::string ext);
  size_t workers() const { return crew_.workers(); }
  bool done(const Job& job) const;
  // Blocks, with the GIL released, until the job is encoded (here, when no
  // worker has taken it).
  Encoded& wait(Job& job);

 private:
  workers::Crew crew_;
  std::deque<std::shared_ptr<Job>> jobs_;  // submitted; the oldest may have ended
};

// ------------------------------------------------------------ box index
// geojson_index.cpp

using Box = std::array<double, 4>;  // x0, y0, x1, y1

class BoxIndex {
 public:
  // Boxes in raster pixels over a W x H raster, bucketed in cells of about `cell` pixels.
  BoxIndex(std::vector<Box> boxes, double W, double H, double cell);
  // Positions of the boxes that meet q (touching included), ascending.
  std::vector<int64_t> query(const Box& q);

 private:
  int64_t cell_of(double v, int64_t n) const;

  std::vector<Box> boxes_;
  double cell_ = 1.0;
  int64_t nx_ = 0, ny_ = 0;
  std::vector<std::vector<int64_t>> buckets_;
  std::vector<uint64_t> seen_;  // query stamp per box: each box reported once
  uint64_t stamp_ = 0;
};

// ----------------------------------------------------------- emission
// geojson_whole.cpp, geojson_tiled.cpp, geojson_pipeline.cpp

void emit_whole(py::object doc, py::object parent_lines, py::object src, py::object georef, py::object W,
                py::object H, py::object opts, py::object out_dir, py::object skipped, py::object dtype);
py::tuple emit_tiled(py::object doc, py::object parent_lines, py::object src, py::object georef, py::object W,
                     py::object H, py::object opts, py::object out_dir, py::object skipped);
py::object convert_geo(py::object vectors, py::object labelspace, py::object out_dir, py::object opts,
                       py::object raster, py::object image, py::object bounds, py::object bounds_crs);

}  // namespace trazel::geoconv
