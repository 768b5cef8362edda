// The repository file on a WebDAV server: our own client of the few methods
// it needs, on the HTTP client.
#pragma once

#include "core/common/http/client.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/repository.h"

namespace tolvan::repository::repository {

// A failed WebDAV request: the HTTP status (0 for a transport failure).
class WebDAVError : public Error {
 public:
  WebDAVError(int status, const std::string& message) : Error(message), status(status) {}
  int status;
};

class WebDAVClient {
 public:
  // endpoint: the server's base URL; user information in it is ignored
  // (credentials come from user and password only).
  WebDAVClient(const std::string& endpoint, const std::string& user, const std::string& password, bool tlsVerify,
               const http::Client::DialFunc& dial = {});
  // Methods on a clean absolute path below the endpoint ("/dav/a/f").
  bool Exists(const std::string& path);  // PROPFIND, Depth 0: false on 404
  std::string Get(const std::string& path);
  void Put(const std::string& path, std::string_view data);
  void MkcolAll(const std::string& dir);  // each missing parent; results ignored
  void Move(const std::string& from, const std::string& to, bool overwrite);
  void Delete(const std::string& path);  // a missing resource is no error
  // The endpoint's path joined with rel.
  std::string Path(const std::string& rel) const;

 private:
  http::ClientResponse Do(const std::string& method, const std::string& path, std::string body,
                          const http::Headers& extra = {});
  std::string Url(const std::string& path) const;
  void Expect(const std::string& method, const std::string& path, http::ClientResponse& r,
              std::initializer_list<int> ok);

  std::string origin_;    // scheme://host:port
  std::string basePath_;  // decoded, clean
  std::string auth_;      // "Basic ..." or ""
  http::Client client_;
};

class WebDAVRepository : public Repository {
 public:
  WebDAVRepository(std::unique_ptr<WebDAVClient> client, std::string path)
      : client_(std::move(client)), path_(std::move(path)) {}
  void Close() override {}
  void DeleteFile(const std::string& name) override;
  std::optional<std::string> ReadFile(const std::string& name) override;
  void WriteFile(const std::string& name, std::string_view data) override;

 private:
  std::unique_ptr<WebDAVClient> client_;
  std::string path_;
};

RepositoryPtr NewWebDAVRepository(const WebdavConfig& c, const http::Client::DialFunc& dial = {});

}  // namespace tolvan::repository::repository
