// Facts read out of the CREATE texts the engine stores, by tokens: a
// column's facts come from its own definition, keywords match in any case
// and never inside quotes or comments.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/records.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/tokens.h"

namespace tolvan::sqlite::schema {

struct TableText {
  struct Column {
    std::string name;
    bool unique = false, autoIncrement = false, autoGen = false;
    std::string check, autoGenExp, autoGenType;
    OptText collate, onConflict;
    // What no field of a column holds: the CHECKs after the first, the
    // conflict words of UNIQUE and PRIMARY KEY, and the DEFERRABLE clause of
    // a REFERENCES clause (with its parent table).
    std::vector<std::string> moreChecks;
    std::string uniqueConflict, keyConflict;
    std::string references, deferrable;
    // The CONSTRAINT names written before the column's clauses, by the
    // clause's first word (NOT, UNIQUE, PRIMARY, DEFAULT, COLLATE, REFERENCES,
    // GENERATED or AS); checkNames[i] names the i-th CHECK ("" for none).
    std::map<std::string, std::string> clauseNames;
    std::vector<std::string> checkNames;
    std::string NameOf(const std::string& clause) const;
  };
  // A table constraint: its keyword (PRIMARY, UNIQUE, CHECK, FOREIGN), its
  // CONSTRAINT name, and its text as written (with the CONSTRAINT part).
  struct Constraint {
    std::string kind, name, text;
    std::vector<std::string> columns;  // FOREIGN KEY (...) columns
    std::string references;            // FOREIGN KEY's parent table
    std::string deferrable;            // FOREIGN KEY's [NOT] DEFERRABLE clause as written
  };
  std::vector<Column> columns;
  std::vector<Constraint> constraints;
  bool withoutRowId = false, strict = false;
  std::string priOnConflict;

  const Column* Find(const std::string& name) const;
};
TableText ReadCreateTable(const std::string& sql);

struct IndexText {
  struct Term {
    std::string collate;  // as written, "" when not written
    bool desc = false;
  };
  std::vector<Term> terms;
  std::string where;
};
IndexText ReadCreateIndex(const std::string& sql);

// Timing, method, columns, FOR EACH ROW, WHEN and body of a trigger's text.
void ReadCreateTrigger(Trigger& t);

// ASCII case-insensitive equality (SQLite's rule for names).
bool SameName(const std::string& a, const std::string& b);

}  // namespace tolvan::sqlite::schema
