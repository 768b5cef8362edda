// The completion index file's codec, shared by the dialects whose index is
// schemas of tables of columns: the writer gives the records' JSON form
// directly (keys in field order, absent optionals and absent lists as null)
// and the reader takes exactly that layout back without a JSON tree, since
// the file is large and a new tab reads it first. Any other text (another
// layout, an escape the writer does not make, bytes that are not UTF-8) is
// refused by the reader (nullopt); the caller may try a general decoder.
//
// Records: a schema {Name, Tables}, a table {[Db,] Schema, Name, Type,
// Comment, Columns} (Type and Comment optional texts), a column {Name, Type,
// Comment}; a list is a std::vector, or a std::optional of one (null when
// absent). Include from .cc files only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/common/util/strutil/hex.h"
#include "core/common/util/strutil/utf8.h"

namespace tolvan::indexcache {

namespace schema_index {

template <class T>
struct IsOptionalList : std::false_type {};
template <class T>
struct IsOptionalList<std::optional<std::vector<T>>> : std::true_type {};

// A JSON string; bytes that are not UTF-8 pass as they are (such a file
// then fails to read and counts as missing).
inline void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          strutil::AppendHex(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}
inline void AppendOptional(std::string& out, const std::optional<std::string>& s) {
  if (s) AppendString(out, *s);
  else out += "null";
}

template <class V, class Item>
void AppendItems(std::string& out, const V& v, Item& item) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : v) {
    if (!first) out.push_back(',');
    first = false;
    item(out, e);
  }
  out.push_back(']');
}

// Writes a list (null for an absent optional one) with item(out, element).
template <class L, class Item>
void AppendList(std::string& out, const L& list, Item&& item) {
  if constexpr (IsOptionalList<L>::value) {
    if (!list) {
      out += "null";
      return;
    }
    AppendItems(out, *list, item);
  } else {
    AppendItems(out, list, item);
  }
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool Lit(std::string_view t) {
    if (s_.compare(i_, t.size(), t) != 0) return false;
    i_ += t.size();
    return true;
  }
  bool AtEnd() const { return i_ == s_.size(); }
  bool Str(std::string& out) {
    if (!Lit("\"")) return false;
    size_t run = i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_.substr(run, i_ - run));
        i_++;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        out.append(s_.substr(run, i_ - run));
        if (i_ + 1 >= s_.size()) return false;
        switch (s_[i_ + 1]) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          default: return false;
        }
        i_ += 2;
        run = i_;
        continue;
      }
      if (c >= 0x80) {
        char32_t cp;
        size_t n = strutil::DecodeRune(s_, i_, cp);
        if (n == 0) return false;
        i_ += n;
        continue;
      }
      i_++;
    }
    return false;
  }
  bool OptStr(std::optional<std::string>& out) {
    if (Lit("null")) {
      out.reset();
      return true;
    }
    std::string v;
    if (!Str(v)) return false;
    out = std::move(v);
    return true;
  }
  // A list of items read by item(element) into list (a vector, or an
  // optional one, which also takes null); exactly as long as needed, as the
  // index stays in memory all session.
  template <class L, class Item>
  bool List(L& list, Item&& item) {
    if constexpr (IsOptionalList<L>::value) {
      if (Lit("null")) {
        list.reset();
        return true;
      }
      list.emplace();
      return Items(*list, item);
    } else {
      return Items(list, item);
    }
  }

 private:
  template <class V, class Item>
  bool Items(V& out, Item& item) {
    if (!Lit("[")) return false;
    V read;
    if (!Lit("]")) {
      do {
        typename V::value_type e{};
        if (!item(e)) return false;
        read.push_back(std::move(e));
      } while (Lit(","));
      if (!Lit("]")) return false;
    }
    out.assign(std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace schema_index

template <class S>
std::string EncodeSchemaIndex(const std::vector<S>& list) {
  using namespace schema_index;
  std::string out;
  AppendList(out, list, [](std::string& o, const S& s) {
    o += "{\"name\":";
    AppendString(o, s.Name);
    o += ",\"tables\":";
    AppendList(o, s.Tables, [](std::string& o, const auto& t) {
      if constexpr (requires { t.Db; }) {
        o += "{\"db\":";
        AppendString(o, t.Db);
        o += ",\"schema\":";
      } else {
        o += "{\"schema\":";
      }
      AppendString(o, t.Schema);
      o += ",\"name\":";
      AppendString(o, t.Name);
      o += ",\"type\":";
      AppendOptional(o, t.Type);
      o += ",\"comment\":";
      AppendOptional(o, t.Comment);
      o += ",\"columns\":";
      AppendList(o, t.Columns, [](std::string& o, const auto& c) {
        o += "{\"name\":";
        AppendString(o, c.Name);
        o += ",\"type\":";
        AppendString(o, c.Type);
        o += ",\"comment\":";
        AppendOptional(o, c.Comment);
        o.push_back('}');
      });
      o.push_back('}');
    });
    o.push_back('}');
  });
  return out;
}

template <class S>
std::optional<std::vector<S>> ReadSchemaIndex(std::string_view text) {
  schema_index::Reader r(text);
  std::vector<S> out;
  bool ok = r.List(out, [&r](S& s) {
    return r.Lit("{\"name\":") && r.Str(s.Name) && r.Lit(",\"tables\":") &&
           r.List(s.Tables,
                  [&r](auto& t) {
                    if constexpr (requires { t.Db; }) {
                      if (!r.Lit("{\"db\":") || !r.Str(t.Db) || !r.Lit(",\"schema\":")) return false;
                    } else {
                      if (!r.Lit("{\"schema\":")) return false;
                    }
                    return r.Str(t.Schema) && r.Lit(",\"name\":") && r.Str(t.Name) && r.Lit(",\"type\":") &&
                           r.OptStr(t.Type) && r.Lit(",\"comment\":") && r.OptStr(t.Comment) &&
                           r.Lit(",\"columns\":") &&
                           r.List(t.Columns,
                                  [&r](auto& c) {
                                    return r.Lit("{\"name\":") && r.Str(c.Name) && r.Lit(",\"type\":") &&
                                           r.Str(c.Type) && r.Lit(",\"comment\":") && r.OptStr(c.Comment) &&
                                           r.Lit("}");
                                  }) &&
                           r.Lit("}");
                  }) &&
           r.Lit("}");
  });
  if (!ok || !r.AtEnd()) return std::nullopt;
  return out;
}

}  // namespace tolvan::indexcache
