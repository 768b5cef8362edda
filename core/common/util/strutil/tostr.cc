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
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  (void)ec;  // the buffer holds any double in fixed form
  return std::string(buf, end);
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

template <typename... Ts>
std::optional<std::optional<std::string>> AnyScalar(const std::any& v) {
  std::optional<std::optional<std::string>> out;
  ((out = out ? out : Scalar<Ts>(v)), ...);
  return out;
}

}  // namespace

std::optional<std::string> ToStr(const std::any& v) {
  if (!v.has_value() || Holds<std::nullptr_t>(v)) return std::nullopt;
  if (auto s = AnyScalar<signed char, short, int, long, long long, unsigned char, unsigned short, unsigned,
                         unsigned long, unsigned long long, double, float, bool, std::string,
                         std::string_view>(v))
    return *s;
  if (auto p = std::any_cast<const char*>(&v)) return *p ? std::optional<std::string>(*p) : std::nullopt;
  if (auto p = std::any_cast<char*>(&v)) return *p ? std::optional<std::string>(*p) : std::nullopt;
  if (auto p = std::any_cast<char>(&v)) return std::string(1, *p);
  if (auto p = std::any_cast<std::vector<uint8_t>>(&v)) return std::string(p->begin(), p->end());
  if (auto p = std::any_cast<std::vector<char>>(&v)) return std::string(p->begin(), p->end());
  if (auto p = std::any_cast<std::tm>(&v)) return FormatTm(*p);
  if (auto p = std::any_cast<std::chrono::system_clock::time_point>(&v)) return FormatTimePoint(*p);
  if (auto p = std::any_cast<mp::cpp_int>(&v)) return p->str();
  if (auto p = std::any_cast<mp::cpp_int*>(&v)) return *p ? (*p)->str() : std::string("<nil>");
  if (auto p = std::any_cast<const mp::cpp_int*>(&v)) return *p ? (*p)->str() : std::string("<nil>");
  if (auto p = std::any_cast<mp::cpp_rational>(&v))
    return mp::numerator(*p).str() + "/" + mp::denominator(*p).str();
  if (auto p = std::any_cast<mp::cpp_dec_float_50>(&v)) return p->str(10);
  if (auto p = std::any_cast<nlohmann::json>(&v)) {
    try {
      return p->dump();
    } catch (const std::exception&) {
      return std::string();
    }
  }
  return std::string();  // a kind that has no JSON encoding here
}

}  // namespace tolvan::strutil
