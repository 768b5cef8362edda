// The shop fixture (shop.sql) loaded once into the test binary's MariaDB.
#pragma once

#include <string>

namespace tolvan::mysql::testing {

void LoadShopFixture();
// Files the plugin's routes under "database" on the shared test backend, once per process.
void ServeDatabaseRoutes();
// A file of this folder.
std::string ReadTestdata(const std::string& name);

}  // namespace tolvan::mysql::testing
