# The DuckDB library, which Debian does not package: the npm package of
# DuckDB's prebuilt Linux library, fetched into the build tree once, checked
# against its published sha512 before anything is unpacked. The backend loads
# it at run time (dlopen), so a build without it still builds and serves; the
# DuckDB tests then skip and say why.
#
# Sets TOLVAN_DUCKDB_LIBRARY (cache: where the driver loads the library from).

set(TOLVAN_DUCKDB_PACKAGE "@duckdb/node-bindings-linux-x64@1.5.6-r.1")
# The registry's integrity field of that version (sha512, here in hex).
set(TOLVAN_DUCKDB_SHA512
    "21772b64913a904a8cd19e30c1d5671811d7fdface4b7dd53cd0300d743f43e16cf386f4e7c41ef78721ac208870d2651bc6375072145387817824315b998dd5")
set(TOLVAN_DUCKDB_TARBALL_NAME "duckdb-node-bindings-linux-x64-1.5.6-r.1.tgz")

set(duckdb_dir "${CMAKE_BINARY_DIR}/duckdb")
set(duckdb_tarball "${duckdb_dir}/${TOLVAN_DUCKDB_TARBALL_NAME}")
set(duckdb_lib "${duckdb_dir}/libduckdb.so")
set(duckdb_stamp "${duckdb_dir}/unpacked.stamp")

set(TOLVAN_DUCKDB_LIBRARY "${duckdb_lib}" CACHE FILEPATH "the DuckDB library the duckdb driver loads")

function(tolvan_fetch_duckdb)
  file(MAKE_DIRECTORY "${duckdb_dir}")
  if(NOT EXISTS "${duckdb_tarball}")
    find_program(TOLVAN_NPM npm)
    if(NOT TOLVAN_NPM)
      message(WARNING "${TOLVAN_DUCKDB_PACKAGE}: npm is not installed; the DuckDB tests will be skipped")
      return()
    endif()
    message(STATUS "Fetching ${TOLVAN_DUCKDB_PACKAGE}")
    # Into a folder of its own: a cut download never stands where the checked
    # tarball is looked for.
    set(partial "${duckdb_dir}/download")
    file(REMOVE_RECURSE "${partial}")
    file(MAKE_DIRECTORY "${partial}")
    execute_process(
      COMMAND "${TOLVAN_NPM}" pack "${TOLVAN_DUCKDB_PACKAGE}" --silent --no-audit --no-fund
      WORKING_DIRECTORY "${partial}"
      RESULT_VARIABLE rc
      OUTPUT_VARIABLE out
      ERROR_VARIABLE err
      TIMEOUT 900)
    if(NOT rc EQUAL 0 OR NOT EXISTS "${partial}/${TOLVAN_DUCKDB_TARBALL_NAME}")
      string(STRIP "${err}" err)
      message(WARNING "${TOLVAN_DUCKDB_PACKAGE}: npm pack failed (${rc}): ${err}\n"
                      "The DuckDB driver has no library in this build tree; the DuckDB tests will be skipped. "
                      "The next configure tries again.")
      file(REMOVE_RECURSE "${partial}")
      return()
    endif()
    file(RENAME "${partial}/${TOLVAN_DUCKDB_TARBALL_NAME}" "${duckdb_tarball}")
    file(REMOVE_RECURSE "${partial}")
  endif()

  # Checked on every configure (a fraction of a second): a tarball changed in
  # place is never unpacked or used again.
  file(SHA512 "${duckdb_tarball}" actual)
  if(NOT actual STREQUAL TOLVAN_DUCKDB_SHA512)
    file(REMOVE "${duckdb_tarball}" "${duckdb_stamp}" "${duckdb_lib}")
    message(FATAL_ERROR "${TOLVAN_DUCKDB_PACKAGE}: the package's sha512 is ${actual}, not the published "
                        "${TOLVAN_DUCKDB_SHA512}; it was removed (the next configure fetches it again)")
  endif()

  if(EXISTS "${duckdb_lib}" AND EXISTS "${duckdb_stamp}")
    file(READ "${duckdb_stamp}" stamp)
    if(stamp STREQUAL TOLVAN_DUCKDB_SHA512)
      return()
    endif()
  endif()
  file(REMOVE_RECURSE "${duckdb_dir}/package")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E tar xzf "${duckdb_tarball}" package/libduckdb.so
    WORKING_DIRECTORY "${duckdb_dir}"
    RESULT_VARIABLE rc
    ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${duckdb_dir}/package/libduckdb.so")
    message(FATAL_ERROR "${TOLVAN_DUCKDB_PACKAGE}: cannot unpack package/libduckdb.so: ${err}")
  endif()
  file(RENAME "${duckdb_dir}/package/libduckdb.so" "${duckdb_lib}")
  file(REMOVE_RECURSE "${duckdb_dir}/package")
  file(WRITE "${duckdb_stamp}" "${TOLVAN_DUCKDB_SHA512}")
  message(STATUS "Unpacked ${TOLVAN_DUCKDB_PACKAGE} into ${duckdb_dir}")
endfunction()

tolvan_fetch_duckdb()
