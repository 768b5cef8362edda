// The "clickhouse" driver's two transports behind one connection string.
#pragma once

#include <memory>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/clickhouse_dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/driver.h"

namespace tolvan::sqlx::clickhouse {

std::unique_ptr<Connector> NewHttpConnector(Config cfg);
std::unique_ptr<Connector> NewNativeConnector(Config cfg);

}  // namespace tolvan::sqlx::clickhouse
