// One description per record, from which its JSON form (ordered_json, keys
// in field order, absent optionals as null, lists as arrays even when empty)
// and its lenient decoding are derived; the database plugin derives its row
// scanning (exact column labels) from the same description. A record lists
// its fields with Json (a JSON key only), Col (JSON key and column label) and
// ColOnly (a column label, never serialised).
//
// A package describes its records by specialising Record<R> in this
// namespace (TOLVAN_DESCRIBE_RECORD inside namespace tolvan::jsonrecord).
//
// Include from .cc files only: it pulls in nlohmann/json.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/common/util/jsonrecord/lenient_json.h"

namespace tolvan::jsonrecord {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class R, class M, bool kJson, bool kColumn>
struct FieldDesc {
  static constexpr bool hasJson = kJson;
  static constexpr bool hasColumn = kColumn;
  M R::*member;
  const char* json;
  const char* column;
};

template <class R, class M>
constexpr FieldDesc<R, M, true, false> Json(M R::*m, const char* key) {
  return {m, key, nullptr};
}
template <class R, class M>
constexpr FieldDesc<R, M, true, true> Col(M R::*m, const char* key, const char* column) {
  return {m, key, column};
}
template <class R, class M>
constexpr FieldDesc<R, M, false, true> ColOnly(M R::*m, const char* column) {
  return {m, nullptr, column};
}

// Specialised per record: name (for decoding errors) and fields().
template <class R>
struct Record;

// Describes the record NS::R, in this namespace; the fields name its
// members through T: TOLVAN_DESCRIBE_RECORD(sqlite, AttachDb, Json(&T::Name, "name")).
#define TOLVAN_DESCRIBE_RECORD(NS, R, ...)    \
  template <>                                 \
  struct Record<NS::R> {                      \
    static constexpr const char* name = #R;   \
    static constexpr auto fields() {          \
      using T = NS::R;                        \
      return std::make_tuple(__VA_ARGS__);    \
    }                                         \
  };

template <class T>
concept IsRecord = requires { Record<T>::fields(); };

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class R>
  requires IsRecord<R>
OJson ToJson(const R& r);

template <class T>
OJson JsonValue(const T& v) {
  if constexpr (IsRecord<T>) {
    return ToJson(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? JsonValue(*v) : OJson(nullptr);
  } else if constexpr (IsVector<T>::value) {
    OJson a = OJson::array();
    for (auto& item : v) a.push_back(JsonValue(item));
    return a;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<int64_t>(v);
  } else {
    return OJson(v);
  }
}

template <class R>
  requires IsRecord<R>
OJson ToJson(const R& r) {
  OJson j = OJson::object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if constexpr (std::remove_cvref_t<decltype(f)>::hasJson) j[f.json] = JsonValue(r.*(f.member));
            }(),
            ...);
      },
      Record<R>::fields());
  return j;
}

template <class R>
  requires IsRecord<R>
void FromJson(const OJson& j, R& r, const std::string& name);

template <class T>
void ReadJsonValue(const OJson& v, const std::string& field, T& out) {
  if constexpr (IsRecord<T>) {
    FromJson(v, out, field);
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    typename T::value_type inner{};
    ReadJsonValue(v, field, inner);
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value && !std::is_same_v<T, std::vector<std::string>>) {
    if (!v.is_array()) ThrowUnmarshal(v, field, "array");
    out.clear();
    out.reserve(v.size());
    for (auto& item : v) {
      typename T::value_type x{};
      if (!item.is_null()) ReadJsonValue(item, field, x);
      out.push_back(std::move(x));
    }
  } else {
    LenientObject::ReadValue(v, field, out);
  }
}

template <class R>
  requires IsRecord<R>
void FromJson(const OJson& j, R& r, const std::string& name) {
  LenientObject o(j, name);
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if constexpr (std::remove_cvref_t<decltype(f)>::hasJson) {
                const OJson* v = o.Find(f.json);
                if (v && !v->is_null()) ReadJsonValue(*v, o.FieldName(f.json), r.*(f.member));
              }
            }(),
            ...);
      },
      Record<R>::fields());
}

}  // namespace tolvan::jsonrecord
