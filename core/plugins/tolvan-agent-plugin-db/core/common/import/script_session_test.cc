/*
 * Checks the session classifier by running a table of SQL texts through ScriptSessionEffect and
 * comparing each result with the effect expected for it.
 */
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/import/script_session.h"

namespace tolvan::imports {
namespace {

TEST(ScriptSessionTest, WhatAStatementDoesToTheSession) {
  using E = SessionEffect;
  // Near-twins mark the boundaries: ":=" inside quotes leaves an INSERT at kNone, outside them it
  // gives kLost. The versioned SET rows contain "@" yet stay kKeep, because the "set" branch
  // returns before the general "@" test is reached.
  const std::vector<std::pair<const char*, E>> cases = {
      {"INSERT INTO a VALUES (1,'@x',':=')", E::kNone},
      {"INSERT INTO a VALUES (@n := @n + 1)", E::kLost},
      {"CREATE TABLE a (id INT)", E::kNone},
      {"/*!40000 ALTER TABLE `a` DISABLE KEYS */", E::kNone},
      {"USE `d2`", E::kKeep},
      {"/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */", E::kKeep},
      {"/*M!100616 SET @OLD_NOTE_VERBOSITY=@@NOTE_VERBOSITY, NOTE_VERBOSITY=0 */", E::kKeep},
      {"-- zone\nSET TIME_ZONE='+00:00'", E::kKeep},
      {"SET NAMES utf8mb4", E::kKeep},
      {"SET @t = NOW()", E::kLost},
      {"SET @m = (SELECT MAX(id) FROM a)", E::kLost},
      {"SET autocommit=0", E::kLost},
      {"LOCK TABLES `a` WRITE", E::kHold},
      {"BEGIN", E::kHold},
      {"START TRANSACTION", E::kHold},
      {"FLUSH TABLES WITH READ LOCK", E::kHold},
      {"UNLOCK TABLES", E::kRelease},
      {"COMMIT", E::kRelease},
      {"ROLLBACK", E::kRelease},
      {"ROLLBACK TO SAVEPOINT s", E::kNone},
      {"CREATE TEMPORARY TABLE tt (id INT)", E::kLost},
      {"SELECT @a := MAX(id) FROM a", E::kLost},
      {"SELECT pg_catalog.set_config('search_path', '', false)", E::kLost},
      {"SELECT '@'", E::kNone},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed SQL tells which row
  // failed.
  for (const auto& [sql, want] : cases) EXPECT_EQ(ScriptSessionEffect(sql), want) << sql;
}

}  // namespace
}  // namespace tolvan::imports
