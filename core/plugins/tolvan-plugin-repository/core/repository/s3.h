// The repository file in an S3-compatible bucket: our own client of the four
// object calls it needs, signed with signature version 4.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/http/client.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/repository.h"

namespace tolvan::repository::repository {

struct S3Endpoint {
  std::string host;  // host[:port]
  bool secure = true;
};
// "h:9000/" -> h:9000 with TLS; "http://h:9000" without; a URL with a path fails.
S3Endpoint resolveS3Endpoint(const std::string& endpoint);

// One request to sign. Header names may be in any case; values are trimmed
// and inner runs of blanks folded as the signature requires.
struct SigV4Request {
  std::string method;
  std::string canonicalUri;  // the path as sent, already percent-encoded
  std::vector<std::pair<std::string, std::string>> query;    // decoded pairs
  std::vector<std::pair<std::string, std::string>> headers;  // every header to sign, host and x-amz-date too
  std::string payloadHash;   // lower-case hex SHA-256 of the body
  std::string accessKey, secretKey, region, service;
  std::string amzDate;  // "20150830T123600Z"
};
// The Authorization header's value.
std::string SignV4(const SigV4Request& r);

// A failed S3 call: the HTTP status, and the error document's Code and
// Region when the reply had one.
class S3Error : public Error {
 public:
  S3Error(int status, std::string code, std::string region, const std::string& message)
      : Error(message), status(status), code(std::move(code)), region(std::move(region)) {}
  int status;
  std::string code, region;
};

struct S3ClientOptions {
  S3Endpoint endpoint;
  std::string accessKey, secretKey;
  std::string region;           // "" signs for us-east-1
  std::string addressingStyle;  // "path", "virtual-hosted", else automatic
  bool tlsVerify = true;
  http::Client::DialFunc dial;  // tests: replaces the dialling
  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
};

class S3Client {
 public:
  explicit S3Client(S3ClientOptions o);
  void Head(const std::string& bucket, const std::string& key);
  std::string Get(const std::string& bucket, const std::string& key);
  void Put(const std::string& bucket, const std::string& key, std::string_view data);
  void Delete(const std::string& bucket, const std::string& key);
  // True when requests for bucket name it in the host.
  bool VirtualHosted(const std::string& bucket) const;

 private:
  http::ClientResponse Send(const std::string& method, const std::string& bucket, const std::string& key,
                            std::string_view body, std::initializer_list<int> ok);
  http::ClientResponse SendOnce(const std::string& method, const std::string& bucket, const std::string& key,
                                std::string_view body, const std::string& region);

  S3ClientOptions o_;
  std::string region_;
  http::Client client_;
};

class S3Repository : public Repository {
 public:
  S3Repository(std::unique_ptr<S3Client> client, std::string bucket, std::string path)
      : client_(std::move(client)), bucket_(std::move(bucket)), path_(std::move(path)) {}
  void Close() override {}
  void DeleteFile(const std::string& name) override;
  std::optional<std::string> ReadFile(const std::string& name) override;
  void WriteFile(const std::string& name, std::string_view data) override;

 private:
  std::unique_ptr<S3Client> client_;
  std::string bucket_, path_;
};

RepositoryPtr NewS3Repository(const S3Config& c, const http::Client::DialFunc& dial = {});

}  // namespace tolvan::repository::repository
