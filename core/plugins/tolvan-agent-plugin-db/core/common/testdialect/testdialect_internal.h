#pragma once

namespace tolvan::testdialect {

// Registers the PostgreSQL test mapper (the last registration wins).
void RegisterPgTestMapper();

}  // namespace tolvan::testdialect
