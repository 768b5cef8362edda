// The part of DuckDB's C interface that the "duckdb" driver calls, declared
// here from the library's documentation, and the table of its functions that
// the driver fills from the library it loads with dlopen. Layouts and
// numbers are those the library's ABI fixes; only the driver includes this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tolvan::sqlx::duckdb {

using idx_t = uint64_t;

enum state : int32_t { Success = 0, Failure = 1 };

enum pending_state : int32_t {
  PendingResultReady = 0,
  PendingResultNotReady = 1,
  PendingError = 2,
  PendingNoTasksAvailable = 3,
};

enum result_type : int32_t {
  ResultInvalid = 0,
  ResultChangedRows = 1,
  ResultNothing = 2,
  ResultQueryResult = 3,
};

enum statement_type : int32_t {
  StatementInvalid = 0,
  StatementSelect = 1,
  StatementTransaction = 10,
};

// Type ids. The numbers are fixed by the ABI (new ones are only appended).
enum type_id : int32_t {
  TypeInvalid = 0,
  TypeBoolean = 1,
  TypeTinyint = 2,
  TypeSmallint = 3,
  TypeInteger = 4,
  TypeBigint = 5,
  TypeUtinyint = 6,
  TypeUsmallint = 7,
  TypeUinteger = 8,
  TypeUbigint = 9,
  TypeFloat = 10,
  TypeDouble = 11,
  TypeTimestamp = 12,
  TypeDate = 13,
  TypeTime = 14,
  TypeInterval = 15,
  TypeHugeint = 16,
  TypeVarchar = 17,
  TypeBlob = 18,
  TypeDecimal = 19,
  TypeTimestampS = 20,
  TypeTimestampMs = 21,
  TypeTimestampNs = 22,
  TypeEnum = 23,
  TypeList = 24,
  TypeStruct = 25,
  TypeMap = 26,
  TypeUuid = 27,
  TypeUnion = 28,
  TypeBit = 29,
  TypeTimeTz = 30,
  TypeTimestampTz = 31,
  TypeUhugeint = 32,
  TypeArray = 33,
  TypeAny = 34,
  TypeBignum = 35,
  TypeSqlNull = 36,
  TypeStringLiteral = 37,
  TypeIntegerLiteral = 38,
  TypeTimeNs = 39,
};

// Opaque handles: each is a pointer to a struct holding one internal pointer.
struct database_s;
struct connection_s;
struct config_s;
struct instance_cache_s;
struct prepared_s;
struct extracted_s;
struct pending_s;
struct data_chunk_s;
struct vector_s;
struct logical_type_s;
using database = database_s*;
using connection = connection_s*;
using config = config_s*;
using instance_cache = instance_cache_s*;
using prepared_statement = prepared_s*;
using extracted_statements = extracted_s*;
using pending_result = pending_s*;
using data_chunk = data_chunk_s*;
using vector = vector_s*;
using logical_type = logical_type_s*;

// A query result. The first five fields are the library's deprecated ones;
// only internal_data is used, through the functions below.
struct result {
  idx_t deprecated_column_count;
  idx_t deprecated_row_count;
  idx_t deprecated_rows_changed;
  void* deprecated_columns;
  char* deprecated_error_message;
  void* internal_data;
};

// A VARCHAR, BLOB, BIT or BIGNUM cell: up to 12 bytes inline, else a pointer.
struct string_t {
  union {
    struct {
      uint32_t length;
      char prefix[4];
      char* ptr;
    } pointer;
    struct {
      uint32_t length;
      char inlined[12];
    } inlined;
  } value;
};
static_assert(sizeof(string_t) == 16);

struct hugeint {
  uint64_t lower;
  int64_t upper;
};
struct uhugeint {
  uint64_t lower;
  uint64_t upper;
};
struct interval {
  int32_t months;
  int32_t days;
  int64_t micros;
};
struct list_entry {
  uint64_t offset;
  uint64_t length;
};
struct time_tz {
  uint64_t bits;
};
struct time_struct {
  int8_t hour;
  int8_t min;
  int8_t sec;
  int32_t micros;
};
struct time_tz_struct {
  time_struct time;
  int32_t offset;  // seconds east of UTC
};

// The functions, by their library names.
struct Api {
  state (*create_config)(config* out);
  state (*set_config)(config cfg, const char* name, const char* option);
  void (*destroy_config)(config* cfg);
  instance_cache (*create_instance_cache)();
  state (*get_or_create_from_cache)(instance_cache cache, const char* path, database* out, config cfg,
                                    char** out_error);
  state (*open_ext)(const char* path, database* out, config cfg, char** out_error);
  void (*close)(database* db);
  state (*connect)(database db, connection* out);
  void (*disconnect)(connection* conn);
  void (*interrupt)(connection conn);
  // Runs a statement to its end (materialised); the result must be destroyed.
  state (*query)(connection conn, const char* sql, result* out);

  idx_t (*extract_statements)(connection conn, const char* query, extracted_statements* out);
  state (*prepare_extracted_statement)(connection conn, extracted_statements stmts, idx_t index,
                                       prepared_statement* out);
  const char* (*extract_statements_error)(extracted_statements stmts);
  void (*destroy_extracted)(extracted_statements* stmts);
  const char* (*prepare_error)(prepared_statement stmt);
  idx_t (*nparams)(prepared_statement stmt);
  statement_type (*prepared_statement_type)(prepared_statement stmt);
  void (*destroy_prepare)(prepared_statement* stmt);

  state (*bind_null)(prepared_statement stmt, idx_t index);
  state (*bind_boolean)(prepared_statement stmt, idx_t index, bool v);
  state (*bind_int64)(prepared_statement stmt, idx_t index, int64_t v);
  state (*bind_uint64)(prepared_statement stmt, idx_t index, uint64_t v);
  state (*bind_double)(prepared_statement stmt, idx_t index, double v);
  state (*bind_varchar_length)(prepared_statement stmt, idx_t index, const char* v, idx_t length);
  state (*bind_blob)(prepared_statement stmt, idx_t index, const void* data, idx_t length);

  state (*pending_prepared_streaming)(prepared_statement stmt, pending_result* out);
  const char* (*pending_error)(pending_result pending);
  state (*execute_pending)(pending_result pending, result* out);
  void (*destroy_pending)(pending_result* pending);

  const char* (*result_error)(result* res);
  result_type (*result_return_type)(result res);
  idx_t (*column_count)(result* res);
  const char* (*column_name)(result* res, idx_t col);
  logical_type (*column_logical_type)(result* res, idx_t col);
  data_chunk (*fetch_chunk)(result res);
  void (*destroy_result)(result* res);

  idx_t (*data_chunk_get_size)(data_chunk chunk);
  vector (*data_chunk_get_vector)(data_chunk chunk, idx_t col);
  void (*destroy_data_chunk)(data_chunk* chunk);
  void* (*vector_get_data)(vector v);
  uint64_t* (*vector_get_validity)(vector v);
  vector (*list_vector_get_child)(vector v);
  vector (*array_vector_get_child)(vector v);
  vector (*struct_vector_get_child)(vector v, idx_t index);

  type_id (*get_type_id)(logical_type t);
  char* (*logical_type_get_alias)(logical_type t);
  uint8_t (*decimal_width)(logical_type t);
  uint8_t (*decimal_scale)(logical_type t);
  type_id (*decimal_internal_type)(logical_type t);
  type_id (*enum_internal_type)(logical_type t);
  uint32_t (*enum_dictionary_size)(logical_type t);
  char* (*enum_dictionary_value)(logical_type t, idx_t index);
  logical_type (*list_type_child_type)(logical_type t);
  logical_type (*array_type_child_type)(logical_type t);
  idx_t (*array_type_array_size)(logical_type t);
  logical_type (*map_type_key_type)(logical_type t);
  logical_type (*map_type_value_type)(logical_type t);
  idx_t (*struct_type_child_count)(logical_type t);
  char* (*struct_type_child_name)(logical_type t, idx_t index);
  logical_type (*struct_type_child_type)(logical_type t, idx_t index);
  idx_t (*union_type_member_count)(logical_type t);
  char* (*union_type_member_name)(logical_type t, idx_t index);
  logical_type (*union_type_member_type)(logical_type t, idx_t index);
  void (*destroy_logical_type)(logical_type* t);

  time_tz_struct (*from_time_tz)(time_tz v);
  const char* (*library_version)();
  void (*free)(void* p);

  // The process's one instance cache of this library: one database instance
  // per file, whoever opens it.
  instance_cache cache = nullptr;
};

// The library at path, loaded once per process and kept loaded; throws
// "duckdb: cannot load <path>: <reason>" (a missing file or function).
std::shared_ptr<const Api> LoadApi(const std::string& path);

}  // namespace tolvan::sqlx::duckdb
