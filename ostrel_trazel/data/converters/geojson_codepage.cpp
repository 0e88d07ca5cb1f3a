// The code page of a Shapefile's attribute table, from the .cpg file beside
// it: the text names a code page as GIS packages write it ("UTF-8",
// "ISO-8859-1", "1252", "ANSI 1252"), which becomes a Python text codec.
#include <algorithm>
#include <cctype>
#include <string>

#include "geojson.h"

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

}  // namespace

py::object shapefile_encoding(py::handle shp) {
  py::object cpg = find_cpg(shp);
  if (cpg.is_none()) return py::none();
  py::bytes raw = cpg.attr("read_bytes")();
  py::str text = raw.attr("decode")("utf-8", "replace").attr("strip")();
  return text_codec(codec_spelling(text.cast<std::string>()));
}

}  // namespace trazel::geoconv
