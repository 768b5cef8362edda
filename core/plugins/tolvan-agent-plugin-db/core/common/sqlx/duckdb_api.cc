#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/duckdb_api.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/duckdb.h"

#ifndef TOLVAN_DUCKDB_LIBRARY
#define TOLVAN_DUCKDB_LIBRARY "libduckdb.so"
#endif

namespace tolvan::sqlx {

namespace {
std::mutex& PathMu() {
  static std::mutex mu;
  return mu;
}
std::string& Path() {
  static std::string path = TOLVAN_DUCKDB_LIBRARY;
  return path;
}
}  // namespace

void SetDuckdbLibrary(std::string path) {
  std::lock_guard l(PathMu());
  Path() = std::move(path);
}

std::string DuckdbLibrary() {
  std::lock_guard l(PathMu());
  return Path();
}

namespace duckdb {

namespace {

template <typename F>
void Bind(void* lib, const std::string& path, const char* name, F& fn) {
  void* sym = dlsym(lib, name);
  if (!sym) throw Error("duckdb: cannot load " + path + ": the library has no " + name);
  fn = reinterpret_cast<F>(sym);
}

std::shared_ptr<const Api> Load(const std::string& path) {
  // The library starts threads and keeps instances that outlive any one
  // handle: once loaded it stays loaded.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    throw Error("duckdb: cannot load " + path + ": " + (why ? why : "unknown error"));
  }
  auto api = std::make_shared<Api>();
#define TOLVAN_DUCKDB_BIND(fn) Bind(lib, path, "duckdb_" #fn, api->fn)
  try {
    TOLVAN_DUCKDB_BIND(create_config);
    TOLVAN_DUCKDB_BIND(set_config);
    TOLVAN_DUCKDB_BIND(destroy_config);
    TOLVAN_DUCKDB_BIND(create_instance_cache);
    TOLVAN_DUCKDB_BIND(get_or_create_from_cache);
    TOLVAN_DUCKDB_BIND(open_ext);
    TOLVAN_DUCKDB_BIND(close);
    TOLVAN_DUCKDB_BIND(connect);
    TOLVAN_DUCKDB_BIND(disconnect);
    TOLVAN_DUCKDB_BIND(interrupt);
    TOLVAN_DUCKDB_BIND(query);
    TOLVAN_DUCKDB_BIND(extract_statements);
    TOLVAN_DUCKDB_BIND(prepare_extracted_statement);
    TOLVAN_DUCKDB_BIND(extract_statements_error);
    TOLVAN_DUCKDB_BIND(destroy_extracted);
    TOLVAN_DUCKDB_BIND(prepare_error);
    TOLVAN_DUCKDB_BIND(nparams);
    TOLVAN_DUCKDB_BIND(prepared_statement_type);
    TOLVAN_DUCKDB_BIND(destroy_prepare);
    TOLVAN_DUCKDB_BIND(bind_null);
    TOLVAN_DUCKDB_BIND(bind_boolean);
    TOLVAN_DUCKDB_BIND(bind_int64);
    TOLVAN_DUCKDB_BIND(bind_uint64);
    TOLVAN_DUCKDB_BIND(bind_double);
    TOLVAN_DUCKDB_BIND(bind_varchar_length);
    TOLVAN_DUCKDB_BIND(bind_blob);
    TOLVAN_DUCKDB_BIND(pending_prepared_streaming);
    TOLVAN_DUCKDB_BIND(pending_error);
    TOLVAN_DUCKDB_BIND(execute_pending);
    TOLVAN_DUCKDB_BIND(destroy_pending);
    TOLVAN_DUCKDB_BIND(result_error);
    TOLVAN_DUCKDB_BIND(result_return_type);
    TOLVAN_DUCKDB_BIND(column_count);
    TOLVAN_DUCKDB_BIND(column_name);
    TOLVAN_DUCKDB_BIND(column_logical_type);
    TOLVAN_DUCKDB_BIND(fetch_chunk);
    TOLVAN_DUCKDB_BIND(destroy_result);
    TOLVAN_DUCKDB_BIND(data_chunk_get_size);
    TOLVAN_DUCKDB_BIND(data_chunk_get_vector);
    TOLVAN_DUCKDB_BIND(destroy_data_chunk);
    TOLVAN_DUCKDB_BIND(vector_get_data);
    TOLVAN_DUCKDB_BIND(vector_get_validity);
    TOLVAN_DUCKDB_BIND(list_vector_get_child);
    TOLVAN_DUCKDB_BIND(array_vector_get_child);
    TOLVAN_DUCKDB_BIND(struct_vector_get_child);
    TOLVAN_DUCKDB_BIND(get_type_id);
    TOLVAN_DUCKDB_BIND(logical_type_get_alias);
    TOLVAN_DUCKDB_BIND(decimal_width);
    TOLVAN_DUCKDB_BIND(decimal_scale);
    TOLVAN_DUCKDB_BIND(decimal_internal_type);
    TOLVAN_DUCKDB_BIND(enum_internal_type);
    TOLVAN_DUCKDB_BIND(enum_dictionary_size);
    TOLVAN_DUCKDB_BIND(enum_dictionary_value);
    TOLVAN_DUCKDB_BIND(list_type_child_type);
    TOLVAN_DUCKDB_BIND(array_type_child_type);
    TOLVAN_DUCKDB_BIND(array_type_array_size);
    TOLVAN_DUCKDB_BIND(map_type_key_type);
    TOLVAN_DUCKDB_BIND(map_type_value_type);
    TOLVAN_DUCKDB_BIND(struct_type_child_count);
    TOLVAN_DUCKDB_BIND(struct_type_child_name);
    TOLVAN_DUCKDB_BIND(struct_type_child_type);
    TOLVAN_DUCKDB_BIND(union_type_member_count);
    TOLVAN_DUCKDB_BIND(union_type_member_name);
    TOLVAN_DUCKDB_BIND(union_type_member_type);
    TOLVAN_DUCKDB_BIND(destroy_logical_type);
    TOLVAN_DUCKDB_BIND(from_time_tz);
    TOLVAN_DUCKDB_BIND(library_version);
    TOLVAN_DUCKDB_BIND(free);
  } catch (...) {
    dlclose(lib);
    throw;
  }
#undef TOLVAN_DUCKDB_BIND
  api->cache = api->create_instance_cache();
  if (!api->cache) throw Error("duckdb: cannot load " + path + ": no instance cache");
  log::Info("duckdb: loaded {} ({})", path, api->library_version());
  return api;
}

}  // namespace

std::shared_ptr<const Api> LoadApi(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Api>> loaded;
  std::lock_guard l(mu);
  if (auto it = loaded.find(path); it != loaded.end()) return it->second;
  auto api = Load(path);
  loaded.emplace(path, api);
  return api;
}

}  // namespace duckdb
}  // namespace tolvan::sqlx
