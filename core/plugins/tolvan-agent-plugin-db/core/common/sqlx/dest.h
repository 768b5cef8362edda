// Named-column scanning: where the executors' Get and Select put rows.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::sqlx {

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

class Dest {
 public:
  virtual ~Dest() = default;
  // One row of the result; cols names the cells.
  virtual void ScanRow(const std::vector<ColumnType>& cols, const std::vector<Value>& values) = 0;
};

// Rows as maps from column name to cell.
class MapDest : public Dest {
 public:
  void ScanRow(const std::vector<ColumnType>& cols, const std::vector<Value>& values) override {
    std::map<std::string, Value> m;
    for (size_t i = 0; i < cols.size() && i < values.size(); i++) m.emplace(cols[i].name, values[i]);
    rows.push_back(std::move(m));
  }
  std::vector<std::map<std::string, Value>> rows;
};

// Rows as records: each column whose name has a field is scanned into it;
// columns without a field are left out. NULL leaves a plain field at its zero
// value and an optional field empty.
template <typename T>
class StructDest : public Dest {
 public:
  using Setter = std::function<void(T&, const Value&)>;
  explicit StructDest(std::map<std::string, Setter> fields) : fields_(std::move(fields)) {}

  template <typename F>
  static Setter Field(F T::*member) {
    return [member](T& t, const Value& v) { Assign(t.*member, v); };
  }

  void ScanRow(const std::vector<ColumnType>& cols, const std::vector<Value>& values) override {
    T t{};
    for (size_t i = 0; i < cols.size() && i < values.size(); i++)
      if (auto it = fields_.find(cols[i].name); it != fields_.end()) it->second(t, values[i]);
    rows.push_back(std::move(t));
  }
  std::vector<T> rows;

 private:
  template <typename F>
  static void Assign(F& f, const Value& v) {
    if constexpr (std::is_same_v<F, Value>) {
      f = v;
    } else if constexpr (detail::IsOptional<F>::value) {
      if (v.IsNull()) {
        f.reset();
      } else {
        typename F::value_type inner{};
        Assign(inner, v);
        f = std::move(inner);
      }
    } else if (v.IsNull()) {
      f = F{};
    } else if constexpr (std::is_same_v<F, std::string>) {
      f = v.ToString();
    } else if constexpr (std::is_same_v<F, bool>) {
      f = v.AsBool();
    } else if constexpr (std::is_integral_v<F> && std::is_signed_v<F>) {
      f = static_cast<F>(v.AsInt());
    } else if constexpr (std::is_integral_v<F>) {
      f = static_cast<F>(v.AsUInt());
    } else if constexpr (std::is_floating_point_v<F>) {
      f = static_cast<F>(v.AsFloat());
    } else {
      static_assert(sizeof(F) == 0, "no scan into this field type");
    }
  }
  std::map<std::string, Setter> fields_;
};

}  // namespace tolvan::sqlx
