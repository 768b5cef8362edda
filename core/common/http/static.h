// A read-only file tree (the page compiled into the program) and the
// serving of its files with types, validators, ranges and HEAD.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/common/http/embedded_fs.h"
#include "core/common/http/http.h"

namespace tolvan::http {

class FileTree {
 public:
  struct File {
    std::string_view data;
    std::string etag;  // a strong validator made from the content
  };

  static std::shared_ptr<FileTree> FromEmbedded(const EmbeddedFile* files, size_t count);
  // A tree that owns its bytes; names use "/" ("assets/app.js").
  static std::shared_ptr<FileTree> FromMap(std::map<std::string, std::string> files);

  // The tree below a directory; throws when there is no such directory.
  std::shared_ptr<FileTree> Sub(std::string_view dir) const;
  // Names are relative, without leading "/"; "" is the root directory.
  const File* Open(std::string_view name) const;
  bool IsDir(std::string_view name) const;
  size_t Count() const { return files_.size(); }

 private:
  std::shared_ptr<void> owner_;  // keeps the bytes of a FromMap tree alive
  std::map<std::string, File, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;
};

// The content type for a file name's extension, or "".
std::string TypeByExtension(std::string_view name);

// Answers a GET or HEAD with the bytes: the type from the name (else sniffed),
// ETag, If-None-Match / If-Match / If-Range, single and multiple byte ranges.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, std::string_view data, std::string_view etag);

}  // namespace tolvan::http
