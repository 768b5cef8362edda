/*
 * Starts one PostgreSQL server for the tests and builds the connection records that reach it.
 * Certs runs openssl in a temporary folder, Options turns the resulting texts into server settings
 * and roles, and the Peers constructor then loads the SQL. Shared() does this on its first call,
 * and Record reads host, port and database from that instance, so making a record may start the
 * server. Record also relies on the password pattern that Options gives its roles.
 * ServeDatabaseRoutes stands apart and registers the routes once.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/testdata/peer.h"

#include <fstream>
#include <sstream>

#include <mutex>

#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/testdata/page_schemas.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::postgresql::testing {

// A file that cannot be opened yields an empty string, not an error, so a wrong path shows up only
// where the text is used.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// PEM texts of a CA, an unrelated CA, the server's leaf and a client leaf
// for the role "certuser".
Certs::Certs() {
  {
    testpeer::ProcessOptions in;
    in.workDir = dir.path();
    const std::string openssl = testpeer::FindProgram({"openssl"});
    auto run = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin(), openssl);
      testpeer::Run(argv, in);
    };
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> a) {
      // Inserted after the first word because openssl wants its subcommand first: "req -x509 ..."
      // becomes "req -newkey ec ... -x509 ...".
      a.insert(a.begin() + 1, ec.begin(), ec.end());
      run(a);
    };
    for (const char* ca : {"root", "unrelated"})
      req({"req", "-x509", "-keyout", std::string(ca) + ".key", "-out", std::string(ca) + ".pem", "-days", "2", "-subj",
           std::string("/CN=tolvan pg ") + ca, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
    auto sign = [&](const std::string& who, const std::string& subject, const std::string& ext) {
      // The temporary stream closes at the end of this statement, so the extensions are on disk
      // before openssl reads them.
      std::ofstream(dir.path() + "/" + who + ".ext") << ext;
      req({"req", "-keyout", who + ".key", "-out", who + ".csr", "-subj", subject});
      run({"x509", "-req", "-in", who + ".csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial", "-out",
           who + ".pem", "-days", "2", "-extfile", who + ".ext"});
    };
    sign("server", "/CN=127.0.0.1", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    // The CN has to equal the role name: clientcert=verify-full in Options compares the two.
    sign("client", "/CN=certuser", "extendedKeyUsage=clientAuth\n");
    const std::string d = dir.path() + "/";
    root = ReadText(d + "root.pem");
    unrelated = ReadText(d + "unrelated.pem");
    server = ReadText(d + "server.pem");
    serverKey = ReadText(d + "server.key");
    client = ReadText(d + "client.pem");
    clientKey = ReadText(d + "client.key");
  }
}

// A banner and a short version per role, through functions found before
// pg_catalog's on the role's search path.
constexpr const char* kFakeServer = R"sql(
CREATE SCHEMA fake;
GRANT USAGE ON SCHEMA fake TO PUBLIC;
CREATE FUNCTION fake.version() RETURNS text LANGUAGE sql AS $$
  SELECT CASE current_user
    WHEN 'gauss' THEN '(openGauss 3.0.0 build 02c14696) compiled at 2022-04-01 on x86_64-unknown-linux-gnu, 64-bit'
    WHEN 'kingbase' THEN 'KingbaseES V008R006C005B0023 on x86_64-pc-linux-gnu, compiled by gcc 4.8.5, 64-bit'
    ELSE pg_catalog.version() END $$;
CREATE FUNCTION fake.current_setting(name text) RETURNS text LANGUAGE sql AS $$
  SELECT CASE WHEN name = 'server_version' AND current_user = 'gauss' THEN '9.2.4'
              WHEN name = 'server_version' AND current_user = 'kingbase' THEN '12.1'
              WHEN name = 'server_version' AND current_user = 'badver' THEN 'abc'
              ELSE pg_catalog.current_setting(name) END $$;
)sql";

namespace {

testpeer::PostgresOptions Options(const Certs& c) {
    testpeer::PostgresOptions o;
    o.files = {{"server.crt", c.server}, {"server.key", c.serverKey}, {"root.crt", c.root}};
    o.settings = {"ssl=on", "ssl_cert_file={dir}/server.crt", "ssl_key_file={dir}/server.key",
                  "ssl_ca_file={dir}/root.crt"};
    // A hostssl line does not match an unencrypted connection, which would go on to whatever line
    // follows; the second line rejects it for this role.
    o.hbaLines = {"hostssl all certuser 127.0.0.1/32 scram-sha-256 clientcert=verify-full",
                  "hostnossl all certuser 127.0.0.1/32 reject"};
    for (const char* role : {"certuser", "gauss", "kingbase", "badver", "b64user"})
      o.setup.push_back(std::string("CREATE ROLE ") + role + " LOGIN PASSWORD '" + role + "-secret-1'");
    // pg_catalog is named explicitly because PostgreSQL otherwise searches it first, and the
    // built-in version() would win over fake.version().
    for (const char* role : {"gauss", "kingbase", "badver"})
      o.setup.push_back(std::string("ALTER ROLE ") + role + " SET search_path = fake, pg_catalog");
    return o;
  }
}  // namespace

// Members are built in declaration order, so certs is filled before Options reads it and root
// exists before env uses its path.
Peers::Peers()
    : pg(Options(certs)), env([this](plugin::Environment& e) { e.RootDir = root.path(); }) {
  pg.Sql(kFakeServer, pg.database());
  pg.Sql("CREATE EXTENSION file_fdw", pg.database());
  pg.Sql(ReadText(TOLVAN_PG_TESTDATA "/fixture.sql"), pg.database());
}

Peers& Peers::Shared() {
  static Peers p;
  return p;
}

// Keys in extra replace those set here, and a nested object is replaced whole, not merged.
json Record(const std::string& user, json extra) {
  auto& pg = Peers::Shared().pg;
  json r = {{"dbType", 1},   {"host", pg.host()},           {"port", pg.port()},
            {"user", user},  {"password", user == pg.user() ? pg.password() : user + "-secret-1"},
            {"timeout", 10}, {"defaultDb", pg.database()}};
  r.update(extra);
  return r;
}

json Ssl(json config) { return {{"ssl", true}, {"sslConfig", config}}; }
std::string B64(const std::string& pem) { return util::Base64StdEncode(pem); }

common::ConnConf Conf(const json& record) { return common::DecodeConnConf(record.dump()); }

// Several suites in one binary may call this; the flag keeps the routes from being registered
// twice.
void ServeDatabaseRoutes() {
  static std::once_flag once;
  std::call_once(once, [] {
    pageclient::Backend::Shared().Register("database", bootstrap::RegisterInProcessRoutes);
    mysql::testing::ServePageSchemas();
  });
}

}  // namespace tolvan::postgresql::testing
