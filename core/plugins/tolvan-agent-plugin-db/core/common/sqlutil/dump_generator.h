// A MySQL dump of any size made on the fly, for the splitter's memory test
// and benchmark: tables with multi-row INSERTs (quotes, escapes, comment
// signs and semicolons inside values), versioned comments, and DELIMITER
// sections with procedures. The same block repeats; nothing touches disk.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

namespace tolvan::sqlutil::testdialects {

class DumpGenerator {
 public:
  // total: bytes to produce; rowsPerInsert sets the statement size.
  explicit DumpGenerator(uint64_t total, int rowsPerInsert = 1000) : total_(total) {
    block_ += "--\n-- Table structure for table `t`\n--\n\n";
    block_ += "DROP TABLE IF EXISTS `t`;\n/*!40101 SET @saved_cs_client = @@character_set_client */;\n";
    block_ += "CREATE TABLE `t` (\n  `id` int(11) NOT NULL,\n  `name` varchar(64) DEFAULT NULL,\n"
              "  `note` text,\n  `amount` decimal(12,2) DEFAULT NULL,\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB;\n";
    block_ += "LOCK TABLES `t` WRITE;\n";
    for (int s = 0; s < 8; s++) {
      block_ += "INSERT INTO `t` VALUES ";
      for (int r = 0; r < rowsPerInsert; r++) {
        if (r) block_.push_back(',');
        block_ += "(" + std::to_string(r) + ",'name " + std::to_string(r) +
                  "','it\\'s; a -- note /* with */ \"quotes\" and # signs',12345.67,NULL)";
      }
      block_ += ";\n";
    }
    block_ += "UNLOCK TABLES;\nDELIMITER ;;\n"
              "CREATE PROCEDURE p()\nBEGIN\n  IF 1 THEN\n    SELECT 1;\n  END IF;\nEND ;;\nDELIMITER ;\n";
  }

  // Reads like a file: up to cap bytes, 0 at the end.
  size_t Read(char* buf, size_t cap) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(cap, total_ - produced_));
    for (size_t done = 0; done < n;) {
      size_t take = std::min(n - done, block_.size() - offset_);
      std::memcpy(buf + done, block_.data() + offset_, take);
      done += take;
      offset_ = (offset_ + take) % block_.size();
    }
    produced_ += n;
    return n;
  }

  const std::string& Block() const { return block_; }

 private:
  std::string block_;
  uint64_t total_;
  uint64_t produced_ = 0;
  size_t offset_ = 0;
};

}  // namespace tolvan::sqlutil::testdialects
