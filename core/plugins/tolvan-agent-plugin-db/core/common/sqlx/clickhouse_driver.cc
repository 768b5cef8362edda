#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/clickhouse_driver.h"

namespace tolvan::sqlx {

namespace clickhouse {

namespace {
thread_local const StatementSettings* current = nullptr;
}

StatementSettings::StatementSettings(Settings settings) : settings_(std::move(settings)), outer_(current) {
  current = this;
}
StatementSettings::~StatementSettings() { current = outer_; }

Settings StatementSettings::Merged(const Settings& base) {
  if (!current) return base;
  Settings out = base;
  for (auto& [k, v] : current->settings_) {
    bool replaced = false;
    for (auto& [ok, ov] : out)
      if (ok == k) {
        ov = v;
        replaced = true;
      }
    if (!replaced) out.emplace_back(k, v);
  }
  return out;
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
