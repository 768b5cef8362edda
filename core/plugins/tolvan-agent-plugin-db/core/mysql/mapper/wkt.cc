/*
 * Translates one WKB geometry into WKT by recursive descent. A Reader moves over the bytes while
 * Geometry reads a header, writes the type name and hands the body to Points or Rings, or calls
 * itself for members. A false result from any step ends the whole translation, so text written up
 * to then is dropped. Counts are checked against the bytes left before a loop starts.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mapper/wkt.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tolvan::mysql::mapper {

namespace {

// The data decides how deep the recursion goes, so it is capped to protect the stack. The
// outermost geometry has depth 0.
constexpr int kMaxDepth = 32;

// A cursor over bytes it does not own. pos_ never passes the size, so the subtractions cannot
// wrap, and a copy serves as a cheap look ahead.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool Done() const { return pos_ == b_.size(); }

  bool Byte(uint8_t& out) {
    if (pos_ >= b_.size()) return false;
    out = static_cast<uint8_t>(b_[pos_++]);
    return true;
  }
  bool U32(bool little, uint32_t& out) {
    if (b_.size() - pos_ < 4) return false;
    uint32_t v;
    // memcpy because the position need not be aligned for a 32-bit load.
    std::memcpy(&v, b_.data() + pos_, 4);
    pos_ += 4;
    // Swaps only when the data's order differs from the host's.
    out = little == (std::endian::native == std::endian::little) ? v : __builtin_bswap32(v);
    return true;
  }
  bool F64(bool little, double& out) {
    if (b_.size() - pos_ < 8) return false;
    uint64_t v;
    std::memcpy(&v, b_.data() + pos_, 8);
    pos_ += 8;
    if (little != (std::endian::native == std::endian::little)) v = __builtin_bswap64(v);
    out = std::bit_cast<double>(v);
    return true;
  }
  size_t Left() const { return b_.size() - pos_; }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

void Number(std::string& out, double d) {
  // -0.0 compares equal to 0, so this replaces it with positive zero.
  if (d == 0) d = 0;  // no "-0"
  char buf[32];
  // Without a precision this gives the shortest text that reads back as the same double, at most
  // 24 characters, so the buffer is large enough.
  auto r = std::to_chars(buf, buf + sizeof(buf), d);
  out.append(buf, r.ptr);
}

bool Point(Reader& r, bool little, std::string& out) {
  double x, y;
  if (!r.F64(little, x) || !r.F64(little, y)) return false;
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  Number(out, x);
  out.push_back(' ');
  Number(out, y);
  return true;
}

// "x y,x y,..." of a counted point list; at least 16 bytes a point must remain.
bool Points(Reader& r, bool little, std::string& out) {
  uint32_t n;
  if (!r.U32(little, n) || n > r.Left() / 16) return false;
  for (uint32_t i = 0; i < n; i++) {
    if (i) out.push_back(',');
    if (!Point(r, little, out)) return false;
  }
  return true;
}

bool Rings(Reader& r, bool little, std::string& out) {
  uint32_t n;
  // A ring takes at least the four bytes of its point count, which bounds n.
  if (!r.U32(little, n) || n > r.Left() / 4) return false;
  for (uint32_t i = 0; i < n; i++) {
    if (i) out.push_back(',');
    out.push_back('(');
    if (!Points(r, little, out)) return false;
    out.push_back(')');
  }
  return true;
}

const char* TypeName(uint32_t type) {
  switch (type) {
    case 1: return "POINT";
    case 2: return "LINESTRING";
    case 3: return "POLYGON";
    case 4: return "MULTIPOINT";
    case 5: return "MULTILINESTRING";
    case 6: return "MULTIPOLYGON";
    case 7: return "GEOMETRYCOLLECTION";
    default: return nullptr;
  }
}

// One geometry with its own byte-order and type header. want: the member
// type a multi-geometry requires (0: any).
bool Geometry(Reader& r, std::string& out, uint32_t want, bool named, int depth) {
  if (depth > kMaxDepth) return false;
  uint8_t order;
  uint32_t type;
  // The order byte must come first, as it decides how the type and all later numbers of this
  // geometry are read.
  if (!r.Byte(order) || order > 1) return false;
  bool little = order == 1;
  if (!r.U32(little, type)) return false;
  const char* name = TypeName(type);
  if (!name || (want && type != want)) return false;
  if (named) out += name;
  switch (type) {
    case 1: {
      // A point of two NaN coordinates is how WKB writes an empty point.
      std::string coords;
      // Looks ahead on a copy, so r still stands before the coordinates if the point is not empty.
      // A single NaN goes on to Point, which refuses it.
      Reader probe = r;
      double x, y;
      if (probe.F64(little, x) && probe.F64(little, y) && std::isnan(x) && std::isnan(y)) {
        r = probe;
        // Without a name there is no leading space; the MULTIPOINT branch compares with exactly
        // this text.
        out += named ? " EMPTY" : "EMPTY";
        return true;
      }
      out.push_back('(');
      if (!Point(r, little, out)) return false;
      out.push_back(')');
      return true;
    }
    case 2:
    case 3: {
      std::string body;
      if (!(type == 2 ? Points(r, little, body) : Rings(r, little, body))) return false;
      // Every point or ring writes something, so an empty body means a count of 0.
      if (body.empty()) {
        out += " EMPTY";
        return true;
      }
      out += "(" + body + ")";
      return true;
    }
    default: {
      uint32_t n;
      // A member needs at least its five-byte header, so a larger count cannot be true.
      if (!r.U32(little, n) || n > r.Left() / 5) return false;
      if (n == 0) {
        out += " EMPTY";
        return true;
      }
      out.push_back('(');
      for (uint32_t i = 0; i < n; i++) {
        if (i) out.push_back(',');
        switch (type) {
          case 4: {  // the members' coordinates without their own parentheses
            std::string member;
            if (!Geometry(r, member, 1, false, depth + 1) || member == "EMPTY") return false;
            // Cuts the outer parentheses: "(1 2)" has five characters, and the three from index 1
            // are "1 2".
            out += member.substr(1, member.size() - 2);
            break;
          }
          case 5:
          case 6:
            // Type 5 requires members of type 2, and type 6 members of type 3.
            if (!Geometry(r, out, type - 3, false, depth + 1)) return false;
            break;
          default:
            if (!Geometry(r, out, 0, true, depth + 1)) return false;
        }
      }
      out.push_back(')');
      return true;
    }
  }
}

}  // namespace

std::optional<std::string> WkbToWkt(std::string_view wkb) {
  Reader r(wkb);
  std::string out;
  // The input must be used up: bytes left after the geometry refuse it as a whole.
  if (!Geometry(r, out, 0, true, 0) || !r.Done()) return std::nullopt;
  return out;
}

}  // namespace tolvan::mysql::mapper
