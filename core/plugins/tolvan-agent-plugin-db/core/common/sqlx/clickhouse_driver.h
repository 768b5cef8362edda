// The "clickhouse" driver's two transports behind one connection string.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/clickhouse_dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/driver.h"

namespace tolvan::sqlx::clickhouse {

// What both transports' connections share: the server keeps no transactions.
class NoTxConn : public DriverConn {
 public:
  void Begin(const Context&, const TxOptions&) override { Refuse(); }
  void Commit(const Context&) override { Refuse(); }
  void Rollback(const Context&) override { Refuse(); }

 private:
  [[noreturn]] static void Refuse() { throw Error("clickhouse: transactions are not supported"); }
};

// Opens connections of type C: C(config), then C::Open(ctx).
template <class C>
class ConnectorOf : public Connector {
 public:
  explicit ConnectorOf(Config c) : cfg_(std::make_shared<const Config>(std::move(c))) {}
  std::vector<std::string> Secrets() const override { return {cfg_->password}; }
  std::unique_ptr<DriverConn> Connect(const Context& ctx) override {
    auto conn = std::make_unique<C>(cfg_);
    conn->Open(ctx);
    return conn;
  }

 private:
  std::shared_ptr<const Config> cfg_;
};

std::unique_ptr<Connector> NewHttpConnector(Config cfg);
std::unique_ptr<Connector> NewNativeConnector(Config cfg);

using Settings = std::vector<std::pair<std::string, std::string>>;

// Server settings for the statements this thread starts while the scope
// lives (driver calls run in the caller's thread), on top of the connection
// string's: StatementSettings s(Settings{{"max_threads", "3"}}); db.Query(...).
class StatementSettings {
 public:
  explicit StatementSettings(Settings settings);
  ~StatementSettings();
  StatementSettings(const StatementSettings&) = delete;
  StatementSettings& operator=(const StatementSettings&) = delete;
  // The connection's settings with those of the innermost scope over them.
  static Settings Merged(const Settings& base);

 private:
  Settings settings_;
  const StatementSettings* outer_;
};

}  // namespace tolvan::sqlx::clickhouse
