// Building an AgentTool from a parameter record and a function: the record is
// described once (its keys, whether each is required, its description), and
// both the JSON Schema the model sees and the lenient decoding of the
// arguments come from that description.
//
//   struct EchoParams : ToolTargetParams { std::string Text; };
//   TOLVAN_TOOL_PARAMS(EchoParams, TOOL_TARGET_PARAMS,
//                      Param(&T::Text, "text", "What to echo.", kRequired));
//   auto tool = NewInvokableTool<EchoParams>("echo", "Echoes.", [](const Context& ctx, const EchoParams& p) {
//     return nlohmann::ordered_json{{"text", p.Text}};
//   });
//
// Include from .cc files only: it pulls in nlohmann/json.hpp.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/agent_tool.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/tool_context.h"

namespace tolvan::repository::tools {

inline constexpr bool kRequired = true;
inline constexpr bool kOptional = false;

// A boolean that also tells whether its key was given at all: a null value
// counts as given (and false), an absent key does not.
struct PresentBool {
  bool value = false;
  bool present = false;
};

template <class R, class M>
struct ParamDesc {
  M R::*member;
  const char* key;
  const char* description;
  bool required;
  // The values the model may give ("enum"), when limited.
  std::vector<const char*> oneOf{};
};
template <class R, class M>
ParamDesc<R, M> Param(M R::*m, const char* key, const char* description, bool required = kOptional,
                      std::vector<const char*> oneOf = {}) {
  return {m, key, description, required, std::move(oneOf)};
}

// Specialised per parameter record: name (for decoding errors) and params().
template <class P>
struct ToolParams;

#define TOOL_TARGET_PARAMS                                                                          \
  ::tolvan::repository::tools::Param(&T::AssetRef, "asset_ref",                                     \
                                     ::tolvan::repository::tools::kAssetRefDescription),            \
      ::tolvan::repository::tools::Param(&T::ContainerID, "container_id",                           \
                                         ::tolvan::repository::tools::kContainerIdDescription)

// Describes the parameter record P, inside namespace tolvan::repository::tools:
// TOLVAN_TOOL_PARAMS(P, Param(&T::x, "x", "...")...).
#define TOLVAN_TOOL_PARAMS(P, ...)                                   \
  template <>                                                        \
  struct ToolParams<P> {                                             \
    static constexpr const char* name = #P;                          \
    static auto params() {                                           \
      using T = P;                                                   \
      return std::make_tuple(__VA_ARGS__);                           \
    }                                                                \
  };

template <class T>
concept IsToolParams = requires { ToolParams<T>::params(); };

namespace detail {

template <class T>
struct IsVec : std::false_type {};
template <class T>
struct IsVec<std::vector<T>> : std::true_type {};
template <class T>
struct IsOpt : std::false_type {};
template <class T>
struct IsOpt<std::optional<T>> : std::true_type {};

// A list of parameter records (multi_edit's "edits").
template <class T>
struct IsParamsVec : std::false_type {};
template <class T>
  requires IsToolParams<T>
struct IsParamsVec<std::vector<T>> : std::true_type {};

template <class T>
nlohmann::ordered_json SchemaOf();

template <class P>
  requires IsToolParams<P>
nlohmann::ordered_json ObjectSchema() {
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  nlohmann::ordered_json required = nlohmann::ordered_json::array();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = std::remove_cvref_t<decltype(std::declval<P&>().*(f.member))>;
              nlohmann::ordered_json s = SchemaOf<M>();
              s["description"] = f.description;
              if (!f.oneOf.empty()) {
                nlohmann::ordered_json e = nlohmann::ordered_json::array();
                for (const char* v : f.oneOf) e.push_back(v);
                s["enum"] = e;
              }
              props[f.key] = std::move(s);
              if (f.required) required.push_back(f.key);
            }(),
            ...);
      },
      ToolParams<P>::params());
  nlohmann::ordered_json o = {{"type", "object"}, {"properties", props}};
  if (!required.empty()) o["required"] = required;
  return o;
}

template <class T>
nlohmann::ordered_json SchemaOf() {
  if constexpr (IsToolParams<T>) {
    return ObjectSchema<T>();
  } else if constexpr (IsOpt<T>::value) {
    return SchemaOf<typename T::value_type>();
  } else if constexpr (IsVec<T>::value) {
    return {{"type", "array"}, {"items", SchemaOf<typename T::value_type>()}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, PresentBool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T>) {
    return {{"type", "integer"}};
  } else {
    static_assert(std::is_floating_point_v<T>, "unsupported parameter type");
    return {{"type", "number"}};
  }
}

template <class T>
void ReadParam(const jsonrecord::OJson& v, const std::string& field, T& out);

template <class P>
  requires IsToolParams<P>
void DecodeParams(const jsonrecord::OJson& j, P& p, const std::string& name) {
  jsonrecord::LenientObject o(j, name);
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const jsonrecord::OJson* v = o.Find(f.key);
              using M = std::remove_cvref_t<decltype(p.*(f.member))>;
              if constexpr (std::is_same_v<M, PresentBool>) {
                if (v) {
                  (p.*(f.member)).present = true;
                  if (!v->is_null()) jsonrecord::LenientObject::ReadValue(*v, o.FieldName(f.key), (p.*(f.member)).value);
                }
              } else if (v && !v->is_null()) {
                ReadParam(*v, o.FieldName(f.key), p.*(f.member));
              }
            }(),
            ...);
      },
      ToolParams<P>::params());
}

template <class T>
void ReadParam(const jsonrecord::OJson& v, const std::string& field, T& out) {
  if constexpr (IsToolParams<T>) {
    DecodeParams(v, out, field);
  } else if constexpr (IsOpt<T>::value) {
    typename T::value_type inner{};
    ReadParam(v, field, inner);
    out = std::move(inner);
  } else if constexpr (IsParamsVec<T>::value) {
    if (!v.is_array()) jsonrecord::ThrowUnmarshal(v, field, "array");
    out.clear();
    for (auto& item : v) {
      typename T::value_type x{};
      if (!item.is_null()) ReadParam(item, field, x);
      out.push_back(std::move(x));
    }
  } else {
    jsonrecord::LenientObject::ReadValue(v, field, out);
  }
}

}  // namespace detail

// The JSON Schema of a parameter record.
template <class P>
  requires IsToolParams<P>
nlohmann::ordered_json ParamsSchema() {
  return detail::ObjectSchema<P>();
}

// Decodes the model's arguments: keys without regard to case (exact first),
// unknown keys ignored, a wrong type fails. Throws the parser's or the
// decoder's error.
template <class P>
  requires IsToolParams<P>
P DecodeToolArguments(const std::string& argumentsJson) {
  jsonrecord::OJson j = jsonrecord::ParsePayload(argumentsJson);
  P p{};
  detail::DecodeParams(j, p, ToolParams<P>::name);
  return p;
}

// One tool call: the decoded parameters in, the result record's JSON out.
// Throws only what must end the turn (see ToolFailure).
template <class P>
using ToolFunc = std::function<nlohmann::ordered_json(const Context& ctx, const P& params)>;

template <class P>
  requires IsToolParams<P>
class InvokableTool : public AgentTool {
 public:
  InvokableTool(std::string name, std::string desc, ToolFunc<P> fn)
      : name_(std::move(name)), desc_(std::move(desc)), fn_(std::move(fn)) {}
  ToolInfo Info() const override { return {name_, desc_, ParamsSchema<P>().dump()}; }
  std::string InvokableRun(const Context& ctx, const std::string& argumentsJson) override {
    jsonrecord::OJson j;
    try {
      j = jsonrecord::ParsePayload(argumentsJson);
    } catch (const std::exception&) {
      throw frameworkToolError(kUnmarshalJsonPrefix, name_, std::current_exception());
    }
    P p{};
    try {
      detail::DecodeParams(j, p, ToolParams<P>::name);
    } catch (const std::exception&) {
      throw frameworkToolError(kUnmarshalPrefix, name_, std::current_exception());
    }
    try {
      return fn_(ctx, p).dump();
    } catch (const std::exception&) {
      throw frameworkToolError(kInvokePrefix, name_, std::current_exception());
    }
  }

 private:
  std::string name_, desc_;
  ToolFunc<P> fn_;
};

template <class P>
AgentToolPtr NewInvokableTool(std::string name, std::string desc, ToolFunc<P> fn) {
  return std::make_shared<InvokableTool<P>>(std::move(name), std::move(desc), std::move(fn));
}

}  // namespace tolvan::repository::tools
