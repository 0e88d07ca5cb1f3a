// The attribute table (.dbf) of a Shapefile as the Shapefile reader pairs
// it with the shapes: records by their index in the file, each value read
// on its own. Shared by geojson_shapefile, geojson_dbf and geojson_codepage.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "geojson.h"

namespace trazel::geoconv {

// The Python codec of a dBASE language driver id (byte 29 of a .dbf header)
// for the common ids; None for 0 (no driver) and for the others.
py::object language_driver_codec(int ldid);

// The records of an open pyshp Reader, read from its .dbf with the layout
// that pyshp took from the header, every record one stride apart (see
// Stride), each field at its offset from the record's start (the deletion
// flag its first byte; bytes past the last field are ignored). Values are
// parsed as pyshp parses them, each on its own: one that its field type
// cannot parse (a number out of range, a date of undecodable bytes)
// becomes None and the others stay. Text holding undecodable bytes is
// decoded again: without a .cpg (codec None) the table is UTF-8, and the
// code page that the header's language driver names is tried before
// undecodable bytes become U+FFFD; with a .cpg its codec replaces them at
// once. Field names, which pyshp decodes with errors="surrogateescape", are
// mended the same way.
class AttributeTable {
 public:
  // The record length that the records are read by. A length is confirmed
  // by a count of records when the file is the header's bytes plus that
  // many records of it, with or without the end-of-file byte; the counts are
  // the header's and the number of shapes that the walk pairs with records.
  // The stride is the length that both counts confirm, else the one that
  // the shapes' confirms where each of its records starts with a deletion
  // flag, else the one that the header's confirms, the header's before the
  // fields' sum each time; where none is confirmed, the header's if it holds
  // the fields, else the fields'. A header's length shorter than the fields
  // is never the stride.
  enum class Stride {
    header_confirmed,  // by the header's count, whether or not the shapes' too
    fields_confirmed,
    header_by_shapes,  // by the shapes' count alone, which the table then holds
    fields_by_shapes,
    header_unconfirmed,
    fields_unconfirmed,  // the header's is shorter than the fields
    fields_over_fitting_header,  // ... though the file's size fits it
  };

  // Takes the header as pyshp read it, with pyshp's error for a missing .dbf.
  // shape_count gives the number of shapes that the walk pairs with records
  // (-1 where it is unknown); it is asked only where the header's record
  // length or count is in doubt.
  AttributeTable(py::object reader, py::object codec, const std::function<int64_t()>& shape_count);

  // The number of records: the header's, or the shapes' where their count
  // confirmed the stride alone.
  int64_t size() const { return size_; }
  // The number of records that the header gives.
  int64_t header_record_count() const { return header_count_; }
  // The attributes of record i (below size()) into props, or false when the
  // record is marked deleted. A record whose fields are cut short by the end
  // of the file raises struct.error, as pyshp's walk does.
  bool read(int64_t i, py::dict& props);

  // The record length that the header gives, and the one its fields add up to.
  int64_t header_record_size() const { return header_record_size_; }
  int64_t field_record_size() const { return fields_size_; }
  // The record length that the records are read by, and why.
  int64_t stride() const { return stride_; }
  Stride stride_choice() const { return stride_choice_; }
  // The records whose fields the file holds whole, at most size().
  int64_t whole_records() const { return whole_records_; }
  // Records with bytes that became U+FFFD.
  int64_t undecodable_records() const { return undecodable_; }
  // Records with values that became None because their type could not parse them.
  int64_t unparsable_records() const { return unparsable_; }
  // Field names with such bytes.
  int64_t undecodable_names() const { return bad_names_; }
  // The codec whose U+FFFD stand for undecodable bytes.
  py::object replacing_codec() const { return fallback_.is_none() ? codec_ : fallback_; }

 private:
  enum class Kind { number, date, logical, text };
  struct Field {
    py::object name;
    Kind kind = Kind::text;
    bool decimals = false;
    int64_t offset = 0, size = 0;  // in a record, whose first byte is the deletion flag
  };
  // What reading one record's values met.
  struct Trouble {
    bool replaced = false, unparsable = false;
  };

  int64_t read_layout();
  void choose_stride(const std::function<int64_t()>& shape_count);
  bool starts_flagged(int64_t record_size, int64_t n);
  py::bytes stored_bytes(int64_t offset, int64_t size);
  py::object value(const Field& f, const char* p, Trouble& t);
  py::object text(const char* p, int64_t n, Trouble& t);
  py::object date(const char* p, int64_t n, Trouble& t);
  // The text of bytes that the table's codec could not decode, and whether
  // any of them became U+FFFD.
  py::str redecode(const py::bytes& raw, bool& replaced);

  py::object reader_, codec_, fallback_ = py::none(), date_type_;
  std::string codec_name_;
  int64_t size_ = 0, header_count_ = 0, header_size_ = 0, header_record_size_ = 0, fields_size_ = 0, stride_ = 0;
  int64_t whole_records_ = 0;
  Stride stride_choice_ = Stride::header_confirmed;
  int64_t undecodable_ = 0, unparsable_ = 0, bad_names_ = 0;
  std::vector<Field> fields_;
};

}  // namespace trazel::geoconv
