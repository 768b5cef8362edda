// ToStr: the text form of a value read from a driver or built by a caller.
#include <boost/multiprecision/cpp_dec_float.hpp>
#include <boost/multiprecision/cpp_int.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/common/util/strutil/strutil.h"

namespace tolvan::strutil {

namespace {

namespace mp = boost::multiprecision;

std::string FormatFloat64(double v) {
  std::string out;
  AppendFloat64(out, v);
  return out;
}

std::string FormatTm(const std::tm& t) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
}

std::string FormatTimePoint(std::chrono::system_clock::time_point tp) {
  // A time point has no zone of its own: it is shown in UTC.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(tp));
  std::tm t{};
  gmtime_r(&secs, &t);
  return FormatTm(t);
}

template <typename T>
bool Holds(const std::any& v) {
  return v.type() == typeid(T);
}

// Integers, floats and texts held directly or through a pointer.
template <typename T>
std::optional<std::optional<std::string>> Scalar(const std::any& v) {
  auto fmtOne = [](const T& x) -> std::string {
    if constexpr (std::is_same_v<T, double>) {
      return FormatFloat64(x);
    } else if constexpr (std::is_same_v<T, float>) {
      return FormatFloat64(static_cast<double>(x));
    } else if constexpr (std::is_same_v<T, bool>) {
      return x ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      return std::to_string(x);
    } else {
      return std::string(x);
    }
  };
  if (auto p = std::any_cast<T>(&v)) return std::optional<std::string>(fmtOne(*p));
  if (auto p = std::any_cast<T*>(&v)) {
    if (!*p) return std::optional<std::string>();
    return std::optional<std::string>(fmtOne(**p));
  }
  if (auto p = std::any_cast<const T*>(&v)) {
    if (!*p) return std::optional<std::string>();
    return std::optional<std::string>(fmtOne(**p));
  }
  return std::nullopt;
}

// The value of kind T held directly or through a pointer: {pointer, false};
// a null pointer to T gives {nullptr, true}; another kind {nullptr, false}.
template <typename T>
std::pair<const T*, bool> Through(const std::any& v) {
  if (auto p = std::any_cast<T>(&v)) return {p, false};
  if (auto p = std::any_cast<T*>(&v)) return {*p, *p == nullptr};
  if (auto p = std::any_cast<const T*>(&v)) return {*p, *p == nullptr};
  return {nullptr, false};
}

// Formats a value of kind T (direct or through a pointer) with fn; absent
// is the text of a null pointer.
template <typename T, typename Fn>
std::optional<std::optional<std::string>> Kind(const std::any& v, Fn fn, std::optional<std::string> absent) {
  auto [p, null] = Through<T>(v);
  if (p) return std::optional<std::string>(fn(*p));
  if (null) return absent;
  return std::nullopt;
}

template <typename... Ts>
std::optional<std::optional<std::string>> AnyScalar(const std::any& v) {
  std::optional<std::optional<std::string>> out;
  ((out = out ? out : Scalar<Ts>(v)), ...);
  return out;
}

}  // namespace

void AppendFloat64(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    (void)ec;  // the buffer holds any double in fixed form
    out.append(buf, end);
  }
}

std::optional<std::string> ToStr(const std::any& v) {
  if (!v.has_value() || Holds<std::nullptr_t>(v)) return std::nullopt;
  if (auto s = AnyScalar<signed char, short, int, long, long long, unsigned char, unsigned short, unsigned,
                         unsigned long, unsigned long long, double, float, bool, std::string,
                         std::string_view>(v))
    return *s;
  if (auto p = std::any_cast<const char*>(&v)) return *p ? std::optional<std::string>(*p) : std::nullopt;
  if (auto p = std::any_cast<char*>(&v)) return *p ? std::optional<std::string>(*p) : std::nullopt;
  if (auto p = std::any_cast<char>(&v)) return std::string(1, *p);
  auto bytes = [](const auto& b) { return std::string(b.begin(), b.end()); };
  auto json = [](const nlohmann::json& j) {
    try {
      return j.dump();
    } catch (const std::exception&) {
      return std::string();
    }
  };
  const std::string nil = "<nil>";
  for (auto s : {Kind<std::vector<uint8_t>>(v, bytes, std::nullopt), Kind<std::vector<char>>(v, bytes, std::nullopt),
                 Kind<std::tm>(v, FormatTm, std::nullopt),
                 Kind<std::chrono::system_clock::time_point>(v, FormatTimePoint, std::nullopt),
                 Kind<mp::cpp_int>(v, [](const mp::cpp_int& x) { return x.str(); }, nil),
                 Kind<mp::cpp_rational>(
                     v, [](const mp::cpp_rational& x) { return mp::numerator(x).str() + "/" + mp::denominator(x).str(); },
                     nil),
                 Kind<mp::cpp_dec_float_50>(v, [](const mp::cpp_dec_float_50& x) { return x.str(10); }, nil),
                 Kind<nlohmann::json>(v, json, "null")}) {
    if (s) return *s;
  }
  return std::string();  // a kind that has no JSON encoding here
}

}  // namespace tolvan::strutil
