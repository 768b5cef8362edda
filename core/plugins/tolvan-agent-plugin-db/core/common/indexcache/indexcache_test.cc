/*
 * Checks the order of names, then takes one cache file from missing through written and replaced
 * to removed, under a temporary root set as the plugin's RootDir.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/file_store.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/natural_order.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::indexcache {
namespace {

TEST(NaturalOrder, DigitsByValueCaseTogether) {
  // In t02b the digits count as 2, so it follows t2 and precedes T3. The accent weighs less than
  // the next letter, so éa sorts before eb. The stray byte is read as U+FFFD after the z.
  std::vector<std::string> names = {"t10", "T3", "t2", "t1", "a", "t02b", "éa", "eb", "z\xff", ""};
  NaturalSort(names, [](const std::string& s) -> std::string_view { return s; });
  EXPECT_EQ(names, (std::vector<std::string>{"", "a", "éa", "eb", "t1", "t2", "t02b", "T3", "t10", "z\xff"}));
}

TEST(FileStore, NamedByDigestPrivateAndReplacedWhole) {
  testpeer::TempDir root("tolvan-indexcache-");
  plugin::ScopedEnvironment env([&](plugin::Environment& e) { e.RootDir = root.path(); });
  std::string id = "schema-short-127.0.0.1-3306-0-root--shop";
  EXPECT_EQ(Read(id), std::nullopt);
  ASSERT_TRUE(Write(id, "[1]"));
  ASSERT_TRUE(Write(id, "[1,2]"));
  // Pins folder and digest: if either changed, files already on disk would no longer be found.
  EXPECT_EQ(PathOf(id), root.path() + "/data/database/indexes/" + "d8ef526b0c2450a49c7a8be2461879ad");
  EXPECT_EQ(Read(id), "[1,2]");
  struct stat st {};
  ASSERT_EQ(::stat(PathOf(id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(Dir())) files++;
  EXPECT_EQ(files, 1u);  // no temporary file left
  Remove(id);
  // The second call meets a missing file and must pass quietly.
  Remove(id);
  EXPECT_EQ(Read(id), std::nullopt);
}

}  // namespace
}  // namespace tolvan::indexcache
