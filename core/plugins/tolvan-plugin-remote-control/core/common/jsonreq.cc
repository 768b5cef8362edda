/*
 * Parses a request payload, letting null through so that Field reads its members as zero values;
 * an array such as [1] throws.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/common/jsonreq.h"

namespace tolvan::remotecontrol::common {

nlohmann::json DecodeObject(std::string_view text) {
  auto j = nlohmann::json::parse(text);
  if (!j.is_object() && !j.is_null()) throw Error(std::string("json: cannot decode ") + j.type_name() + " into a record");
  return j;
}

}  // namespace tolvan::remotecontrol::common
