// The code page of a Shapefile's attribute table, from the .cpg file beside
// it: the text names a code page as GIS packages write it ("UTF-8",
// "ISO-8859-1", "1252", "ANSI 1252"), which becomes a Python text codec.
// Also the code pages of the dBASE language driver ids in a .dbf header.
#include <algorithm>
#include <cctype>
#include <string>

#include "geojson_dbf.h"

namespace trazel::geoconv {

namespace {

// The .cpg beside the Shapefile: the same stem, the suffix in any case
// (".cpg" and ".CPG" first); None when there is none.
py::object find_cpg(py::handle shp) {
  py::object p = as_path(shp);
  for (const char* suffix : {".cpg", ".CPG"}) {
    py::object c = p.attr("with_suffix")(suffix);
    if (truth(c.attr("is_file")())) return c;
  }
  py::object parent = p.attr("parent");
  py::list names;
  try {
    names = py::list(G("os").attr("listdir")(parent));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return py::none();
  }
  names.attr("sort")();
  const py::object stem = p.attr("stem");
  for (py::handle name : names) {
    py::object c = parent.attr("__truediv__")(name);
    if (py::object(c.attr("stem")).equal(stem) &&
        py::object(c.attr("suffix").attr("lower")()).equal(py::str(".cpg")) && truth(c.attr("is_file")()))
      return c;
  }
  return py::none();
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool starts_with_ansi(const std::string& s) {
  static const char kAnsi[] = "ansi ";
  if (s.size() <= 5) return false;
  for (size_t i = 0; i < 5; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != kAnsi[i]) return false;
  return true;
}

// "ANSI 1252" (in any case) and "1252" name the Windows code page cp1252.
std::string codec_spelling(std::string text) {
  if (starts_with_ansi(text)) {
    text = text.substr(5);
    text.erase(0, text.find_first_not_of(" \t"));
  }
  return all_digits(text) ? "cp" + text : text;
}

// The Python text codec of that spelling; None when Python knows none.
py::object text_codec(const std::string& spelling) {
  try {
    py::object info = import_attr("codecs", "lookup")(spelling);
    py::bytes("a").attr("decode")(spelling, "ignore");  // refuses codecs that are not text encodings (base64, rot13)
    return info.attr("name");
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return py::none();
  }
}

// Whether an incremental decoder of the codec, fed one byte at a time,
// gives for every byte of [0, n) what `fits` asks of it; false when it fails.
template <class Fits>
bool decodes_byte_by_byte(const py::object& codec, int n, const char* errors, Fits fits) {
  try {
    py::object decoder = import_attr("codecs", "getincrementaldecoder")(codec)(errors);
    py::object decode = decoder.attr("decode");
    for (int b = 0; b < n; ++b) {
      const char byte = static_cast<char>(b);
      if (!fits(b, py::str(decode(py::bytes(&byte, 1))))) return false;
    }
    return true;
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return false;
  }
}

// A table's field names, numbers and dates are bytes in the ASCII range, read
// as such: its code page must be ASCII-compatible (each ASCII byte is that
// character, as in UTF-8, cp1252 or Shift-JIS) or one byte per character (as
// EBCDIC). Byte by byte, so that stateful and buffering codecs (UTF-16,
// UTF-7, HZ, punycode, idna) fail.
bool fits_a_table(const py::object& codec) {
  const bool ascii = decodes_byte_by_byte(codec, 128, "strict", [](int b, const py::str& s) {
    return PyUnicode_GET_LENGTH(s.ptr()) == 1 && PyUnicode_READ_CHAR(s.ptr(), 0) == static_cast<Py_UCS4>(b);
  });
  return ascii || decodes_byte_by_byte(codec, 256, "replace",
                                       [](int, const py::str& s) { return PyUnicode_GET_LENGTH(s.ptr()) == 1; });
}

struct LanguageDriver {
  int id;
  const char* codec;
};

// The common ids of dBASE, FoxPro and ArcGIS tables; 0x57 is ArcGIS's "ANSI".
constexpr LanguageDriver kLanguageDrivers[] = {
    {0x01, "cp437"},  {0x02, "cp850"},  {0x03, "cp1252"}, {0x04, "mac_roman"}, {0x08, "cp865"},
    {0x09, "cp437"},  {0x0A, "cp850"},  {0x0B, "cp437"},  {0x0D, "cp437"},     {0x0E, "cp850"},
    {0x0F, "cp437"},  {0x10, "cp850"},  {0x11, "cp437"},  {0x12, "cp850"},     {0x13, "cp932"},
    {0x14, "cp850"},  {0x15, "cp437"},  {0x16, "cp850"},  {0x17, "cp865"},     {0x18, "cp437"},
    {0x19, "cp437"},  {0x1A, "cp850"},  {0x1B, "cp437"},  {0x1C, "cp863"},     {0x1D, "cp850"},
    {0x1F, "cp852"},  {0x22, "cp852"},  {0x23, "cp852"},  {0x24, "cp860"},     {0x25, "cp850"},
    {0x26, "cp866"},  {0x37, "cp850"},  {0x40, "cp852"},  {0x4D, "cp936"},     {0x4E, "cp949"},
    {0x4F, "cp950"},  {0x50, "cp874"},  {0x57, "latin-1"}, {0x58, "cp1252"},   {0x59, "cp1252"},
    {0x64, "cp852"},  {0x65, "cp866"},  {0x66, "cp865"},  {0x67, "cp861"},     {0x6A, "cp737"},
    {0x6B, "cp857"},  {0x6C, "cp863"},  {0x78, "cp950"},  {0x79, "cp949"},     {0x7A, "cp936"},
    {0x7B, "cp932"},  {0x7C, "cp874"},  {0x86, "cp737"},  {0x87, "cp852"},     {0x88, "cp857"},
    {0x96, "mac_cyrillic"}, {0x97, "mac_latin2"}, {0xC8, "cp1250"}, {0xC9, "cp1251"}, {0xCA, "cp1254"},
    {0xCB, "cp1253"}, {0xCC, "cp1257"},
};

}  // namespace

py::object shapefile_encoding(py::handle shp) {
  py::object cpg = find_cpg(shp);
  if (cpg.is_none()) return py::none();
  py::bytes raw = cpg.attr("read_bytes")();
  py::str text = raw.attr("decode")("utf-8", "replace").attr("strip")();
  py::object codec = text_codec(codec_spelling(text.cast<std::string>()));
  if (codec.is_none()) {
    if (truth(text)) warn_user(py::str("{}: {!r} names no text codec known here; the .cpg is ignored").format(cpg, text));
    return codec;
  }
  if (fits_a_table(codec)) return codec;
  warn_user(py::str("{}: {!r} names {}, in which a table's bytes are neither ASCII nor one byte per character; "
                    "the .cpg is ignored")
                .format(cpg, text, codec));
  return py::none();
}

py::object language_driver_codec(int ldid) {
  for (const LanguageDriver& d : kLanguageDrivers)
    if (d.id == ldid) return py::str(d.codec);
  return py::none();
}

}  // namespace trazel::geoconv
