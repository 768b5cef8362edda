// The routes through the backend's whole pipeline, called by the page client.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-plugin-repository/core/routes.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::repository::core {
namespace {

TEST(RepositoryRoutesPeerTest, ThePageCallsTheRoutes) {
  auto& be = pageclient::Backend::Shared();
  be.Register("repository", registerRoutes);
  testpeer::TempDir dir("repository-page");
  auto r = pageclient::RunScenario(be.Port(), "repository", "routes", nlohmann::json{{"dir", dir.path() + "/r"}}.dump());
  EXPECT_TRUE(r.ok) << r.output;
}

}  // namespace
}  // namespace tolvan::repository::core
