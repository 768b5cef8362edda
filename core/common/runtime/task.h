// Tasks are threads. Go starts a detached thread whose failures are caught
// and logged, so no escaped exception ends the process.
#pragma once

#include <functional>
#include <string>

namespace tolvan {

void Go(std::string name, std::function<void()> fn);

}  // namespace tolvan
