// A loopback stand-in for a SQL Server, for the tests of the TDS driver:
// no such server runs here. It speaks TDS 7.4 as a server does (PRELOGIN,
// LOGIN7, SQL batches, ATTENTION) on a port chosen at run time, answers each
// batch from a script in the JSON form of the scripted driver's rules
// (sql / prefix / regex, columns with their SQL Server type names, rows,
// rowsAffected, error, delayMs, times; "results": [...], the answers of a
// batch's statements in order, each of those fields; and "raw": {"base64":
// ...}, a reply's bytes as they stand), and records what each client sent.
//
// Column types it writes: INT, BIGINT, SMALLINT, TINYINT, BIT, FLOAT,
// NVARCHAR(n|MAX), VARBINARY(n|MAX), UNIQUEIDENTIFIER, XML, DATE, DATETIME2(7),
// DATETIMEOFFSET(7) ("2024-02-29 03:04:05.1234567 +08:00"), TIME(7), DATETIME,
// DECIMAL(p,s), MONEY, SQL_VARIANT (an
// int for a JSON number, else an nvarchar). Cells are text
// (NVARCHAR, XML, numbers, a GUID's 32 hex digits in the order sent), null,
// or {"base64": ...} (VARBINARY, UNIQUEIDENTIFIER).
//
// With a certificate and key (PEM files) it speaks TLS 1.2 as the server
// does: the handshake inside PRELOGIN packets, then TLS records for the whole
// connection, or for LOGIN7 only when both sides said ENCRYPT_OFF. Without
// them, a client that wants encryption finds none.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvan::testpeer {

class TdsResponder {
 public:
  // PRELOGIN ENCRYPTION values.
  static constexpr uint8_t kEncryptOff = 0, kEncryptOn = 1, kEncryptNotSup = 2, kEncryptReq = 3;

  struct Options {
    uint8_t encryption = kEncryptNotSup;  // what the server answers
    std::string user = "sa";
    std::string password;
    std::string script = R"({"rules": []})";
    std::string certFile, keyFile;  // PEM; empty: no TLS
    // The databases a login may name (empty: any); another is refused as
    // the server does (error 4060).
    std::vector<std::string> databases;
  };
  struct Login {
    int connection = 0;
    uint8_t clientEncryption = 0xFF;  // from the client's PRELOGIN
    std::string user, database, app;
    bool inTls = false;  // LOGIN7 came inside TLS
    bool accepted = false;
  };
  struct Batch {
    int connection = 0;
    std::string sql;
  };

  explicit TdsResponder(Options o);
  ~TdsResponder();
  TdsResponder(const TdsResponder&) = delete;
  TdsResponder& operator=(const TdsResponder&) = delete;

  uint16_t port() const { return port_; }
  // Replaces the script (its use counts start again). Throws on bad JSON.
  void SetScript(const std::string& json);
  void SetEncryption(uint8_t e);

  // Connections whose TLS handshake failed.
  int TlsFailures() const;
  // The ENCRYPTION byte of every client PRELOGIN, in order.
  std::vector<uint8_t> Prelogins() const;
  std::vector<Login> Logins() const;
  std::vector<Batch> Batches() const;
  int Attentions() const;

  // SQL Server Browser's answer for a named instance, on UDP 127.0.0.1:1434
  // (the port clients ask; it cannot be chosen): a CLNT_UCAST_INST request
  // (0x04, the instance name, NUL) for this instance, in any letter case,
  // or a CLNT_UCAST_EX / CLNT_BCAST_EX request for all, gets SVR_RESP (0x05,
  // the length, "ServerName;...;InstanceName;<name>;...;tcp;<port>;;" with
  // this responder's port); another instance gets no answer, as from the
  // server. False when the port stays taken for waitMs (another test's
  // browser): the caller skips what needs it.
  bool StartBrowser(const std::string& instance, int waitMs = 20000);
  void StopBrowser();
  // The instance names asked for, in order.
  std::vector<std::string> BrowserRequests() const;

  struct Impl;

 private:
  void AcceptLoop();
  void Serve(int fd, int id);

  std::unique_ptr<Impl> impl_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> servers_;
  int browserFd_ = -1;
  std::thread browser_;
};

}  // namespace tolvan::testpeer
