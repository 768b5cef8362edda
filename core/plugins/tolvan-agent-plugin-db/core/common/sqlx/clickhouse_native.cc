/*
 * Decodes blocks of the Native column format and turns single cells into Values, plain text or
 * JSON. For each column ReadBlock reads a name and a type text, which ParseType makes into a Type
 * tree; ReadPrefix and then ReadColumn walk that tree and append the raw bytes to a Column tree
 * that follows it. CellOf and AppendJson walk both trees again to reach one row, so a change in
 * how ReadColumn stores a kind must be matched there. Columns hold bare pointers into their Types,
 * which stay alive through the shared pointers in the block. Date-times also need a zone's offset,
 * looked up in a process-wide table behind a mutex, with the last zone kept per thread.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/clickhouse_native.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "core/common/util/strutil/hex.h"

namespace tolvan::sqlx::clickhouse {

namespace {

using K = Type::Kind;

// Caps on what one block may claim before its bytes have arrived.
constexpr uint64_t kMaxColumns = 1u << 16;
// Bounds the row count of a block and the key count of a dictionary; ReadOffsets allows 16 times
// as much, 2^32, for the elements of arrays and maps.
constexpr uint64_t kMaxRows = 1u << 28;
constexpr size_t kChunk = 1u << 20;

// Does not return, so Parse and ParseType may end in this call without a return value.
[[noreturn]] void Unsupported(std::string_view text) {
  throw Error(fmt::format("clickhouse: column type {} is not supported", text));
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Splits a parameter list at its top-level commas (outside quotes and parentheses).
std::vector<std::string_view> SplitArgs(std::string_view s) {
  std::vector<std::string_view> out;
  int depth = 0;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // A doubled quote needs no case here: it closes the text and opens it again at once, with no
    // character between that could be taken for a separator.
    if (quoted) {
      // Skips the escaped character, so that \' does not end the quoted text.
      if (c == '\\') i++;
      else if (c == '\'') quoted = false;
    } else if (c == '\'') {
      quoted = true;
    } else if (c == '(') {
      depth++;
    } else if (c == ')') {
      depth--;
    } else if (c == ',' && depth == 0) {
      out.push_back(Trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  // Checked only at the end: a surplus closing parenthesis leaves the depth negative, a missing
  // one leaves it positive, and both are refused.
  if (quoted || depth != 0) throw Error("clickhouse: malformed column type");
  out.push_back(Trim(s.substr(start)));
  return out;
}

// A quoted literal of a type's parameters ('UTC', 'a\'b').
std::string Unquote(std::string_view s, size_t* used = nullptr) {
  size_t pos = 0;
  std::string out;
  if (s.empty() || s[0] != '\'' || !ReadQuoted(s, pos, out)) throw Error("clickhouse: malformed column type");
  if (used) *used = pos;
  return out;
}

int ParseInt(std::string_view s) {
  s = Trim(s);
  // Nine digits at most, so the largest value, 999999999, still fits an int and the loop below
  // cannot overflow.
  if (s.empty() || s.size() > 9) throw Error("clickhouse: malformed column type");
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') throw Error("clickhouse: malformed column type");
    v = v * 10 + (c - '0');
  }
  return v;
}

// The smallest of the four storage sizes whose signed integer holds that many decimal digits:
// precision 9 takes 4 bytes, precision 10 already takes 8.
size_t DecimalWidth(int precision) { return precision <= 9 ? 4 : precision <= 18 ? 8 : precision <= 38 ? 16 : 32; }

// Builds a type without parameters. A width of 0 marks kinds that are not stored as fixed-size
// values, and ReadColumn relies on that to refuse a kind it has no case for.
Type Simple(K k, size_t width, std::string text) {
  Type t;
  t.kind = k;
  t.width = width;
  t.text = std::move(text);
  return t;
}

Type Parse(std::string_view text);

Type Point() {
  Type t = Simple(K::Tuple, 0, "Point");
  t.args = {Simple(K::Float64, 8, "Float64"), Simple(K::Float64, 8, "Float64")};
  return t;
}

Type ArrayOf(Type inner, std::string text) {
  Type t = Simple(K::Array, 0, std::move(text));
  t.args.push_back(std::move(inner));
  return t;
}

// Tuple and Nested elements: "Type" or "name Type".
void ParseElements(std::string_view params, Type& t) {
  bool named = false;
  for (auto e : SplitArgs(params)) {
    size_t sp = std::string_view::npos;
    // The search for the space after a name stops at the first parenthesis, so "Decimal(10, 2)" is
    // read as a type alone, while "price Decimal(10, 2)" splits after "price".
    for (size_t i = 0; i < e.size() && e[i] != '('; i++)
      if (e[i] == ' ') {
        sp = i;
        break;
      }
    if (sp != std::string_view::npos) {
      named = true;
      t.names.emplace_back(Trim(e.substr(0, sp)));
      t.args.push_back(Parse(Trim(e.substr(sp + 1))));
    } else {
      t.names.emplace_back();
      t.args.push_back(Parse(e));
    }
  }
  if (!named) t.names.clear();
}

// Reads elements of the form 'label' = number. The minus sign is taken off first, because ParseInt
// accepts digits only.
void ParseEnum(std::string_view params, Type& t) {
  for (auto e : SplitArgs(params)) {
    size_t used = 0;
    std::string label = Unquote(e, &used);
    auto rest = Trim(e.substr(used));
    if (rest.empty() || rest[0] != '=') throw Error("clickhouse: malformed column type");
    rest = Trim(rest.substr(1));
    bool neg = !rest.empty() && rest[0] == '-';
    int64_t v = ParseInt(neg ? rest.substr(1) : rest);
    t.enums.emplace_back(neg ? -v : v, std::move(label));
  }
  // EnumLabel finds labels by binary search on the value, so the list has to be sorted here.
  std::sort(t.enums.begin(), t.enums.end(), [](auto& a, auto& b) { return a.first < b.first; });
}

// Recursive descent over the type text: the part before the first parenthesis picks the kind, the
// part inside is parsed again for element types. Every type keeps its own full text, which later
// serves as the column's type name and in messages.
Type Parse(std::string_view text) {
  text = Trim(text);
  size_t open = text.find('(');
  std::string_view name = open == std::string_view::npos ? text : Trim(text.substr(0, open));
  std::string_view params;
  if (open != std::string_view::npos) {
    // The first opening parenthesis must pair with the very last character; this also ensures that
    // the length computed for the parameters cannot go below zero.
    if (text.back() != ')') throw Error("clickhouse: malformed column type");
    params = Trim(text.substr(open + 1, text.size() - open - 2));
  }
  std::string full(text);
  // The second number is the size of one value in bytes as stored in the block, or 0 for String,
  // whose values carry their own lengths. Nothing still takes one byte per row, which has to be
  // read to stay in step with the input.
  static const std::map<std::string_view, std::pair<K, size_t>> plain = {
      {"Int8", {K::Int8, 1}},         {"Int16", {K::Int16, 2}},     {"Int32", {K::Int32, 4}},
      {"Int64", {K::Int64, 8}},       {"Int128", {K::Int128, 16}},  {"Int256", {K::Int256, 32}},
      {"UInt8", {K::UInt8, 1}},       {"UInt16", {K::UInt16, 2}},   {"UInt32", {K::UInt32, 4}},
      {"UInt64", {K::UInt64, 8}},     {"UInt128", {K::UInt128, 16}}, {"UInt256", {K::UInt256, 32}},
      {"Float32", {K::Float32, 4}},   {"Float64", {K::Float64, 8}}, {"Bool", {K::Bool, 1}},
      {"String", {K::String, 0}},     {"Date", {K::Date, 2}},       {"Date32", {K::Date32, 4}},
      {"UUID", {K::UUID, 16}},        {"IPv4", {K::IPv4, 4}},       {"IPv6", {K::IPv6, 16}},
      {"Nothing", {K::Nothing, 1}},
  };
  if (open == std::string_view::npos) {
    if (auto it = plain.find(name); it != plain.end()) return Simple(it->second.first, it->second.second, full);
    if (name == "DateTime") return Simple(K::DateTime, 4, full);
    if (name == "Point") {
      Type t = Point();
      t.text = full;
      return t;
    }
    // The geometric names are shorthand for nested arrays of points: a Ring is an array of Point,
    // a Polygon an array of Rings, a MultiPolygon an array of Polygons. Expanding them here lets
    // the decoder do without cases for them.
    if (name == "Ring") return ArrayOf(Point(), full);
    if (name == "Polygon") return ArrayOf(ArrayOf(Point(), "Ring"), full);
    if (name == "MultiPolygon") return ArrayOf(ArrayOf(ArrayOf(Point(), "Ring"), "Polygon"), full);
    Unsupported(text);
  }
  if (name == "FixedString") {
    Type t = Simple(K::FixedString, ParseInt(params), full);
    // A width of 0 would look like a kind without a fixed size, which ReadColumn treats as
    // malformed.
    if (t.width == 0) throw Error("clickhouse: malformed column type");
    return t;
  }
  if (name == "Decimal" || name == "Decimal32" || name == "Decimal64" || name == "Decimal128" || name == "Decimal256") {
    auto a = SplitArgs(params);
    Type t = Simple(K::Decimal, 0, full);
    if (name == "Decimal") {
      if (a.size() != 2) throw Error("clickhouse: malformed column type");
      t.precision = ParseInt(a[0]);
      t.scale = ParseInt(a[1]);
    } else {
      if (a.size() != 1) throw Error("clickhouse: malformed column type");
      // The sized names fix the storage width, so the precision is set to the most digits that
      // width can hold and DecimalWidth then yields 4, 8, 16 or 32 bytes.
      t.precision = name == "Decimal32" ? 9 : name == "Decimal64" ? 18 : name == "Decimal128" ? 38 : 76;
      t.scale = ParseInt(a[0]);
    }
    // Besides refusing nonsense, this bounds the number of digits AppendBigInt has to pad to: its
    // buffers count on a scale of at most 76, and of at most 18 for the 8-byte width.
    if (t.precision < 1 || t.precision > 76 || t.scale > t.precision) throw Error("clickhouse: malformed column type");
    t.width = DecimalWidth(t.precision);
    return t;
  }
  if (name == "DateTime") {
    Type t = Simple(K::DateTime, 4, full);
    t.zone = Unquote(params);
    return t;
  }
  if (name == "DateTime64") {
    auto a = SplitArgs(params);
    Type t = Simple(K::DateTime64, 8, full);
    // For DateTime64 the precision is the number of decimal digits of the second, 0 to 9. A count
    // of 3 means the stored integer counts milliseconds.
    t.precision = ParseInt(a[0]);
    if (t.precision > 9 || a.size() > 2) throw Error("clickhouse: malformed column type");
    if (a.size() == 2) t.zone = Unquote(a[1]);
    return t;
  }
  if (name == "Enum8" || name == "Enum16") {
    Type t = Simple(name == "Enum8" ? K::Enum8 : K::Enum16, name == "Enum8" ? 1 : 2, full);
    ParseEnum(params, t);
    return t;
  }
  if (name == "Nullable" || name == "Array" || name == "LowCardinality") {
    Type t = Simple(name == "Nullable" ? K::Nullable : name == "Array" ? K::Array : K::LowCardinality, 0, full);
    t.args.push_back(Parse(params));
    return t;
  }
  if (name == "Tuple") {
    Type t = Simple(K::Tuple, 0, full);
    ParseElements(params, t);
    return t;
  }
  if (name == "Nested") {
    // Nested is stored as one array of tuples, so it becomes exactly that, with the element names
    // kept on the tuple.
    Type inner = Simple(K::Tuple, 0, "Tuple(" + std::string(params) + ")");
    ParseElements(params, inner);
    return ArrayOf(std::move(inner), full);
  }
  if (name == "Map") {
    auto a = SplitArgs(params);
    if (a.size() != 2) throw Error("clickhouse: malformed column type");
    Type t = Simple(K::Map, 0, full);
    t.args = {Parse(a[0]), Parse(a[1])};
    return t;
  }
  if (name == "SimpleAggregateFunction") {
    auto a = SplitArgs(params);
    if (a.size() < 2) throw Error("clickhouse: malformed column type");
    // The values are stored in the plain form of the type that follows the function name:
    // SimpleAggregateFunction(sum, UInt64) is read as UInt64. Only the text keeps the full name.
    Type t = Parse(params.substr(params.find(',') + 1));
    t.text = full;
    return t;
  }
  Unsupported(text);
}

// The dictionary of LowCardinality(Nullable(T)) is stored as plain T, with no null map; a NULL row
// is instead marked by key 0, as ReadLowCardinality handles.
const Type& DictionaryType(const Type& lc) {
  const Type& inner = lc.args[0];
  return inner.kind == K::Nullable ? inner.args[0] : inner;
}

// ---- decoding ----

void ReadPrefix(Reader& in, const Type& t) {
  switch (t.kind) {
    case K::LowCardinality:
      // Shared dictionaries with additional keys: the only version there is.
      if (in.Fixed<uint64_t>() != 1) throw MalformedError();
      break;
    case K::Nullable:
    case K::Array:
    case K::Tuple:
    case K::Map:
      for (auto& a : t.args) ReadPrefix(in, a);
      break;
    default: break;
  }
}

void ReadColumn(Reader& in, const Type& t, size_t n, Column& c);

// The input counts offsets from the start of this run, while the column keeps them counted from
// its own start. With 5 elements already held, incoming 2, 2, 6 are stored as 7, 7, 11 and total
// becomes 6. The repeated 7 is an empty array.
void ReadOffsets(Reader& in, size_t n, Column& c, uint64_t& total) {
  uint64_t base = c.offsets.empty() ? 0 : c.offsets.back();
  uint64_t prev = base;
  for (size_t i = 0; i < n; i++) {
    uint64_t end = base + in.Fixed<uint64_t>();
    // Offsets may not fall, since a cell's length is the difference of two neighbours; the
    // comparison with the previous one also catches a sum that wrapped around.
    if (end < prev || end - base > kMaxRows * 16) throw MalformedError();
    c.offsets.push_back(end);
    prev = end;
  }
  total = prev - base;
}

// The rows come in one or more chunks, each with its own keys followed by indexes into them. The
// keys of all chunks are gathered in one dictionary column, and the stored indexes are rebased to
// it.
void ReadLowCardinality(Reader& in, const Type& t, size_t n, Column& c) {
  if (c.children.empty()) c.children.resize(1);
  Column& dict = c.children[0];
  dict.type = &DictionaryType(t);
  bool nullable = t.args[0].kind == K::Nullable;
  size_t done = 0;
  while (done < n) {
    uint64_t flags = in.Fixed<uint64_t>();
    // The low byte gives the index size: 0 to 3 stand for 1, 2, 4 and 8 bytes. Bit 8 asks for a
    // dictionary shared between blocks, which is not read; bit 9 says that this chunk brings its
    // own keys.
    unsigned indexType = flags & 0xff;
    if (indexType > 3 || (flags & (1u << 8))) throw MalformedError();
    // Taken before the new keys are appended, so it is the place of this chunk's key 0. If an
    // earlier chunk left 3 keys, index 1 of this one is stored as 4.
    uint64_t base = dict.rows;
    if (flags & (1u << 9)) {
      uint64_t keys = in.Fixed<uint64_t>();
      if (keys > kMaxRows) throw MalformedError();
      ReadColumn(in, *dict.type, keys, dict);
    }
    uint64_t count = in.Fixed<uint64_t>();
    if (count > n - done) throw MalformedError();
    for (uint64_t i = 0; i < count; i++) {
      uint64_t k = 0;
      switch (indexType) {
        case 0: k = in.Fixed<uint8_t>(); break;
        case 1: k = in.Fixed<uint16_t>(); break;
        case 2: k = in.Fixed<uint32_t>(); break;
        default: k = in.Fixed<uint64_t>(); break;
      }
      if (base + k >= dict.rows) throw MalformedError();
      // In a nullable dictionary key 0 stands for NULL whatever value is stored there, so it is
      // replaced by a marker which the readers of cells test before they touch the dictionary.
      c.index.push_back(nullable && k == 0 ? kNullIndex : base + k);
    }
    // A chunk without rows would leave the loop where it was, so it could go on for as long as the
    // input does.
    if (count == 0) throw MalformedError();
    done += count;
  }
}

// Appends n values to whatever the column already holds; dictionaries depend on this, as they grow
// chunk by chunk. The row count is raised last, after the data is in.
void ReadColumn(Reader& in, const Type& t, size_t n, Column& c) {
  c.type = &t;
  switch (t.kind) {
    case K::String: {
      // Reserves for 65536 more rows at most, so that a large claimed row count costs no memory
      // before its bytes arrive.
      c.offsets.reserve(c.offsets.size() + std::min<size_t>(n, 1u << 16));
      for (size_t i = 0; i < n; i++) {
        uint64_t len = in.VarUInt();
        if (len > (1u << 30)) throw MalformedError();
        in.ReadAppend(c.chars, len);
        // Holds the end of each string in the shared character buffer; the start is the end of the
        // row before, as StrAt works it out.
        c.offsets.push_back(c.chars.size());
      }
      break;
    }
    case K::Nullable: {
      // The null map comes first, one byte per row, and then a value for every row, NULL ones
      // included. The child therefore has the same row numbers as its parent.
      in.ReadAppend(c.nulls, n);
      if (c.children.empty()) c.children.resize(1);
      ReadColumn(in, t.args[0], n, c.children[0]);
      break;
    }
    case K::Array:
    case K::Map: {
      uint64_t total = 0;
      // All offsets come before the elements, and the elements of all rows lie in one flat child
      // column. A map has two such children, keys and values, which share the one list of offsets.
      ReadOffsets(in, n, c, total);
      if (t.kind == K::Array) {
        if (c.children.empty()) c.children.resize(1);
        ReadColumn(in, t.args[0], total, c.children[0]);
      } else {
        if (c.children.empty()) c.children.resize(2);
        ReadColumn(in, t.args[0], total, c.children[0]);
        ReadColumn(in, t.args[1], total, c.children[1]);
      }
      break;
    }
    case K::Tuple: {
      if (c.children.empty()) c.children.resize(t.args.size());
      // Element columns follow one another whole, each with n rows, so a tuple's row number is
      // valid in every child.
      for (size_t i = 0; i < t.args.size(); i++) ReadColumn(in, t.args[i], n, c.children[i]);
      break;
    }
    case K::LowCardinality: ReadLowCardinality(in, t, n, c); break;
    default:
      if (t.width == 0) throw MalformedError();
      // The product cannot wrap in 64 bits: n is at most 2^32 and a width has at most nine digits.
      // ReadAppend then holds it against the block's limit before it copies a byte.
      in.ReadAppend(c.fixed, n * t.width);
      break;
  }
  c.rows += n;
}

// ---- cells ----


void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Takes values of 0 to 99 only; a larger one would give a character that is no digit.
void Append2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

void AppendDate(std::string& out, int64_t days) {
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // Years outside 0 to 9999 do not fit the fixed ten-character form below, so they go through the
  // general formatter.
  if (y < 0 || y > 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", y, m, d);
    return;
  }
  char b[10] = {0, 0, 0, 0, '-', 0, 0, '-', 0, 0};
  Append2(b, static_cast<unsigned>(y / 100));
  Append2(b + 2, static_cast<unsigned>(y % 100));
  Append2(b + 5, m);
  Append2(b + 8, d);
  out.append(b, 10);
}

// Rounds down where plain division rounds toward zero. Second -1 must fall on day -1 at 23:59:59;
// with plain division it would be day 0 with a negative time of day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void AppendDateTime(std::string& out, int64_t seconds, const std::string& zone) {
  // The offset is looked up for the UTC instant and added once; from there on the sum is handled
  // as if it were UTC.
  int64_t local = seconds + ZoneOffset(zone, seconds);
  int64_t days = FloorDiv(local, 86400);
  int64_t sod = local - days * 86400;
  AppendDate(out, days);
  char b[9] = {' ', 0, 0, ':', 0, 0, ':', 0, 0};
  Append2(b + 1, static_cast<unsigned>(sod / 3600));
  Append2(b + 4, static_cast<unsigned>(sod / 60 % 60));
  Append2(b + 7, static_cast<unsigned>(sod % 60));
  out.append(b, 9);
}

// Little-endian two's complement of width bytes as decimal text with scale digits after the point.
void AppendBigInt(std::string& out, const char* p, size_t width, bool isSigned, int scale) {
  if (isSigned && (width == 4 || width == 8)) {
    // The common widths without the long division.
    int64_t v = 0;
    if (width == 4) {
      int32_t x;
      std::memcpy(&x, p, 4);
      v = x;
    } else {
      std::memcpy(&v, p, 8);
    }
    // The magnitude is formed in unsigned arithmetic, because the lowest 64-bit value has no
    // positive counterpart in the signed type.
    uint64_t mag = v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
    char digits[24];
    size_t nd = 0;
    do {
      digits[nd++] = static_cast<char>('0' + mag % 10);
      mag /= 10;
    } while (mag);
    while (nd <= static_cast<size_t>(scale)) digits[nd++] = '0';
    if (v < 0) out.push_back('-');
    // Digits were gathered lowest first and padded with zeros until one stands before the point.
    // With scale 2 the value 5 becomes the digits 5, 0, 0 and is written as 0.05.
    for (size_t i = nd; i-- > 0;) {
      out.push_back(digits[i]);
      if (scale > 0 && i == static_cast<size_t>(scale)) out.push_back('.');
    }
    return;
  }
  uint64_t limb[4] = {0, 0, 0, 0};
  size_t limbs = (width + 7) / 8;
  std::memcpy(limb, p, width);
  bool neg = false;
  if (width < 8) {
    // Sign-extend the 32-bit Decimal.
    if (isSigned && (limb[0] & 0x80000000u)) limb[0] |= 0xffffffff00000000u;
    limbs = 1;
    if (isSigned && static_cast<int64_t>(limb[0]) < 0) {
      neg = true;
      limb[0] = ~limb[0] + 1;
    }
  } else if (isSigned && (limb[limbs - 1] >> 63)) {
    neg = true;
    // Negates across all limbs: invert each and add one, where the carry moves on only while a
    // limb wraps to 0.
    uint64_t carry = 1;
    for (size_t i = 0; i < limbs; i++) {
      limb[i] = ~limb[i] + carry;
      carry = carry && limb[i] == 0;
    }
  }
  char digits[100];
  size_t nd = 0;
  // Long division by ten from the highest limb down, one digit per pass, until the quotient is
  // zero. The remainder is below 10, so each partial quotient fits its 64-bit limb again.
  for (;;) {
    bool zero = true;
    unsigned __int128 rem = 0;
    for (size_t i = limbs; i-- > 0;) {
      unsigned __int128 cur = (rem << 64) | limb[i];
      limb[i] = static_cast<uint64_t>(cur / 10);
      rem = cur % 10;
      if (limb[i]) zero = false;
    }
    digits[nd++] = static_cast<char>('0' + static_cast<int>(rem));
    if (zero) break;
  }
  while (nd <= static_cast<size_t>(scale)) digits[nd++] = '0';
  if (neg) out.push_back('-');
  for (size_t i = nd; i-- > 0;) {
    out.push_back(digits[i]);
    if (scale > 0 && i == static_cast<size_t>(scale)) out.push_back('.');
  }
}

// Copies the bytes instead of casting the pointer, since the buffer promises no alignment for T.
// They are taken in the order they arrived, which is little-endian, so the host has to be as well.
template <typename T>
T At(const Column& c, size_t row) {
  T v;
  std::memcpy(&v, c.fixed.data() + row * sizeof(T), sizeof(T));
  return v;
}

// The view points into the column and is good only until the column is read into or cleared.
std::string_view StrAt(const Column& c, size_t row) {
  uint64_t start = row == 0 ? 0 : c.offsets[row - 1];
  return std::string_view(c.chars).substr(start, c.offsets[row] - start);
}

void AppendUuid(std::string& out, const char* p) {
  // Two little-endian halves, the high one first.
  uint64_t half[2];
  std::memcpy(half, p, 16);
  char b[36];
  size_t at = 0;
  for (int i = 0; i < 32; i++) {
    if (i == 8 || i == 12 || i == 16 || i == 20) b[at++] = '-';
    uint64_t h = half[i / 16];
    // Takes the four-bit digits from the top of each half downwards: digit 0 is the highest of the
    // first half, digit 16 the highest of the second.
    b[at++] = strutil::HexDigit(static_cast<unsigned>(h >> (60 - 4 * (i % 16))) & 15);
  }
  out.append(b, 36);
}

void AppendIPv6(std::string& out, const unsigned char* b) {
  // RFC 5952: the longest run of two or more zero groups becomes "::"; IPv4-mapped addresses end in dotted form.
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  // For a mapped address the last two groups are left out of the hexadecimal part, as they are
  // printed as four decimal numbers: ::ffff:1.2.3.4.
  int groups = mapped ? 6 : 8;
  int bestAt = -1, bestLen = 0;
  for (int i = 0; i < groups;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < groups && g[j] == 0) j++;
    // The strict comparison keeps the first of two equally long runs, and a single zero group is
    // never shortened.
    if (j - i > bestLen && j - i >= 2) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string s;
  for (int i = 0; i < groups;) {
    if (i == bestAt) {
      s += "::";
      i += bestLen;
      continue;
    }
    // No separator at the start or straight after "::", which already ends in a colon.
    if (!s.empty() && s.back() != ':') s.push_back(':');
    fmt::format_to(std::back_inserter(s), "{:x}", g[i]);
    i++;
  }
  if (mapped) {
    if (s.empty() || s.back() != ':') s.push_back(':');
    fmt::format_to(std::back_inserter(s), "{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  }
  out += s;
}

// Gives null for a value the type does not list, and AppendScalar then prints the number itself.
const std::string* EnumLabel(const Type& t, int64_t v) {
  auto it = std::lower_bound(t.enums.begin(), t.enums.end(), v, [](auto& e, int64_t x) { return e.first < x; });
  return it != t.enums.end() && it->first == v ? &it->second : nullptr;
}

// A float must be formatted as a float: the shortest text of 0.1f is 0.1, but the same value
// widened to double prints as 0.10000000149011612.
void AppendFloat(std::string& out, double d, bool isFloat32) {
  if (std::isnan(d)) out += "nan";
  else if (std::isinf(d)) out += d < 0 ? "-inf" : "inf";
  else if (isFloat32) fmt::format_to(std::back_inserter(out), "{}", static_cast<float>(d));
  else fmt::format_to(std::back_inserter(out), "{}", d);
}

// The text form of a scalar, as the server prints it; false for composites and NULL.
bool AppendScalar(std::string& out, const Column& c, size_t row, const CellOptions& opt) {
  const Type& t = *c.type;
  const char* p = c.fixed.data() + row * t.width;
  switch (t.kind) {
    case K::Int8: fmt::format_to(std::back_inserter(out), "{}", At<int8_t>(c, row)); return true;
    case K::Int16: fmt::format_to(std::back_inserter(out), "{}", At<int16_t>(c, row)); return true;
    case K::Int32: fmt::format_to(std::back_inserter(out), "{}", At<int32_t>(c, row)); return true;
    case K::Int64: fmt::format_to(std::back_inserter(out), "{}", At<int64_t>(c, row)); return true;
    case K::UInt8: fmt::format_to(std::back_inserter(out), "{}", At<uint8_t>(c, row)); return true;
    case K::UInt16: fmt::format_to(std::back_inserter(out), "{}", At<uint16_t>(c, row)); return true;
    case K::UInt32: fmt::format_to(std::back_inserter(out), "{}", At<uint32_t>(c, row)); return true;
    case K::UInt64: fmt::format_to(std::back_inserter(out), "{}", At<uint64_t>(c, row)); return true;
    case K::Int128:
    case K::Int256:
    case K::UInt128:
    case K::UInt256:
      AppendBigInt(out, p, t.width, t.kind == K::Int128 || t.kind == K::Int256, 0);
      return true;
    case K::Decimal: AppendBigInt(out, p, t.width, true, t.scale); return true;
    case K::Float32: AppendFloat(out, At<float>(c, row), true); return true;
    case K::Float64: AppendFloat(out, At<double>(c, row), false); return true;
    case K::Bool: out += At<uint8_t>(c, row) ? "true" : "false"; return true;
    case K::String: out += StrAt(c, row); return true;
    // All bytes of the fixed width are kept, trailing zero bytes included.
    case K::FixedString: out.append(p, t.width); return true;
    case K::Date:
      // Day 0 is also the real date 1970-01-01; only with zeroDates set is it printed as the zero
      // date.
      if (opt.zeroDates && At<uint16_t>(c, row) == 0) out += "0000-00-00";
      else AppendDate(out, At<uint16_t>(c, row));
      return true;
    case K::Date32: AppendDate(out, At<int32_t>(c, row)); return true;
    case K::DateTime:
      if (opt.zeroDates && At<uint32_t>(c, row) == 0) out += "0000-00-00 00:00:00";
      else AppendDateTime(out, At<uint32_t>(c, row), t.zone.empty() ? opt.serverZone : t.zone);
      return true;
    case K::DateTime64: {
      int64_t ticks = At<int64_t>(c, row);
      int64_t scale = 1;
      for (int i = 0; i < t.precision; i++) scale *= 10;
      // Rounding down keeps the fraction positive before 1970: -1500 ticks at precision 3 give
      // second -2 and fraction 500, printed as 23:59:58.500. The fraction is padded on the left,
      // so 7 ticks become .007.
      int64_t secs = FloorDiv(ticks, scale);
      AppendDateTime(out, secs, t.zone.empty() ? opt.serverZone : t.zone);
      if (t.precision > 0) fmt::format_to(std::back_inserter(out), ".{:0{}}", ticks - secs * scale, t.precision);
      return true;
    }
    case K::UUID: AppendUuid(out, p); return true;
    case K::IPv4: {
      uint32_t v = At<uint32_t>(c, row);
      fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}", v >> 24, v >> 16 & 255, v >> 8 & 255, v & 255);
      return true;
    }
    case K::IPv6: AppendIPv6(out, reinterpret_cast<const unsigned char*>(p)); return true;
    case K::Enum8:
    case K::Enum16: {
      int64_t v = t.kind == K::Enum8 ? At<int8_t>(c, row) : At<int16_t>(c, row);
      if (const std::string* l = EnumLabel(t, v)) out += *l;
      else fmt::format_to(std::back_inserter(out), "{}", v);
      return true;
    }
    default: return false;
  }
}

// Bytes from 0x20 up, other than quote and backslash, pass through unchanged, so UTF-8 text stays
// as it is and bytes that are not UTF-8 are not replaced.
void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (ch < 0x20) fmt::format_to(std::back_inserter(out), "\\u{:04x}", ch);
        else out.push_back(static_cast<char>(ch));
    }
  }
  out.push_back('"');
}

// Decides which scalars stand in JSON without quotes. Wide integers and decimals are written with
// all their digits, which a reader that parses them as doubles may not keep. Floats and Bool have
// cases of their own in AppendJson.
bool IsNumeric(K k) {
  switch (k) {
    case K::Int8: case K::Int16: case K::Int32: case K::Int64: case K::Int128: case K::Int256:
    case K::UInt8: case K::UInt16: case K::UInt32: case K::UInt64: case K::UInt128: case K::UInt256:
    case K::Decimal: return true;
    default: return false;
  }
}

// Follows the same nesting as ReadColumn: nullable and tuple children use the same row number, a
// dictionary is reached through the index, and array and map children through the offsets.
void AppendJson(std::string& out, const Column& c, size_t row, const CellOptions& opt) {
  const Type& t = *c.type;
  switch (t.kind) {
    case K::Nullable:
      if (c.nulls[row]) out += "null";
      else AppendJson(out, c.children[0], row, opt);
      return;
    case K::LowCardinality:
      if (c.index[row] == kNullIndex) out += "null";
      else AppendJson(out, c.children[0], c.index[row], opt);
      return;
    case K::Nothing: out += "null"; return;
    case K::Array:
    case K::Map: {
      uint64_t start = row == 0 ? 0 : c.offsets[row - 1], end = c.offsets[row];
      out.push_back(t.kind == K::Array ? '[' : '{');
      for (uint64_t i = start; i < end; i++) {
        if (i > start) out.push_back(',');
        if (t.kind == K::Array) {
          AppendJson(out, c.children[0], i, opt);
          continue;
        }
        // Object keys are texts; a key that is already one keeps its own quoting.
        std::string key;
        // The key is written to a string of its own first to see whether it came out quoted. A
        // numeric key 7 yields 7 and is then quoted to "7", while a text key already starts with a
        // quote and would otherwise be escaped twice.
        AppendJson(key, c.children[0], i, opt);
        if (key.empty() || key[0] != '"') AppendJsonString(out, key);
        else out += key;
        out.push_back(':');
        AppendJson(out, c.children[1], i, opt);
      }
      out.push_back(t.kind == K::Array ? ']' : '}');
      return;
    }
    // Tuples become arrays of their values; element names do not appear in the output.
    case K::Tuple: {
      out.push_back('[');
      for (size_t i = 0; i < c.children.size(); i++) {
        if (i) out.push_back(',');
        AppendJson(out, c.children[i], row, opt);
      }
      out.push_back(']');
      return;
    }
    case K::Bool: out += At<uint8_t>(c, row) ? "true" : "false"; return;
    case K::Float32:
    case K::Float64: {
      double d = t.kind == K::Float32 ? At<float>(c, row) : At<double>(c, row);
      // JSON has no numbers for NaN and the infinities, so they are written as quoted texts.
      if (!std::isfinite(d)) {
        std::string s;
        AppendFloat(s, d, false);
        AppendJsonString(out, s);
      } else {
        AppendFloat(out, d, t.kind == K::Float32);
      }
      return;
    }
    default: {
      if (IsNumeric(t.kind)) {
        AppendScalar(out, c, row, opt);
        return;
      }
      std::string s;
      AppendScalar(s, c, row, opt);
      AppendJsonString(out, s);
    }
  }
}

// ---- zones ----

struct Zone {
  std::vector<int64_t> at;       // transition instants
  std::vector<int32_t> offset;   // offset from each transition on
  int32_t initial = 0;
  int32_t Offset(int64_t t) const {
    // Finds the first transition after t, so the entry before it applies; an instant equal to a
    // transition already has the new offset. Before the first transition the initial offset holds.
    auto it = std::upper_bound(at.begin(), at.end(), t);
    return it == at.begin() ? initial : offset[static_cast<size_t>(it - at.begin()) - 1];
  }
};

uint32_t Be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// The halves are joined as unsigned and only then made signed, so instants before 1970 come out
// negative.
int64_t Be64(const unsigned char* p) { return static_cast<int64_t>(uint64_t(Be32(p)) << 32 | Be32(p + 4)); }

// The name becomes part of a file path, so it must be relative, must not climb out of the zone
// directory and may use only the characters listed here.
bool ValidZoneName(const std::string& z) {
  if (z.empty() || z.size() > 64 || z[0] == '/' || z.find("..") != std::string::npos) return false;
  return std::all_of(z.begin(), z.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
           c == '-' || c == '+';
  });
}

// The zone file's 64-bit part (its second header) when there is one.
std::shared_ptr<const Zone> LoadZone(const std::string& name) {
  if (!ValidZoneName(name)) return nullptr;
  std::ifstream f("/usr/share/zoneinfo/" + name, std::ios::binary);
  if (!f) return nullptr;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string data = ss.str();
  auto* b = reinterpret_cast<const unsigned char*>(data.data());
  size_t size = data.size();
  auto header = [&](size_t at, uint32_t c[6]) {
    // The header is 44 bytes long: the magic, a version byte, 15 unused bytes and, from byte 20
    // on, six big-endian counts.
    if (at + 44 > size || std::memcmp(b + at, "TZif", 4) != 0) return false;
    for (int i = 0; i < 6; i++) c[i] = Be32(b + at + 20 + 4 * i);
    return true;
  };
  uint32_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  if (!header(0, c)) return nullptr;
  size_t at = 44;
  size_t timeSize = 4;
  if (b[4] >= '2') {
    // Steps over the first, 32-bit part to reach the second header: per transition 4 bytes of time
    // and 1 of type index, 6 per type, the abbreviation characters, 8 per leap second, and one
    // byte for each of the two kinds of indicator.
    at += size_t(c[3]) * 5 + size_t(c[4]) * 6 + c[5] + size_t(c[2]) * 8 + c[1] + c[0];
    if (!header(at, c)) return nullptr;
    at += 44;
    timeSize = 8;
  }
  size_t need = size_t(c[3]) * (timeSize + 1) + size_t(c[4]) * 6;
  // The length is checked once for all three tables, so the reads below need no checks of their
  // own. At least one type must exist, because type 0 supplies the initial offset.
  if (at + need > size || c[4] == 0) return nullptr;
  auto z = std::make_shared<Zone>();
  const unsigned char* times = b + at;
  const unsigned char* idx = times + size_t(c[3]) * timeSize;
  const unsigned char* types = idx + c[3];
  // A type record has 6 bytes, of which only the leading 4, the offset from UTC in seconds, are
  // used.
  auto typeOffset = [&](unsigned i) { return static_cast<int32_t>(Be32(types + 6 * i)); };
  z->initial = typeOffset(0);
  for (uint32_t i = 0; i < c[3]; i++) {
    if (idx[i] >= c[4]) return nullptr;
    // The 32-bit form goes through a signed type so that times before 1970 keep their sign when
    // widened.
    z->at.push_back(timeSize == 8 ? Be64(times + 8 * i) : static_cast<int32_t>(Be32(times + 4 * i)));
    z->offset.push_back(typeOffset(idx[i]));
  }
  return z;
}

// The returned reference may lose its owner when this thread next asks for another zone, so use it
// before then. A zone that cannot be loaded is not remembered, and each further request for it
// tries the file again.
const Zone& FindZone(const std::string& name) {
  thread_local std::string lastName;
  thread_local std::shared_ptr<const Zone> last;
  // Rows of one column mostly share a zone, so the common case ends here without taking the lock.
  if (last && lastName == name) return *last;
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Zone>> zones;
  std::shared_ptr<const Zone> z;
  {
    std::lock_guard lock(mu);
    auto it = zones.find(name);
    if (it != zones.end()) z = it->second;
  }
  if (!z) {
    // The file is read outside the lock, so that other threads are not held up. Two threads may
    // load the same zone at once; emplace then keeps the first copy, and the other lives on
    // through its own shared pointer.
    z = LoadZone(name);
    if (!z) throw Error(fmt::format("clickhouse: unknown time zone {}", name));
    std::lock_guard lock(mu);
    if (zones.size() < 1024) zones.emplace(name, z);
  }
  lastName = name;
  last = z;
  return *last;
}

}  // namespace

// Any Error raised while parsing, a malformed parameter as much as an unknown name, leaves here as
// one message that carries the complete type text.
Type ParseType(std::string_view text) {
  try {
    return Parse(text);
  } catch (const Error&) {
    // The whole type is named, also for an element type that is not read.
    Unsupported(text);
  }
}

// Seven bits per byte, lowest first, with the top bit set on every byte but the last: 300 becomes
// AC 02.
void AppendVarUInt(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void AppendBinaryString(std::string& out, std::string_view s) {
  AppendVarUInt(out, s.size());
  out += s;
}

// Expects pos on the opening quote and leaves it one past the closing one. The text is appended to
// out, which is not cleared first. On false the text was unterminated or had a bad \x escape, and
// both pos and out are left partway.
bool ReadQuoted(std::string_view s, size_t& pos, std::string& out) {
  for (pos++; pos < s.size(); pos++) {
    char c = s[pos];
    if (c == '\\' && pos + 1 < s.size()) {
      char e = s[++pos];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case '0': out.push_back('\0'); break;
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'v': out.push_back('\v'); break;
        case 'e': out.push_back('\x1b'); break;
        case 'x': {
          // Both hexadecimal digits must be there; the second is looked at only when the first was
          // valid.
          int a = pos + 2 < s.size() ? strutil::HexValue(s[pos + 1]) : -1;
          int b = a >= 0 ? strutil::HexValue(s[pos + 2]) : -1;
          if (b < 0) return false;
          out.push_back(static_cast<char>(a << 4 | b));
          pos += 2;
          break;
        }
        default: out.push_back(e);
      }
    } else if (c == '\'') {
      if (pos + 1 < s.size() && s[pos + 1] == '\'') {
        out.push_back('\'');
        pos++;
      } else {
        pos++;
        return true;
      }
    } else {
      out.push_back(c);
    }
  }
  return false;
}

void CellOptions::SetServerVersion(std::string_view version) {
  int major = 0;
  for (char c : version) {
    // Reads the leading number only, so "19.17.4" gives 19, and stops early enough that a long run
    // of digits cannot overflow.
    if (c < '0' || c > '9' || major > 1000) break;
    major = major * 10 + (c - '0');
  }
  // A version that does not start with a digit gives 0 and leaves zero dates off.
  zeroDates = major > 0 && major < 20;
}

int32_t ZoneOffset(const std::string& zone, int64_t utcSeconds) {
  // UTC is answered without the zone files, so it works on a host that has none.
  if (zone == "UTC" || zone == "Etc/UTC") return 0;
  return FindZone(zone).Offset(utcSeconds);
}

// ---- reader ----

bool Reader::Fill() {
  if (eof_) return false;
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    // Consumed bytes are cut off only when all are used or more than 64 KiB of them have piled up;
    // doing it on every call would move the remainder each time.
    pos_ = 0;
  } else if (pos_ > (1u << 16)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t have = buf_.size();
  buf_.resize(have + (1u << 16));
  size_t got = read_(buf_.data() + have, 1u << 16);
  buf_.resize(have + got);
  if (got == 0) eof_ = true;
  return got > 0;
}

bool Reader::AtEnd() { return pos_ == buf_.size() && !Fill(); }

// Consumes nothing and may return fewer than n bytes, when the input ends before that many are
// there.
std::string_view Reader::Peek(size_t n) {
  while (buf_.size() - pos_ < n && Fill()) {
  }
  return std::string_view(buf_).substr(pos_, std::min(n, buf_.size() - pos_));
}

void Reader::Read(void* p, size_t n) {
  // Checked before the first byte is taken, so a value that would pass the limit is refused whole.
  if (taken_ + n > limitAt_) throw BlockTooLargeError();
  char* out = static_cast<char*>(p);
  while (n > 0) {
    if (pos_ == buf_.size() && !Fill()) throw MalformedError();
    size_t k = std::min(n, buf_.size() - pos_);
    std::memcpy(out, buf_.data() + pos_, k);
    pos_ += k;
    taken_ += k;
    out += k;
    n -= k;
  }
}

// Grows the string as data comes in instead of sizing it to n up front, so a false length costs no
// more memory than the bytes that really follow.
void Reader::ReadAppend(std::string& out, size_t n) {
  if (taken_ + n > limitAt_) throw BlockTooLargeError();
  while (n > 0) {
    if (pos_ == buf_.size() && !Fill()) throw MalformedError();
    size_t k = std::min(n, buf_.size() - pos_);
    out.append(buf_.data() + pos_, k);
    pos_ += k;
    taken_ += k;
    n -= k;
  }
}

uint64_t Reader::VarUInt() {
  uint64_t v = 0;
  // Ten bytes cover 64 bits; if the tenth still announces another, the input is malformed.
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ == buf_.size() && !Fill()) throw MalformedError();
    auto b = static_cast<unsigned char>(buf_[pos_++]);
    taken_++;
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  throw MalformedError();
}

std::string Reader::String(size_t limit) {
  uint64_t n = VarUInt();
  if (n > limit) throw MalformedError();
  std::string s;
  ReadAppend(s, n);
  return s;
}

// Keeps the children and, in practice, the buffers' capacity, so decoding block after block into
// the same Block need not allocate afresh. The type pointer also stays.
void Column::Clear() {
  rows = 0;
  fixed.clear();
  offsets.clear();
  chars.clear();
  nulls.clear();
  index.clear();
  for (auto& c : children) c.Clear();
}

// False means the input ended cleanly before a block, which can be reported only without block
// info; an end anywhere later throws. The Block is reused and overwritten, so cells of the
// previous block must be taken out before the next call.
bool NativeDecoder::ReadBlock(Reader& in, Block& block, bool withBlockInfo) {
  if (!withBlockInfo && in.AtEnd()) return false;
  if (withBlockInfo) {
    // Field 1 is_overflows (UInt8), field 2 bucket_num (Int32), then 0.
    for (;;) {
      uint64_t field = in.VarUInt();
      if (field == 0) break;
      if (field == 1) in.Fixed<uint8_t>();
      else if (field == 2) in.Fixed<int32_t>();
      else throw MalformedError();
    }
  }
  // What one block may hold in memory, whatever its counts say.
  in.Limit(uint64_t(1) << 30);
  // Lifts the limit on every way out, exceptions included, since the reader goes on to serve data
  // after this block.
  struct Unlimit {
    Reader& in;
    ~Unlimit() { in.Unlimit(); }
  } unlimit{in};
  uint64_t cols = in.VarUInt();
  uint64_t rows = in.VarUInt();
  if (cols > kMaxColumns || rows > kMaxRows) throw MalformedError();
  block.rows = rows;
  block.names.resize(cols);
  block.types.resize(cols);
  if (block.columns.size() != cols) block.columns.assign(cols, Column{});
  for (uint64_t i = 0; i < cols; i++) {
    block.names[i] = in.String(1u << 20);
    std::string typeText = in.String(1u << 20);
    std::shared_ptr<const Type> type;
    // Type texts repeat from block to block, so each is parsed once while the cache has room. The
    // pointer stays the same then, and the comparison below can tell that a column still has its
    // former type.
    for (auto& [text, t] : typeCache_)
      if (text == typeText) type = t;
    if (!type) {
      type = std::make_shared<const Type>(ParseType(typeText));
      if (typeCache_.size() < 256) typeCache_.emplace_back(typeText, type);
    }
    block.types[i] = type;
    Column& c = block.columns[i];
    // ReadColumn sizes the children only when there are none, so those left from another type must
    // go: an Array leaves one child where a Map needs two.
    if (c.type != type.get()) c = Column{};
    c.Clear();
    c.type = type.get();
    // Zero rows are written as no bytes at all.
    if (rows == 0) continue;
    ReadPrefix(in, *type);
    ReadColumn(in, *type, rows, c);
  }
  return true;
}

// Integers up to 64 bits, floats and String are set as values of their own; other scalars become
// their printed text, and composites become JSON. Nullable and LowCardinality are looked through,
// so the result has the form of the inner type or is NULL.
void CellOf(const Column& c, size_t row, Value& out, const CellOptions& opt) {
  const Type& t = *c.type;
  switch (t.kind) {
    case K::Int8: out.SetInt(At<int8_t>(c, row)); return;
    case K::Int16: out.SetInt(At<int16_t>(c, row)); return;
    case K::Int32: out.SetInt(At<int32_t>(c, row)); return;
    case K::Int64: out.SetInt(At<int64_t>(c, row)); return;
    case K::UInt8: out.SetUInt(At<uint8_t>(c, row)); return;
    case K::UInt16: out.SetUInt(At<uint16_t>(c, row)); return;
    case K::UInt32: out.SetUInt(At<uint32_t>(c, row)); return;
    case K::UInt64: out.SetUInt(At<uint64_t>(c, row)); return;
    case K::Float64: out.SetFloat(At<double>(c, row)); return;
    case K::Float32: {
      // The shortest text of the float read as a double: 0.1f stays 0.1.
      float f = At<float>(c, row);
      if (!std::isfinite(f)) {
        out.SetFloat(f);
        return;
      }
      char buf[32];
      // One byte is held back for the terminator, which the formatter does not write and strtod
      // needs.
      auto r = fmt::format_to_n(buf, sizeof buf - 1, "{}", f);
      *r.out = 0;
      out.SetFloat(std::strtod(buf, nullptr));
      return;
    }
    case K::String: {
      auto s = StrAt(c, row);
      out.SetText(s.data(), s.size());
      return;
    }
    case K::Nullable:
      if (c.nulls[row]) out.SetNull();
      else CellOf(c.children[0], row, out, opt);
      return;
    case K::LowCardinality:
      if (c.index[row] == kNullIndex) out.SetNull();
      else CellOf(c.children[0], c.index[row], out, opt);
      return;
    case K::Nothing: out.SetNull(); return;
    case K::Array:
    case K::Map:
    case K::Tuple: {
      std::string& s = out.MutableStr(Value::Kind::Text);
      s.clear();
      AppendJson(s, c, row, opt);
      return;
    }
    default: {
      std::string& s = out.MutableStr(Value::Kind::Text);
      // The Append functions only add to the end, so whatever an earlier cell left in the string
      // has to go first.
      s.clear();
      AppendScalar(s, c, row, opt);
    }
  }
}

ColumnType DescribeColumn(const std::string& name, const Type& type) {
  ColumnType col;
  col.name = name;
  col.databaseTypeName = type.text;
  const Type* t = &type;
  bool nullable = false;
  // The wrappers are taken off in the order in which they nest:
  // LowCardinality(Nullable(FixedString(16))) is reported as nullable with length 16, while the
  // type name keeps the full text.
  if (t->kind == K::LowCardinality) t = &t->args[0];
  if (t->kind == K::Nullable) {
    nullable = true;
    t = &t->args[0];
  }
  col.nullable = nullable;
  if (t->kind == K::FixedString) col.length = static_cast<int64_t>(t->width);
  if (t->kind == K::Decimal) {
    col.precision = t->precision;
    col.scale = t->scale;
  }
  if (t->kind == K::DateTime64) {
    col.precision = t->precision;
    col.scale = t->precision;
  }
  return col;
}

}  // namespace tolvan::sqlx::clickhouse
