// A Shapefile's attribute table read by record index, its values decoded
// one by one (see geojson_dbf.h).
#include "geojson_dbf.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace trazel::geoconv {

namespace {

constexpr int64_t kWalkOver = std::numeric_limits<int64_t>::max();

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

}  // namespace

AttributeTable::AttributeTable(py::object reader, py::object codec)
    : reader_(std::move(reader)), codec_(codec.is_none() ? py::str("utf-8") : codec) {
  records_ = py::iter(reader_.attr("iterRecords")());
  pull();
  size_ = cfg_int(reader_.attr("numRecords"));
  const int ldid = static_cast<int>(read_layout());
  if (codec.is_none()) fallback_ = language_driver_codec(ldid);
  by_index_ = by_index_ || fields_.empty();
}

// The next record of pyshp's iterRecords with its index. That walk leaves
// out the records marked deleted (in a table without columns every record);
// a record that pyshp cannot decode ends it, and the rest is read by index.
void AttributeTable::pull() {
  try {
    if (next_item(records_, pending_)) pending_oid_ = cfg_int(pending_.attr("oid"));
    else pending_oid_ = kWalkOver;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_UnicodeError)) throw;
    by_index_ = true;
  }
}

bool AttributeTable::read(int64_t i, py::dict& props) {
  if (!by_index_ && pending_oid_ < 0) pull();
  py::object rec;
  if (!by_index_) {
    if (i < pending_oid_) return false;
    rec = pending_;
    pending_ = py::object();
    pending_oid_ = -1;
  } else {
    try {
      rec = reader_.attr("record")(i);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_UnicodeError)) throw;
      ++undecodable_;
      props = py::dict();
      return true;
    }
    if (rec.is_none()) return false;
  }
  props = decode(i, rec);
  return true;
}

// Byte sizes from the header, which pyshp has read already (at least 32
// bytes), and each field's place in a record after the deletion flag.
// Returns the language driver id.
int64_t AttributeTable::read_layout() {
  const std::string head = stored_bytes(0, 32);
  header_size_ = le16(head, 8);
  record_size_ = le16(head, 10);
  int64_t offset = 0;
  bool first = true;  // pyshp lists the deletion flag as a field of its own
  for (py::handle f : py::list(reader_.attr("fields"))) {
    const int64_t size = cfg_int(py::reinterpret_borrow<py::object>(f)[py::int_(2)]);
    if (!first) {
      py::object name = py::reinterpret_borrow<py::object>(f)[py::int_(0)];
      if (has_escapes(name)) {
        bool replaced = false;
        name = redecode(name.attr("encode")(codec_, "surrogateescape"), replaced).attr("lstrip")();
        bad_names_ += replaced;
      }
      fields_.push_back({name, offset, size});
    }
    first = false;
    offset += size;
  }
  return static_cast<unsigned char>(head[29]);
}

// A record's values by field name, as pyshp's as_dict() orders them (a
// repeated name keeps its first place and takes its last value).
py::dict AttributeTable::decode(int64_t i, py::handle rec) {
  py::dict props;
  bool replaced = false;
  const size_t n = std::min(fields_.size(), py::len(rec));
  for (size_t k = 0; k < n; ++k) {
    py::object v = py::reinterpret_borrow<py::object>(rec)[py::int_(k)];
    if (has_escapes(v)) {
      const Field& f = fields_[k];
      py::str text = redecode(stored_bytes(header_size_ + i * record_size_ + f.offset, f.size), replaced);
      v = text.attr("strip")().attr("rstrip")(py::str("\0", 1));  // as pyshp trims text values
    }
    props[fields_[k].name] = v;
  }
  undecodable_ += replaced;
  return props;
}

// Bytes of the .dbf, read without moving the file position that pyshp's
// record walk goes on from.
py::bytes AttributeTable::stored_bytes(int64_t offset, int64_t size) {
  py::object dbf = reader_.attr("dbf");
  py::object resume = dbf.attr("tell")();
  dbf.attr("seek")(offset);
  py::bytes raw = dbf.attr("read")(size);
  dbf.attr("seek")(resume);
  return raw;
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
