// What the export benchmarks share: the 1M x 10 MariaDB table and this
// process's resident memory.
#pragma once

#include <fstream>
#include <string>

#include "core/common/testpeer/testpeer.h"

namespace tolvan::bench {

inline double ResidentMiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size())) / 1024;
  return 0;
}

// bench.t: n rows of ten columns (numbers, texts, dates, a decimal).
inline void FillMariaDbTable(testpeer::MariaDb& my, const std::string& count) {
  my.Sql("CREATE DATABASE bench; USE bench; CREATE TABLE t (id INT PRIMARY KEY, a BIGINT, b DOUBLE, c VARCHAR(32), "
         "d DATETIME, e DECIMAL(12,2), f VARCHAR(64), g INT, h DATE, i TEXT) CHARSET=utf8mb4; "
         "INSERT INTO t SELECT seq, seq * 1000003, seq / 7, CONCAT('name-', seq), "
         "'2024-01-01 00:00:00' + INTERVAL seq SECOND, seq / 100, MD5(seq), seq % 1000, "
         "'2024-01-01' + INTERVAL (seq % 3650) DAY, REPEAT('x', seq % 20) FROM seq_1_to_" + count +
         "; GRANT ALL ON *.* TO 'tolvan'@'%'");
}

}  // namespace tolvan::bench
