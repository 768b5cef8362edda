// The probes' records as the page reads them. Kept apart from widget.h so
// that only the files that encode pull in the JSON library.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-plugin-remote-control/core/ssh/widget/widget.h"

namespace tolvan::remotecontrol::ssh::widget {

using Json = nlohmann::ordered_json;

Json ToJson(const TopInfo& t);
Json ToJson(const DfInfo& d);
Json ToJson(const IfConfig& c);
Json ToJson(const NadiaGPU& g);
Json ToJson(const ProcessInfo& p);
Json ToJson(const DockerProcessInfo& d);

// A list that a probe produced: with no rows, [] or null as the page
// expects of that kind (emptyAsNull for disks, interfaces and cores).
template <typename T>
Json ListJson(const std::vector<T>& items, bool emptyAsNull) {
  if (items.empty() && emptyAsNull) return nullptr;
  Json a = Json::array();
  for (const auto& it : items) a.push_back(ToJson(it));
  return a;
}

}  // namespace tolvan::remotecontrol::ssh::widget
