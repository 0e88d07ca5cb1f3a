// A Shapefile's attribute table read by record index, each value parsed on
// its own (see geojson_dbf.h).
#include "geojson_dbf.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace trazel::geoconv {

namespace {

// True for text that holds the surrogates by which errors="surrogateescape"
// stands for undecodable bytes.
bool has_escapes(py::handle v) {
  if (!PyUnicode_Check(v.ptr())) return false;
  const int kind = PyUnicode_KIND(v.ptr());
  if (kind == PyUnicode_1BYTE_KIND) return false;
  const void* data = PyUnicode_DATA(v.ptr());
  const Py_ssize_t n = PyUnicode_GET_LENGTH(v.ptr());
  for (Py_ssize_t j = 0; j < n; ++j) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, j);
    if (c >= 0xDC80 && c <= 0xDCFF) return true;
  }
  return false;
}

int64_t le16(const std::string& b, size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}

// Text that the C API decoded, or null when the bytes do not decode (a
// UnicodeError, cleared); any other error propagates.
py::object decoded(PyObject* r) {
  if (r) return py::reinterpret_steal<py::object>(r);
  if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) raise_pending();
  PyErr_Clear();
  return py::object();
}

// The result of a C-API number conversion; null when it raised a
// ValueError (text that spells no such number, which pyshp reads as None)
// or another ordinary error (a number out of range: unparsable).
py::object converted(PyObject* r, bool& unparsable) {
  if (r) return py::reinterpret_steal<py::object>(r);
  if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_pending();
  unparsable = unparsable || !PyErr_ExceptionMatches(PyExc_ValueError);
  PyErr_Clear();
  return py::object();
}

// A numeric field as pyshp reads it: the text before a NUL, without the '*'
// of a QGIS null; None when empty or when it spells no number. A whole
// number that only float() reads is truncated (1e3 gives 1000, 1e999 is
// out of range).
py::object number(const char* p, int64_t n, bool decimals, bool& unparsable) {
  std::string s(p, std::find(p, p + n, '\0'));
  s.erase(std::remove(s.begin(), s.end(), '*'), s.end());
  if (s.empty()) return py::none();
  py::bytes raw(s);
  if (!decimals)
    if (py::object whole = converted(PyNumber_Long(raw.ptr()), unparsable)) return whole;
  py::object v = converted(PyNumber_Float(raw.ptr()), unparsable);
  if (decimals || !v) return v ? v : py::object(py::none());
  py::object whole = converted(PyNumber_Long(v.ptr()), unparsable);
  return whole ? whole : py::object(py::none());
}

// A logical field: T, t, Y, y, 1 are true and F, f, N, n, 0 false, read as
// pyshp reads them (a value found in those letters); a blank or anything
// else is None.
py::object logical(const char* p, int64_t n) {
  const std::string s(p, n);
  if (s == " ") return py::none();
  if (std::string("YyTt1").find(s) != std::string::npos) return py::bool_(true);
  if (std::string("NnFf0").find(s) != std::string::npos) return py::bool_(false);
  return py::none();
}

}  // namespace

AttributeTable::AttributeTable(py::object reader, py::object codec, const std::function<int64_t()>& shape_count)
    : reader_(std::move(reader)), codec_(codec.is_none() ? py::str("utf-8") : codec) {
  if (!truth(reader_.attr("dbf"))) {  // pyshp's record walk raises its error for a missing .dbf
    py::object none_read;
    next_item(py::iter(reader_.attr("iterRecords")()), none_read);
  }
  codec_name_ = py::str(codec_).cast<std::string>();
  date_type_ = import_attr("datetime", "date");
  size_ = header_count_ = cfg_int(reader_.attr("numRecords"));
  const int ldid = static_cast<int>(read_layout());
  if (codec.is_none()) fallback_ = language_driver_codec(ldid);
  choose_stride(shape_count);
}

// Byte sizes from the header, which pyshp has read already (at least 32
// bytes), and each field's place and kind in a record. Returns the language
// driver id.
int64_t AttributeTable::read_layout() {
  const std::string head = stored_bytes(0, 32);
  header_size_ = le16(head, 8);
  header_record_size_ = le16(head, 10);
  int64_t offset = 0;
  bool first = true;  // pyshp lists the deletion flag as a field of its own
  for (py::handle h : py::list(reader_.attr("fields"))) {
    py::object f = py::reinterpret_borrow<py::object>(h);
    const int64_t size = cfg_int(f[py::int_(2)]);
    if (!first) {
      py::object name = f[py::int_(0)];
      if (has_escapes(name)) {
        bool replaced = false;
        name = redecode(name.attr("encode")(codec_, "surrogateescape"), replaced).attr("lstrip")();
        bad_names_ += replaced;
      }
      const std::string type = py::str(f[py::int_(1)]).cast<std::string>();
      Field field{name, Kind::text, truth(f[py::int_(3)]), offset, size};
      if (type == "N" || type == "F") field.kind = Kind::number;
      else if (type == "D") field.kind = Kind::date;
      else if (type == "L") field.kind = Kind::logical;
      fields_.push_back(field);
    }
    first = false;
    offset += size;
  }
  fields_size_ = offset;
  return static_cast<unsigned char>(head[29]);
}

// The stride (see Stride) from the file's size and the two counts.
void AttributeTable::choose_stride(const std::function<int64_t()>& shape_count) {
  py::object dbf = reader_.attr("dbf");
  dbf.attr("seek")(0, 2);
  const int64_t file_size = cfg_int(dbf.attr("tell")());
  const bool eof_byte = file_size > header_size_ && std::string(stored_bytes(file_size - 1, 1)) == "\x1a";
  // Whether the file is n records of `record_size` (n -1: no count).
  auto fits = [&](int64_t record_size, int64_t n) {
    const int64_t body = header_size_ + n * record_size;
    return n >= 0 && (file_size == body || (eof_byte && file_size == body + 1));
  };
  const int64_t header = header_record_size_, fields = fields_size_;
  // Where the header's length is the fields' and its count confirms it, no
  // count of shapes could change the stride or the number of records.
  const int64_t shapes = header == fields && fits(fields, header_count_) ? -1 : shape_count();
  // The length that counts n and m both confirm, the header's first; 0 for none.
  auto confirmed = [&](int64_t n, int64_t m) -> int64_t {
    if (header >= fields && fits(header, n) && fits(header, m)) return header;
    return fits(fields, n) && fits(fields, m) ? fields : 0;
  };
  const int64_t by_count = confirmed(header_count_, header_count_), by_shapes = confirmed(shapes, shapes);
  if (const int64_t both = confirmed(header_count_, shapes)) {
    stride_ = both;
    stride_choice_ = both == header ? Stride::header_confirmed : Stride::fields_confirmed;
  } else if (by_shapes && starts_flagged(by_shapes, shapes)) {
    stride_ = by_shapes;
    stride_choice_ = by_shapes == header ? Stride::header_by_shapes : Stride::fields_by_shapes;
    size_ = shapes;
  } else if (by_count) {
    stride_ = by_count;
    stride_choice_ = by_count == header ? Stride::header_confirmed : Stride::fields_confirmed;
  } else if (header >= fields) {
    stride_ = header;
    stride_choice_ = Stride::header_unconfirmed;
  } else {
    stride_ = fields;
    stride_choice_ = fits(header, header_count_) || fits(header, shapes) ? Stride::fields_over_fitting_header
                                                                        : Stride::fields_unconfirmed;
  }
  // Record i is whole when its fields end within the file.
  const int64_t room = file_size - header_size_ - fields_size_;
  whole_records_ = room < 0 ? 0 : stride_ > 0 ? std::min(size_, room / stride_ + 1) : size_;
}

// Whether each of n records `record_size` apart starts with a deletion flag
// (a space or '*'), read a window at a time. A padded table under a .shp of
// other shapes than records can fit the file's size by chance, its padding
// then read as records of their own.
bool AttributeTable::starts_flagged(int64_t record_size, int64_t n) {
  constexpr int64_t kWindow = 1 << 20;
  for (int64_t k = 0; k < n;) {
    py::bytes window = stored_bytes(header_size_ + k * record_size, std::min(kWindow, (n - 1 - k) * record_size + 1));
    const char* p = PyBytes_AS_STRING(window.ptr());
    const int64_t held = static_cast<int64_t>(PyBytes_GET_SIZE(window.ptr()));
    if (held == 0) return false;
    for (int64_t at = 0; at < held && k < n; at += record_size, ++k)
      if (p[at] != ' ' && p[at] != '*') return false;
  }
  return true;
}

py::bytes AttributeTable::stored_bytes(int64_t offset, int64_t size) {
  py::object dbf = reader_.attr("dbf");
  dbf.attr("seek")(offset);
  return dbf.attr("read")(size);
}

// A record's values by field name, as pyshp's as_dict() orders them (a
// repeated name keeps its first place and takes its last value).
bool AttributeTable::read(int64_t i, py::dict& props) {
  py::bytes raw = stored_bytes(header_size_ + i * stride_, fields_size_);
  if (static_cast<int64_t>(PyBytes_GET_SIZE(raw.ptr())) < fields_size_) {
    PyErr_Format(import_attr("struct", "error").ptr(), "unpack requires a buffer of %lld bytes",
                 static_cast<long long>(fields_size_));
    raise_pending();
  }
  const char* p = PyBytes_AS_STRING(raw.ptr());
  if (p[0] != ' ') return false;
  Trouble t;
  for (const Field& f : fields_) props[f.name] = value(f, p + f.offset, t);
  undecodable_ += t.replaced;
  unparsable_ += t.unparsable;
  return true;
}

py::object AttributeTable::value(const Field& f, const char* p, Trouble& t) {
  switch (f.kind) {
    case Kind::number: return number(p, f.size, f.decimals, t.unparsable);
    case Kind::date: return date(p, f.size, t);
    case Kind::logical: return logical(p, f.size);
    case Kind::text: return text(p, f.size, t);
  }
  return py::none();
}

// Text in the table's codec, trimmed as pyshp trims it.
py::object AttributeTable::text(const char* p, int64_t n, Trouble& t) {
  py::object v = decoded(PyUnicode_Decode(p, n, codec_name_.c_str(), "strict"));
  try {
    if (!v) v = redecode(py::bytes(p, n), t.replaced);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    t.unparsable = true;
    return py::none();
  }
  return v.attr("strip")().attr("rstrip")(py::str("\0", 1));
}

// A date field, YYYYMMDD: None when blank (NULs, spaces or zeros); a date
// that is no valid one is kept as its UTF-8 text, as pyshp keeps it, and is
// unparsable when that text is not UTF-8.
py::object AttributeTable::date(const char* p, int64_t n, Trouble& t) {
  const std::string s(p, n);
  if (s.find_first_not_of(std::string("\0 0", 3)) == std::string::npos) return py::none();
  try {
    auto part = [&](size_t at, size_t len) { return cfg_pyint(py::bytes(s.substr(std::min(at, s.size()), len))); };
    return date_type_(part(0, 4), part(4, 2), part(6, 2));
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
  py::object v = decoded(PyUnicode_FromEncodedObject(py::bytes(s).attr("strip")().ptr(), "utf-8", "strict"));
  if (v) return v;
  t.unparsable = true;
  return py::none();
}

py::str AttributeTable::redecode(const py::bytes& raw, bool& replaced) {
  if (!fallback_.is_none()) {
    try {
      return raw.attr("decode")(fallback_);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_UnicodeError)) throw;
    }
  }
  replaced = true;
  return raw.attr("decode")(replacing_codec(), "replace");
}

}  // namespace trazel::geoconv
