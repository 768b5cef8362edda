// The "duckdb" driver's one setting: where its library is. The library is not
// linked: the first open loads it, so the backend starts and serves without
// it and only DuckDB opens fail when it is missing.
#pragma once

#include <string>

namespace tolvan::sqlx {

// The build's default (the copy fetched into the build tree) until set.
void SetDuckdbLibrary(std::string path);
std::string DuckdbLibrary();

}  // namespace tolvan::sqlx
