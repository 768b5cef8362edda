// The page client from C++ tests: a backend pipeline in the test process on
// a loopback port chosen at run time, and the Node client (this folder)
// that speaks to it exactly as the page does.
//
//   auto& be = pageclient::Backend::Shared();
//   be.Register("database", bootstrap::RegisterInProcessRoutes);  // once per binary
//   auto r = pageclient::RunScenario(be.Port(), "database", "init", argsJson);
//   EXPECT_TRUE(r.ok) << r.output;
//
// A plugin's scenarios go into scenarios/<plugin>.js beside the others.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/common/http/http.h"

namespace tolvan::pageclient {

// Checks that the Node modules the client requires (Debian's packages of
// them) are there. Returns "" or which package is missing.
std::string EnsureInstalled();
// The folders of Debian's Node modules, as a NODE_PATH value (for other Node
// clients too).
std::string NodeModulesDir();
// The npm packages of package.json that Debian does not package (s3rver, the
// S3-compatible server of the repository tests): installed into the build
// tree with npm ci unless the installed ones match package-lock.json, one
// installer at a time across test processes; this needs the npm registry.
// Returns "" or what went wrong. The page client itself never needs them.
std::string EnsureNpmInstalled();
// The node_modules folder of that install.
std::string NpmModulesDir();
// The client's source folder.
std::string ClientDir();

struct ScenarioResult {
  bool ok = false;
  std::string output;
};
// Runs scenarios/<file>.js's scenario against the backend on the port, with
// argsJson (a JSON object) as its ctx.args; ok when it passed.
ScenarioResult RunScenario(uint16_t port, const std::string& file, const std::string& scenario,
                           const std::string& argsJson = "{}", int timeoutSeconds = 120);

// The backend's whole HTTP pipeline (static page, access check, plugin
// dispatch) served in this process on 127.0.0.1 and a free port, with a
// plugin environment in a temporary home. Pages of its own address pass the
// access check.
class Backend {
 public:
  static Backend& Shared();
  uint16_t Port() const { return port_; }
  std::string Origin() const;
  // Files a plugin's routes under its identifier, as the backend's entry does.
  void Register(const std::string& pluginId, const std::function<void(const http::RegisterFunc&)>& routes);

 private:
  Backend();
  uint16_t port_ = 0;
};

}  // namespace tolvan::pageclient
