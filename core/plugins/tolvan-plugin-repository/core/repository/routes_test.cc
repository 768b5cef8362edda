/*
 * Calls the GetPriKey handler directly, with no server or socket, and checks its JSON answer. Call
 * builds the request, lets a Recorder gather the output in memory and parses it; the key made from
 * a password then serves as the reference for the seed and query variants.
 */
#include "core/plugins/tolvan-plugin-repository/core/repository/routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/util/prikey.h"

namespace tolvan::repository {
namespace {

// A response writer that keeps what the handler wrote.
struct Recorder : http::ResponseWriter {
  http::Headers h;
  int status = 0;
  std::string body;
  http::Headers& Header() override { return h; }
  void WriteHeader(int s) override {
    // The first status stays; 0 means that no head has been written yet, which HeaderWritten
    // relies on.
    if (!status) status = s;
  }
  void Write(const void* p, size_t n) override {
    // Writing a body without a status implies 200, as HTTP servers commonly do.
    if (!status) status = 200;
    body.append(static_cast<const char*>(p), n);
  }
  void Flush() override {}
  net::ConnPtr Hijack() override { return nullptr; }
  bool HeaderWritten() const override { return status != 0; }
  int Status() const override { return status; }
};

struct StringBody : http::BodyReader {
  std::string s;
  size_t pos = 0;
  explicit StringBody(std::string v) : s(std::move(v)) {}
  size_t Read(void* p, size_t n) override {
    // pos never passes s.size(), so the subtraction cannot wrap; once all is read, the result is
    // 0.
    n = std::min(n, s.size() - pos);
    memcpy(p, s.data() + pos, n);
    pos += n;
    return n;
  }
};

nlohmann::json Call(const std::string& method, const std::string& body, const std::string& query = "") {
  http::Request r;
  r.method = method;
  r.rawQuery = query;
  r.body = std::make_shared<StringBody>(body);
  Recorder w;
  GetPriKey(w, r);
  return nlohmann::json::parse(w.body);
}

TEST(GetPriKeyTest, PasswordSeedAndErrors) {
  auto byPassword = Call("POST", R"({"password":"s3cret"})");
  // Asserted, because the comparisons below would mean nothing without a valid reference key.
  ASSERT_EQ(byPassword["code"], 0);
  auto seed = util::GetPriKeySeed("s3cret");
  EXPECT_EQ(Call("POST", "{\"seed\":\"" + seed + "\"}")["body"], byPassword["body"]);
  // The empty password in the body must give way to the one in the query.
  EXPECT_EQ(Call("POST", R"({"password":""})", "password=s3cret")["body"], byPassword["body"]);
  EXPECT_EQ(Call("GET", "")["message"], "method not allowed");
  EXPECT_EQ(Call("POST", "")["message"], "password or seed is required");
  // A malformed body and an undecodable seed come from different catch blocks but answer with the
  // same code.
  EXPECT_EQ(Call("POST", "{bad")["code"], 3);
  EXPECT_EQ(Call("POST", R"({"seed":"*not base64*"})")["code"], 3);
}

}  // namespace
}  // namespace tolvan::repository
