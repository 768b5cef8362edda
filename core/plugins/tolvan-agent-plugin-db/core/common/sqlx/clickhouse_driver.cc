#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/clickhouse_driver.h"

namespace tolvan::sqlx {

namespace clickhouse {

// Until the native protocol exists, a native address is refused plainly.
std::unique_ptr<Connector> NewNativeConnector(Config) {
  throw Error("clickhouse: the native protocol is not available");
}

}  // namespace clickhouse

namespace detail {

namespace {

class ClickhouseDriver : public Driver {
 public:
  std::unique_ptr<Connector> OpenConnector(const std::string& dsn) override {
    clickhouse::Config cfg = clickhouse::ParseDsn(dsn);
    if (cfg.protocol == clickhouse::Config::Protocol::Http) return clickhouse::NewHttpConnector(std::move(cfg));
    return clickhouse::NewNativeConnector(std::move(cfg));
  }
};

}  // namespace

std::shared_ptr<Driver> NewClickhouseDriver() { return std::make_shared<ClickhouseDriver>(); }

}  // namespace detail
}  // namespace tolvan::sqlx
