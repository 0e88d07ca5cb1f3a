// The attribute table (.dbf) of a Shapefile as the Shapefile reader pairs
// it with the shapes: records by their index in the file, values decoded
// one by one. Shared by geojson_shapefile, geojson_dbf and geojson_codepage.
#pragma once

#include <cstdint>
#include <vector>

#include "geojson.h"

namespace trazel::geoconv {

// The Python codec of a dBASE language driver id (byte 29 of a .dbf header)
// for the common ids; None for 0 (no driver) and for the others.
py::object language_driver_codec(int ldid);

// The records of an open pyshp Reader whose text codec runs with
// errors="surrogateescape", so that a value holding undecodable bytes comes
// back marked instead of failing its record. Such a value is decoded again
// from its bytes in the file: without a .cpg (codec None) the table is
// UTF-8, and the code page that the header's language driver names is
// tried before undecodable bytes become U+FFFD; with a .cpg its codec
// replaces them at once. Field names are mended the same way.
class AttributeTable {
 public:
  // Reads the header through pyshp, with pyshp's errors for a missing or damaged .dbf.
  AttributeTable(py::object reader, py::object codec);

  // The number of records that the header gives.
  int64_t size() const { return size_; }
  // The attributes of record i into props, or false when the record is
  // marked deleted. Records are asked for in file order, i below size().
  bool read(int64_t i, py::dict& props);

  // Records with bytes that became U+FFFD (or that could not be read at all).
  int64_t undecodable_records() const { return undecodable_; }
  // Field names with such bytes.
  int64_t undecodable_names() const { return bad_names_; }
  // The codec whose U+FFFD stand for undecodable bytes.
  py::object replacing_codec() const { return fallback_.is_none() ? codec_ : fallback_; }

 private:
  struct Field {
    py::object name;
    int64_t offset = 0, size = 0;
  };

  void pull();
  int64_t read_layout();
  py::dict decode(int64_t i, py::handle rec);
  py::bytes stored_bytes(int64_t offset, int64_t size);
  // The text of bytes that the table's codec could not decode, and whether
  // any of them became U+FFFD.
  py::str redecode(const py::bytes& raw, bool& replaced);

  py::object reader_, codec_, fallback_ = py::none(), records_, pending_;
  int64_t pending_oid_ = -1;  // index of the record held in pending_; -1 when none is held
  bool by_index_ = false;
  int64_t size_ = 0, header_size_ = 0, record_size_ = 0;
  int64_t undecodable_ = 0, bad_names_ = 0;
  std::vector<Field> fields_;
};

}  // namespace trazel::geoconv
