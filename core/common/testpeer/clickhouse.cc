/*
 * Starts a private ClickHouse server for tests and runs SQL on it through the command line client.
 * The constructor writes the users file and certificates once, then for each attempt picks ports,
 * writes the configuration and launches the server. It returns only after a real query has
 * succeeded, and throws with the log ends if no attempt gets that far.
 */
#include "core/common/testpeer/clickhouse.h"

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/common/tls/testcert.h"

namespace tolvan::testpeer {

namespace {

// The order matters: the constructor fills these by position.
struct Ports {
  uint16_t tcp, http, https, secure;
};

// Puts data, logs and temporary files under dir, so removing that folder removes the server's
// whole state. The certificate paths expect server.pem and server.key in dir/tls.
std::string Config(const std::string& dir, const Ports& p) {
  return "<?xml version=\"1.0\"?>\n<yandex>\n"
         "  <logger><level>warning</level><log>" + dir + "/server.log</log><errorlog>" + dir +
         "/server.err.log</errorlog><console>0</console></logger>\n"
         "  <listen_host>127.0.0.1</listen_host>\n"
         "  <tcp_port>" + std::to_string(p.tcp) + "</tcp_port>\n"
         "  <http_port>" + std::to_string(p.http) + "</http_port>\n"
         "  <https_port>" + std::to_string(p.https) + "</https_port>\n"
         "  <tcp_port_secure>" + std::to_string(p.secure) + "</tcp_port_secure>\n"
         "  <openSSL><server><certificateFile>" + dir + "/tls/server.pem</certificateFile><privateKeyFile>" + dir +
         "/tls/server.key</privateKeyFile><verificationMode>none</verificationMode><loadDefaultCAFile>false"
         "</loadDefaultCAFile><cacheSessions>true</cacheSessions><disableProtocols>sslv2,sslv3</disableProtocols>"
         "<preferServerCiphers>true</preferServerCiphers></server></openSSL>\n"
         "  <path>" + dir + "/data/</path>\n"
         "  <tmp_path>" + dir + "/tmp/</tmp_path>\n"
         "  <user_files_path>" + dir + "/user_files/</user_files_path>\n"
         "  <format_schema_path>" + dir + "/format_schemas/</format_schema_path>\n"
         "  <users_config>" + dir + "/users.xml</users_config>\n"
         "  <default_profile>default</default_profile>\n"
         "  <default_database>default</default_database>\n"
         "  <timezone>UTC</timezone>\n"
         "  <mark_cache_size>67108864</mark_cache_size>\n"
         "  <uncompressed_cache_size>67108864</uncompressed_cache_size>\n"
         "  <mlock_executable>false</mlock_executable>\n"
         "</yandex>\n";
}

// Two accounts, both limited to loopback: default with an empty password, and alice with one that
// holds a space and an apostrophe, both legal as they stand in XML text.
const char* kUsers =
    "<?xml version=\"1.0\"?>\n<yandex>\n"
    "  <profiles><default></default></profiles>\n"
    "  <users><default><password></password><networks><ip>127.0.0.1</ip></networks>"
    "<profile>default</profile><quota>default</quota></default>"
    "<alice><password>Al1ce's pw</password><networks><ip>127.0.0.1</ip></networks>"
    "<profile>default</profile><quota>default</quota></alice></users>\n"
    "  <quotas><default></default></quotas>\n"
    "</yandex>\n";

}  // namespace

ClickHouse::ClickHouse() {
  std::string server = FindProgram({"clickhouse-server"});
  // The path is not kept here; Sql looks the client up for itself.
  FindProgram({"clickhouse-client"});
  dir_ = std::make_unique<TempDir>("tolvan-clickhouse-");
  dir_->Write("users.xml", kUsers);
  std::filesystem::create_directory(dir_->path() + "/tls");
  tls::testcert::Make(dir_->path() + "/tls");
  // The same file that Config names as errorlog, read below to tell why a start failed.
  std::string log = dir_->path() + "/server.err.log";
  // A port that was free when picked can be taken before the server binds it, so a new attempt
  // draws four new ones.
  for (int attempt = 0; attempt < 3; attempt++) {
    Ports ports{FreePort(), FreePort(), FreePort(), FreePort()};
    port_ = ports.tcp;
    httpPort_ = ports.http;
    httpsPort_ = ports.https;
    securePort_ = ports.secure;
    std::string config = dir_->Write("config.xml", Config(dir_->path(), ports));
    ProcessOptions opt;
    opt.workDir = dir_->path();
    opt.logFile = dir_->path() + "/console.log";
    proc_ = std::make_unique<Process>(std::vector<std::string>{server, "--config-file=" + config}, opt);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Each attempt has its own 60 seconds and ends early when the process exits. Only the plain
    // TCP and HTTP ports are probed, not the two TLS ones.
    while (std::chrono::steady_clock::now() < until && proc_->Running()) {
      if (!WaitPort(port_, std::chrono::milliseconds(200)) || !WaitPort(httpPort_, std::chrono::milliseconds(200))) continue;
      // The port opens before the server answers queries.
      try {
        Sql("SELECT 1");
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    // Stopped before the next attempt, which uses the same data folder.
    proc_->Stop();
    // Only a port clash is worth another try; a different failure would come back with new ports
    // too.
    if (Tail(log).find("Address already in use") == std::string::npos) break;
  }
  throw std::runtime_error("testpeer: clickhouse did not start:\n" + Tail(log) +
                           Tail(dir_->path() + "/console.log"));
}

ClickHouse::~ClickHouse() {
  // The destructor body runs before members are destroyed, so the server is stopped while its
  // folder still exists.
  if (proc_) proc_->Stop(std::chrono::seconds(20));
}

ClickHouse& ClickHouse::Shared() {
  // Built on the first call and stopped at normal program exit, so tests in one binary share its
  // tables and data.
  static ClickHouse server;
  return server;
}

std::string ClickHouse::Sql(const std::string& sql) const {
  // Looked up once, on the first query, then reused.
  static const std::string client = FindProgram({"clickhouse-client"});
  // No user is named, so the client logs in as default, whose password is empty. --multiquery
  // allows several statements, separated by semicolons, in one call.
  return Run({client, "--host", host(), "--port", std::to_string(port_), "--multiquery", "--query", sql}, {},
             std::chrono::seconds(60));
}

}  // namespace tolvan::testpeer
