// The backend's start-up: settings, the server task, plugin binding and the
// one-instance-per-port rule.
#pragma once

#include <functional>
#include <string>

#include "core/common/http/http.h"

namespace tolvan::main {

// Runs the start sequence; returns after an orderly shutdown, ends the
// process with status 1 after a start-up failure.
void TolvanStart();

// Calls a plugin's route-registration function with a registering function
// bound to the plugin id.
void RegisterPluginRoutes(const std::string& pluginId, const std::function<void(const http::RegisterFunc&)>& fn);

// Asks the backend already on the port to have the shell raise its window.
void reopenExistingMaster(int port);

// Parses the build-time settings the way start-up does.
int ParseIntSetting(const std::string& s);
bool ParseBoolSetting(const std::string& s);

}  // namespace tolvan::main
