// OGC well-known binary (2-D types 1-7, either byte order) to well-known
// text in the form the MySQL family's ST_AsText writes and GeomFromText
// reads back: "POINT(1 2)", "MULTIPOINT(1 2,3 4)", "POLYGON((0 0,1 0,0 0))",
// "GEOMETRYCOLLECTION(POINT(1 2))", "<TYPE> EMPTY" for empty ones. Numbers
// are the shortest decimal text that reads back to the same double.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvan::mysql::mapper {

// The text of one whole WKB geometry; nullopt when the bytes are not one
// (short, an unknown type, bytes left over, counts beyond the data).
std::optional<std::string> WkbToWkt(std::string_view wkb);

}  // namespace tolvan::mysql::mapper
