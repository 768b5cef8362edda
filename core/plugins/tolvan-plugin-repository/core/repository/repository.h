// Where the saved assets live: the page's description of the storage
// (RepositorySource), the storage interface (Repository) and the factory
// that opens a backend by type.
//
// A backend moves the bytes of one file by name and knows nothing of their
// content. A backend value serves one request on one task and holds no locks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/common/runtime/error.h"

namespace tolvan::repository::repository {

struct LocalConfig {
  std::string path;
};

struct S3Config {
  std::string addressingStyle;
  bool tlsVerify = true;  // absent means verify
  std::string encryptKey;
  std::string endpoint;
  std::string bucket;
  std::string region;
  std::string accessKey;
  std::string secretAccessKey;
  std::string path;
  std::string user;
  std::string password;
};

struct WebdavConfig {
  bool tlsVerify = true;  // absent means verify
  std::string endpoint;
  std::string path;
  std::string user;
  std::string password;
};

struct GitConfig {
  bool tlsVerify = true;  // absent means verify
  std::string repository;
  std::string branch;
  std::string user;
  std::string password;
  std::string privateKey;
};

struct RepositorySource {
  std::string type;
  std::string encryptKey;
  LocalConfig local;
  S3Config s3;
  WebdavConfig webdav;
  GitConfig git;
};

// Decodes the page's record (keys matched regardless of letter case, unknown
// keys ignored); a value of the wrong JSON type throws the decoder's error.
RepositorySource DecodeRepositorySource(const nlohmann::ordered_json& j);
// Every key in field order; the identity of a source for locking.
nlohmann::ordered_json EncodeRepositorySource(const RepositorySource& s);

// The storage of one file by name. Every method throws tolvan::Error.
class Repository {
 public:
  virtual ~Repository() = default;
  // Releases what the backend holds.
  virtual void Close() = 0;
  // Removes the file; a missing file is no error.
  virtual void DeleteFile(const std::string& name) = 0;
  // The whole file; nullopt when it does not exist (an empty file is "").
  virtual std::optional<std::string> ReadFile(const std::string& name) = 0;
  // Replaces the file whole.
  virtual void WriteFile(const std::string& name, std::string_view data) = 0;
};

using RepositoryPtr = std::unique_ptr<Repository>;
using RepositoryFactory = std::function<RepositoryPtr(const RepositorySource&)>;

// Opens the backend named by source.type (compared exactly): "disabled"
// fails with "repository is disabled", an unknown type with
// "unsupported repository type: <type>".
RepositoryPtr NewRepository(const RepositorySource& source);

// Makes dir and its missing parents, each new folder 0700.
void MakeRepositoryDirs(const std::string& dir);

// Writes data to path so that a reader sees the old file or the new one,
// never a part (localfs::WriteFileAtomic). Missing parents are made 0700.
void atomicWriteFile(const std::string& path, std::string_view data, unsigned mode);
// Writes data to path as atomicWriteFile does, but only when path does not
// exist yet: an existing file is never replaced. Returns whether it wrote.
bool createFileOnce(const std::string& path, std::string_view data, unsigned mode);

// A folder on this machine.
class LocalRepository : public Repository {
 public:
  explicit LocalRepository(std::string basePath) : basePath_(std::move(basePath)) {}
  void Close() override {}
  void DeleteFile(const std::string& name) override;
  std::optional<std::string> ReadFile(const std::string& name) override;
  void WriteFile(const std::string& name, std::string_view data) override;

 private:
  std::string basePath_;
};

}  // namespace tolvan::repository::repository
