// Errors of the SQL access layer. Callers that compare an error by identity
// catch its type.
#pragma once

#include <string>

#include "core/common/runtime/error.h"

namespace tolvan::sqlx {

// An error the database server (or its client library) reported.
class DbError : public Error {
 public:
  DbError(const std::string& message, int code = 0, std::string sqlState = "")
      : Error(message), code_(code), sqlState_(std::move(sqlState)) {}
  // The vendor's error number (MySQL 1064, SQL Server 208 ...); 0 when there is none.
  int code() const { return code_; }
  // The five-character SQLSTATE when the server gave one.
  const std::string& sqlState() const { return sqlState_; }

 private:
  int code_;
  std::string sqlState_;
};

class NoRowsError : public Error {
 public:
  NoRowsError() : Error("sql: no rows in result set") {}
};
class TxDoneError : public Error {
 public:
  TxDoneError() : Error("sql: transaction has already been committed or rolled back") {}
};
class ConnDoneError : public Error {
 public:
  ConnDoneError() : Error("sql: connection is already closed") {}
};
class DbClosedError : public Error {
 public:
  DbClosedError() : Error("sql: database is closed") {}
};
// A pinned connection asked for a second statement by the task that still
// holds a result set open on it.
class ConnBusyError : public Error {
 public:
  ConnBusyError() : Error("sql: connection is busy: close the open result set first") {}
};

}  // namespace tolvan::sqlx
