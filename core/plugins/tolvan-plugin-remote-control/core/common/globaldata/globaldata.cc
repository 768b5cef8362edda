#include "core/plugins/tolvan-plugin-remote-control/core/common/globaldata/globaldata.h"

#include "core/common/runtime/log.h"
#include "core/common/util/httputil/download.h"

namespace tolvan::remotecontrol::globaldata {

Registry& globalData() {
  // Never destroyed: detached tasks may still look entries up while the process exits.
  static auto* registry = new Registry();
  return *registry;
}

std::string Store(std::any value, const Context& ctx) {
  std::string key = httputil::RandomUUID();
  StoreByKey(key, std::move(value), ctx);
  return key;
}

void StoreByKey(const std::string& key, std::any value, const Context& ctx) {
  globalData().Store(key, std::move(value));
  // Runs at once when ctx has already ended; never for the background context.
  ctx.OnCancel([key] {
    try {
      globalData().Delete(key);
    } catch (...) {
      log::Warn("session registry removal failed: {}", CurrentExceptionMessage());
    }
  });
}

}  // namespace tolvan::remotecontrol::globaldata
