// The repository plugin's routes on the shared test backend, registered once
// per test binary whichever suite asks first (a second registration fails).
#pragma once

#include "core/plugins/tolvan-plugin-repository/core/routes.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::repository::agent::testing {

inline pageclient::Backend& BackendWithRepositoryRoutes() {
  static bool done = [] {
    pageclient::Backend::Shared().Register("repository", core::registerRoutes);
    return true;
  }();
  (void)done;
  return pageclient::Backend::Shared();
}

}  // namespace tolvan::repository::agent::testing
