#include <fmt/format.h>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/session_tls.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/postgresql.h"

namespace tolvan::postgresql {

namespace {

// libpq takes the record's own keywords first and the params after them, the
// later winning: a param naming these would send the login elsewhere.
constexpr const char* kRecordKeywords[] = {"host", "hostaddr", "port", "dbname", "user", "password"};

void RefuseRecordKeywords(const std::map<std::string, std::string>& params) {
  for (const auto& [k, v] : params) {
    std::string lower = strutil::AsciiLower(k);
    for (const char* kw : kRecordKeywords)
      if (lower == kw) throw Error(fmt::format("connection parameter {} is not allowed", k));
  }
}

// Dates and times in the one form the mapper reads, whatever the server's
// default or the record says.
void IsoDates(std::map<std::string, std::string>& params) {
  std::erase_if(params, [](const auto& kv) { return strutil::AsciiLower(kv.first) == "datestyle"; });
  params["DateStyle"] = "ISO";
}

}  // namespace

void ConnHandle(http::ResponseWriter& w, http::Request& r) { handfunc::InitRpc(w, r, CreatePool, probeServer); }

handfunc::PoolResult CreatePool(const Context& session, common::ConnConf conf) {
  RefuseRecordKeywords(conf.params);
  IsoDates(conf.params);
  if (conf.ssl) {
    const common::SslConfig& s = conf.sslConfig;
    common::SessionTlsFolder folder;
    std::string caFile, keyFile, certFile;
    // In this order; a failure removes what was written (the folder's
    // destructor) and fails the start with the decoder's or the file's error.
    auto write = [&](const std::string& text, const char* ext) -> std::string {
      std::string_view t = strutil::TrimSpace(text);
      if (t.empty()) return "";
      return folder.Write(util::NewUUID() + ext, util::Base64StdDecode(t));
    };
    caFile = write(s.ca, ".crt");
    keyFile = write(s.clientKey, ".key");
    certFile = write(s.clientCert, ".crt");
    folder.Keep(session);
    auto& p = conf.params;
    auto verify = [&](const char* mode) {
      p["sslmode"] = mode;
      // libpq reads an empty root file name as ~/.postgresql/root.crt: the
      // system's roots stand in for a CA the record does not give.
      p["sslrootcert"] = caFile.empty() ? common::kSystemRoots : caFile;
      if (!certFile.empty() && !keyFile.empty()) {
        p["sslcert"] = certFile;
        p["sslkey"] = keyFile;
      }
    };
    switch (s.mode) {
      case common::SSLMode::Encrypt: p["sslmode"] = "require"; break;
      case common::SSLMode::VerifyChain: verify("verify-ca"); break;
      case common::SSLMode::VerifyFull: verify("verify-full"); break;
      default: break;
    }
  }
  auto pool = pool::NewDBPool(conf);
  return handfunc::PingedPool(std::move(pool));
}

DBType DecideServerKind(std::string_view banner) {
  std::string l = strutil::AsciiLower(banner);
  if (l.find("opengauss") != std::string::npos) return DBType::OpenGauss;
  if (l.find("kingbase") != std::string::npos) return DBType::KingbaseES;
  return DBType::PostgreSQL;
}

void probeServer(const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn) {
  auto h = pool->Get(pool->GetConf().defaultDb);
  auto row = h->QueryRow(conn->Ctx(), "SELECT current_setting('server_version'),version()");
  Version version = Version::ParseLeading(row[0].ToString());
  conn->Session().Store(std::string(handfunc::kVersionKey), version);
  conn->Session().Store(std::string(handfunc::kDialectKey), DecideServerKind(row[1].ToString()));
  // What undoes the schema statement on a connection the grid took.
  conn->Session().Store(std::string(handfunc::kSchemaResetKey), std::string("RESET search_path"));
  registerHandle(conn);
}

}  // namespace tolvan::postgresql
