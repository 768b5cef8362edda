#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/common/runtime/error.h"

namespace tolvan::sqlx {

namespace {
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

Error ConvertError(const Value& v, const char* to) {
  if (v.IsNull()) return Error(std::string("sql: converting NULL to ") + to + " is unsupported");
  return Error(fmt::format("sql: converting \"{}\" to {}: invalid syntax", v.ToString(), to));
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

std::string Value::ToString() const {
  switch (kind_) {
    case Kind::Null: return "";
    case Kind::Int: return std::to_string(i_);
    case Kind::UInt: return std::to_string(u_);
    case Kind::Float: return fmt::format("{}", f_);
    case Kind::Bool: return i_ ? "1" : "0";
    case Kind::Text:
    case Kind::Bytes: return s_;
  }
  return "";
}

int64_t Value::AsInt() const {
  switch (kind_) {
    case Kind::Int:
    case Kind::Bool: return i_;
    case Kind::UInt:
      if (u_ > static_cast<uint64_t>(INT64_MAX)) throw Error(fmt::format("sql: {} overflows int64", u_));
      return static_cast<int64_t>(u_);
    case Kind::Float:
      if (std::trunc(f_) != f_) throw ConvertError(*this, "int64");
      return static_cast<int64_t>(f_);
    case Kind::Text:
    case Kind::Bytes: {
      auto t = Trim(s_);
      int64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc() || p != t.data() + t.size() || t.empty()) throw ConvertError(*this, "int64");
      return v;
    }
    case Kind::Null: break;
  }
  throw ConvertError(*this, "int64");
}

uint64_t Value::AsUInt() const {
  switch (kind_) {
    case Kind::UInt: return u_;
    case Kind::Int:
    case Kind::Bool:
      if (i_ < 0) throw ConvertError(*this, "uint64");
      return static_cast<uint64_t>(i_);
    case Kind::Float:
      if (f_ < 0 || std::trunc(f_) != f_) throw ConvertError(*this, "uint64");
      return static_cast<uint64_t>(f_);
    case Kind::Text:
    case Kind::Bytes: {
      auto t = Trim(s_);
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc() || p != t.data() + t.size() || t.empty()) throw ConvertError(*this, "uint64");
      return v;
    }
    case Kind::Null: break;
  }
  throw ConvertError(*this, "uint64");
}

double Value::AsFloat() const {
  switch (kind_) {
    case Kind::Float: return f_;
    case Kind::Int:
    case Kind::Bool: return static_cast<double>(i_);
    case Kind::UInt: return static_cast<double>(u_);
    case Kind::Text:
    case Kind::Bytes: {
      std::string t(Trim(s_));
      char* end = nullptr;
      errno = 0;
      double v = std::strtod(t.c_str(), &end);
      if (t.empty() || *end != '\0' || errno == ERANGE) throw ConvertError(*this, "float64");
      return v;
    }
    case Kind::Null: break;
  }
  throw ConvertError(*this, "float64");
}

bool Value::AsBool() const {
  switch (kind_) {
    case Kind::Bool:
    case Kind::Int: return i_ != 0;
    case Kind::UInt: return u_ != 0;
    case Kind::Float: return f_ != 0;
    case Kind::Text:
    case Kind::Bytes: {
      auto t = Trim(s_);
      for (auto w : {"1", "t", "true", "y", "yes", "on"})
        if (EqualsNoCase(t, w)) return true;
      for (auto w : {"0", "f", "false", "n", "no", "off"})
        if (EqualsNoCase(t, w)) return false;
      break;
    }
    case Kind::Null: break;
  }
  throw ConvertError(*this, "bool");
}

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Int:
    case Kind::Bool: return i_ == o.i_;
    case Kind::UInt: return u_ == o.u_;
    case Kind::Float: return f_ == o.f_;
    case Kind::Text:
    case Kind::Bytes: return s_ == o.s_;
  }
  return false;
}

}  // namespace tolvan::sqlx
