// The Oracle ("oracle" thin, "oci") and DM ("dm") drivers of this build. No
// client for either server is linked in: each parses its connection string
// whole (a bad one fails at open) and then refuses to connect, saying so. A
// real driver replaces one by name (RegisterDriver) and keeps the contract
// on top of driver.h.
#include <memory>

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/oracle_dsn.h"

namespace tolvan::sqlx::detail {

namespace {

class UnavailableConnector : public Connector {
 public:
  UnavailableConnector(std::string message, std::vector<std::string> secrets)
      : message_(std::move(message)), secrets_(std::move(secrets)) {}
  std::unique_ptr<DriverConn> Connect(const Context& ctx) override {
    ctx.ThrowIfDone();
    throw Error(message_);
  }
  std::vector<std::string> Secrets() const override { return secrets_; }

 private:
  std::string message_;
  std::vector<std::string> secrets_;
};

std::vector<std::string> UrlSecrets(const UrlDsn& d) {
  std::vector<std::string> out;
  if (!d.password.empty()) out.push_back(d.password);
  for (const auto& [k, v] : d.options)
    if (k == "wallet password" && !v.empty()) out.push_back(v);
  return out;
}

class ThinDriver : public Driver {
 public:
  std::unique_ptr<Connector> OpenConnector(const std::string& dsn) override {
    UrlDsn d = ParseOracleThinDsn(dsn);
    return std::make_unique<UnavailableConnector>("oracle: the thin driver is not available in this build",
                                                  UrlSecrets(d));
  }
  BindType Bind() const override { return BindType::Oracle; }
};

class OciDriver : public Driver {
 public:
  std::unique_ptr<Connector> OpenConnector(const std::string& dsn) override {
    OciDsn d = ParseOciDsn(dsn);
    std::vector<std::string> secrets;
    if (!d.password.empty()) secrets.push_back(d.password);
    return std::make_unique<UnavailableConnector>("oracle: the OCI driver is not available in this build",
                                                  std::move(secrets));
  }
  BindType Bind() const override { return BindType::Oracle; }
};

class DmDriver : public Driver {
 public:
  std::unique_ptr<Connector> OpenConnector(const std::string& dsn) override {
    UrlDsn d = ParseDmDsn(dsn);
    return std::make_unique<UnavailableConnector>("dm: the DM driver is not available in this build", UrlSecrets(d));
  }
  BindType Bind() const override { return BindType::Oracle; }
};

}  // namespace

std::shared_ptr<Driver> NewOracleThinDriver() { return std::make_shared<ThinDriver>(); }
std::shared_ptr<Driver> NewOracleOciDriver() { return std::make_shared<OciDriver>(); }
std::shared_ptr<Driver> NewDmDriver() { return std::make_shared<DmDriver>(); }

}  // namespace tolvan::sqlx::detail
