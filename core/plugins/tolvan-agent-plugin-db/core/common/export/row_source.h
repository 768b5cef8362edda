// How a dialect names the rows that belong to a table itself. Most name them
// "schema"."table"; where a table's reading also returns the rows of tables
// that inherit from it, the dialect names the table's own rows instead, so
// each row is moved or compared once, in its own table.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tolvan::sqlx {
class DB;
}

namespace tolvan::exports {

// (handle, schema, table) -> the text a reading puts after FROM (and a
// change after UPDATE or DELETE FROM); an empty hook means the quoted
// "schema"."table".
using RowSourceHook = std::function<std::string(const std::shared_ptr<sqlx::DB>& db, const std::string& schema,
                                                const std::string& table)>;

}  // namespace tolvan::exports
