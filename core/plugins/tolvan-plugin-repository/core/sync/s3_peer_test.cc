// The S3 backend: signature version 4 against the published test vectors
// and curl's own signer, and the object calls against s3rver on loopback.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/plugins/tolvan-plugin-repository/core/repository/test_support.h"

#include "core/common/http/http.h"
#include "core/common/net/conn.h"
#include "core/common/testpeer/stall_relay.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/util/digest.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/remote.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/s3.h"
#include "core/plugins/tolvan-plugin-repository/core/sync/seal.h"
#include "core/plugins/tolvan-plugin-repository/core/sync/sync.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::repository::repository {
namespace {

using test_support::ErrorOf;
namespace fs = std::filesystem;

// Each case lists what sets it apart; the host, date, credentials and scope shared by the cases
// are added in the loop. Queries are given unsorted on purpose, since the signer has to bring them
// into canonical order.
TEST(SigV4Test, PublishedSuiteCases) {
  struct Case {
    std::string name, method, uri;
    std::vector<std::pair<std::string, std::string>> query, headers;
    std::string body, signature;
  } cases[] = {
      {"get-vanilla", "GET", "/", {}, {}, "", "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case", "GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}}, {}, "",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-order-value", "GET", "/", {{"Param1", "value2"}, {"Param1", "value1"}}, {}, "",
       "5772eed61e12b33fae39ee5e7012498b51d56abc0abb7c60486157bd471c4694"},
      {"get-vanilla-utf8-query", "GET", "/", {{"\xe1\x88\xb4", "bar"}}, {}, "",
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {"get-space", "GET", "/example%20space/", {}, {}, "", "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741"},
      {"post-vanilla", "POST", "/", {}, {}, "", "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-header-key-sort", "POST", "/", {}, {{"My-Header1", "value1"}}, "",
       "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"post-header-value-case", "POST", "/", {}, {{"My-Header1", "VALUE1"}}, "",
       "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
      {"post-x-www-form-urlencoded", "POST", "/", {}, {{"Content-Type", "application/x-www-form-urlencoded"}},
       "Param1=value1", "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
  };
  for (const auto& c : cases) {
    SigV4Request r;
    r.method = c.method;
    // The path is passed already percent-encoded, as "/example%20space/" shows.
    r.canonicalUri = c.uri;
    r.query = c.query;
    r.headers = c.headers;
    // Host and date come after the case's own headers, so "My-Header1" stands before "Host" here
    // and the signer has to sort them.
    r.headers.push_back({"Host", "example.amazonaws.com"});
    r.headers.push_back({"X-Amz-Date", "20150830T123600Z"});
    // An empty body still has a hash, that of zero bytes, and it is part of what is signed.
    r.payloadHash = util::HexEncode(util::Sha256Sum(c.body));
    r.accessKey = "AKIDEXAMPLE";
    r.secretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    r.region = "us-east-1";
    r.service = "service";
    r.amzDate = "20150830T123600Z";
    std::string auth = SignV4(r);
    // "Signature=" is 10 characters long, so the rest of the header is the bare signature.
    EXPECT_EQ(auth.substr(auth.find("Signature=") + 10), c.signature) << c.name;
    // The scope after the access key is made of the day from amzDate, the region and the service.
    EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, ", 0), 0u);
  }
}

// Without a scheme the endpoint means TLS, and the scheme is read without regard to case. One
// trailing slash is dropped, but a real path is refused, with the endpoint quoted in the error.
TEST(S3EndpointTest, ResolvesHostAndTls) {
  struct Case {
    std::string in, host;
    bool secure;
    std::string err;
  } cases[] = {
      {"h:9000/", "h:9000", true, ""},
      {"h:9000", "h:9000", true, ""},
      {"http://h:9000", "h:9000", false, ""},
      {"http://h:9000/", "h:9000", false, ""},
      {"HTTPS://h", "h", true, ""},
      {"http://h:9000/bucket", "", false, "s3 endpoint with path prefix is not supported: http://h:9000/bucket"},
      {"http://", "", false, "invalid s3 endpoint: http://"},
  };
  for (const auto& c : cases) {
    S3Endpoint e;
    std::string err = ErrorOf([&] { e = resolveS3Endpoint(c.in); });
    EXPECT_EQ(err, c.err) << c.in;
    // A refused endpoint leaves e at its defaults, so there is nothing more to compare.
    if (!c.err.empty()) continue;
    EXPECT_EQ(e.host, c.host) << c.in;
    EXPECT_EQ(e.secure, c.secure) << c.in;
  }
  // An empty configuration fails when the repository is made, before any request is sent.
  EXPECT_EQ(ErrorOf([] { NewS3Repository(S3Config{}); }), "s3 endpoint and bucket are required");
}

// With an empty style the client chooses: IP addresses and localhost get the path style, as do
// buckets that do not fit into a host name. A bucket with dots gets the path style under TLS
// alone, because a wildcard certificate covers just one label. A style that is given wins over all
// this, as the last two cases show.
TEST(S3EndpointTest, AutomaticAddressing) {
  struct Case {
    std::string host, bucket, style;
    bool secure, virtualHosted;
  } cases[] = {
      {"s3.example.com", "bucket-1", "", true, true},
      {"s3.example.com", "tb", "", true, false},  // too short for a host name
      {"127.0.0.1:9000", "tb", "", false, false},
      {"[::1]:9000", "tb", "", false, false},
      {"localhost:9000", "tb", "", false, false},
      {"s3.example.com", "Upper_Case", "", true, false},
      {"s3.example.com", "a.b.c", "", true, false},
      {"s3.example.com", "a.b.c", "", false, true},
      {"127.0.0.1", "tb", "virtual-hosted", false, true},
      {"s3.example.com", "tb", "path", true, false},
  };
  for (const auto& c : cases) {
    S3ClientOptions o;
    // The endpoint is set directly, so these cases do not depend on resolveS3Endpoint.
    o.endpoint = {c.host, c.secure};
    o.addressingStyle = c.style;
    EXPECT_EQ(S3Client(o).VirtualHosted(c.bucket), c.virtualHosted) << c.host << " " << c.bucket << " " << c.style;
  }
}

// A server that answers 200 to everything and keeps each request's head.
struct Capture {
  struct Seen {
    std::string method, target, authorization, host;
  };
  // Guards seen, which the server's handler fills while the test reads it from its own thread.
  std::mutex mu;
  std::vector<Seen> seen;
  // The handler uses mu and seen, so both are declared, and therefore built, before the server.
  http::Server server{[this](http::ResponseWriter& w, http::Request& r) {
    // The body is read to its end before the answer, so a PUT is not cut off while it is still
    // sending.
    r.ReadBody();
    std::lock_guard lock(mu);
    seen.push_back({r.method, r.target, r.header.Get("Authorization"), r.host});
    w.WriteHeader(200);
  }};
  std::unique_ptr<net::Listener> ln = net::ListenTcp("127.0.0.1", 0);
  // The thread starts as soon as this member is built, so the server and the listener must be
  // declared above it.
  std::thread t{[this] { server.Serve(*ln); }};
  // Close makes Serve return, and then the thread can be joined; destroying it unjoined would end
  // the program.
  ~Capture() {
    server.Close();
    t.join();
  }
  uint16_t Port() const { return ln->Port(); }
  // Needs at least one earlier request. The handler stores the request before it answers, so once
  // a client call has returned, its own request is the last one.
  Seen Last() {
    std::lock_guard lock(mu);
    return seen.back();
  }
};

// Every "*.s3.test" name (and any other) reaches 127.0.0.1, as curl's --resolve does.
http::Client::DialFunc Loopback() {
  // The host name is ignored and the port kept, so made-up names need no DNS entry while the
  // request still carries them in its Host header.
  return [](const Context& ctx, const std::string&, uint16_t port) {
    return net::DialTcp(ctx, "127.0.0.1", port, net::DialOptions{std::chrono::seconds(10), true, true});
  };
}

// Sends the same request through our client and through curl to one capturing server, then
// compares what arrived. Time, credentials and payload hash must be equal on both sides, or the
// signatures differ for reasons that say nothing about the signer.
TEST(SigV4Test, SameSignatureAsCurl) {
  Capture cap;
  testpeer::TempDir d("sigv4-curl");
  // The closing newline is part of the signed body, which is why curl gets it through
  // --data-binary, which keeps line breaks.
  const std::string body = "{\"k\":\"v\"}\n";
  d.Write("body", body);
  const std::string port = std::to_string(cap.Port());
  // The same moment as the client's fixed clock below: 1893456000 seconds after 1970 is 2030-01-01
  // 00:00:00 UTC.
  const std::string date = "20300101T000000Z";
  struct Case {
    std::string style, endpointHost, method, key, url, resolve;
  } cases[] = {
      {"path", "127.0.0.1:" + port, "PUT", "a/b c.json", "http://127.0.0.1:" + port + "/tb/a/b%20c.json", ""},
      {"virtual-hosted", "s3.test:" + port, "GET", "k.json", "http://tb.s3.test:" + port + "/k.json",
       "tb.s3.test:" + port + ":127.0.0.1"},
  };
  for (const auto& c : cases) {
    S3ClientOptions o;
    o.endpoint = {c.endpointHost, false};
    o.accessKey = "AKTEST";
    // The slash and the plus check that the secret goes into the signature as it is, without any
    // URL encoding.
    o.secretKey = "secret/with+chars";
    o.addressingStyle = c.style;
    o.dial = Loopback();
    o.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1893456000)); };
    S3Client client(o);
    if (c.method == "PUT") client.Put("tb", c.key, body);
    else client.Get("tb", c.key);
    // Taken before curl runs, since curl's request then becomes the last one.
    auto ours = cap.Last();

    // A GET has no body, so its hash is that of the empty string.
    std::string hash = util::HexEncode(util::Sha256Sum(c.method == "PUT" ? body : ""));
    std::vector<std::string> argv = {testpeer::FindProgram({"curl"}), "-sS", "-o", "/dev/null", "--aws-sigv4",
                                     "aws:amz:us-east-1:s3", "--user", "AKTEST:secret/with+chars", "-H",
                                     "x-amz-date: " + date, "-H", "x-amz-content-sha256: " + hash, "-X", c.method};
    // Without this header curl would send its default form type, and the two requests would not
    // match.
    if (c.method == "PUT")
      argv.insert(argv.end(), {"-H", "Content-Type: application/octet-stream", "--data-binary", "@" + d.path() + "/body"});
    // The virtual-hosted name has no DNS entry; this does for curl what Loopback does for our
    // client.
    if (!c.resolve.empty()) argv.insert(argv.end(), {"--resolve", c.resolve});
    argv.push_back(c.url);
    testpeer::Run(argv, {});
    auto theirs = cap.Last();
    // Target and host are compared first, so that a mismatch there explains a differing signature.
    EXPECT_EQ(ours.target, theirs.target) << c.style;
    EXPECT_EQ(ours.host, theirs.host) << c.style;
    // The whole header is compared: credential scope, list of signed headers and signature.
    EXPECT_EQ(ours.authorization, theirs.authorization) << c.style;
  }
}

// The server refuses any signature that is not scoped to eu-west-1 and names that region in a
// header of its 301. The client has to sign again for that region and send the request once more,
// without the caller noticing.
TEST(SigV4Test, OneRetryUnderTheRegionTheServerNames) {
  std::mutex mu;
  std::vector<std::string> auths;
  http::Server server([&](http::ResponseWriter& w, http::Request& r) {
    std::string auth = r.header.Get("Authorization");
    {
      std::lock_guard lock(mu);
      auths.push_back(auth);
    }
    // The region is found inside the credential scope, between the date and the service name.
    if (auth.find("/eu-west-1/s3/") == std::string::npos) {
      w.Header().Set("x-amz-bucket-region", "eu-west-1");
      w.WriteHeader(301);
      return;
    }
    w.WriteHeader(200);
    w.Write("moved", 5);
  });
  auto ln = net::ListenTcp("127.0.0.1", 0);
  std::thread t([&] { server.Serve(*ln); });
  // The region is left unset on purpose; the first signature shows which default applies.
  S3ClientOptions o;
  o.endpoint = {"127.0.0.1:" + std::to_string(ln->Port()), false};
  o.accessKey = "AK";
  o.secretKey = "SK";
  S3Client client(o);
  // ErrorOf turns an exception into text, so the server is still closed and the thread joined. An
  // exception passing the joinable thread would end the program.
  std::string got = ErrorOf([&] { EXPECT_EQ(client.Get("tb", "k"), "moved"); });
  server.Close();
  t.join();
  EXPECT_EQ(got, "");
  // Two requests exactly: the refused one and a single retry. The thread has been joined by now,
  // so the list needs no lock.
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_NE(auths[0].find("/us-east-1/s3/"), std::string::npos) << "an empty region signs for us-east-1";
}

// s3rver (npm: Debian has no package of it), on 127.0.0.1 and a free port,
// with the bucket "tb"; "<bucket>.s3.test" names are virtual-hosted.
class S3rver {
 public:
  // Installs the npm modules if needed, starts the server and waits until its port answers. Each
  // failure throws, so a test does not run against a server that is not there.
  S3rver() {
    if (std::string err = pageclient::EnsureNpmInstalled(); !err.empty()) throw std::runtime_error(err);
    dir_ = std::make_unique<testpeer::TempDir>("s3rver");
    port_ = testpeer::FreePort();
    testpeer::ProcessOptions o;
    o.logFile = dir_->path() + "/log";
    proc_ = std::make_unique<testpeer::Process>(
        std::vector<std::string>{testpeer::FindProgram({"node"}), pageclient::NpmModulesDir() + "/s3rver/bin/s3rver.js",
                                 "-d", dir_->path() + "/data", "-a", "127.0.0.1", "-p", std::to_string(port_),
                                 "--service-endpoint", "test", "--configure-bucket", "tb", "-s"},
        o);
    // Waits up to 60 seconds in steps of 200 ms, but gives up at once if the process has ended,
    // and then shows the end of its log.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!testpeer::WaitPort(port_, std::chrono::milliseconds(200)))
      if (!proc_->Running() || std::chrono::steady_clock::now() > until)
        throw std::runtime_error("s3rver did not start: " + testpeer::Tail(o.logFile));
  }
  // One server for all tests here, started on first use. It is never deleted, so it outlives each
  // test that uses it, and what one test stores in "tb" is still there for the next; the tests
  // therefore use different paths.
  static S3rver& Shared() {
    static S3rver* s = new S3rver();
    return *s;
  }
  uint16_t port() const { return port_; }
  // The object keys s3rver keeps for a bucket, from its data folder.
  std::set<std::string> Keys(const std::string& bucket) const {
    std::set<std::string> out;
    std::string root = dir_->path() + "/data/" + bucket;
    // A bucket without a folder has no keys; the directory iterator would throw on a missing path.
    if (!fs::exists(root)) return out;
    const std::string suffix = "._S3rver_object";
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      std::string p = e.path().string();
      // Cuts off the root with its slash and the suffix: "<root>/a/b/x._S3rver_object" gives
      // "a/b/x". A folder marker is a file whose name is the suffix alone, so its key keeps the
      // final slash, as in "a/b/".
      if (p.ends_with(suffix)) out.insert(p.substr(root.size() + 1, p.size() - root.size() - 1 - suffix.size()));
    }
    return out;
  }

 private:
  // Declared before the process, so the process is destroyed first and its folder after it.
  std::unique_ptr<testpeer::TempDir> dir_;
  std::unique_ptr<testpeer::Process> proc_;
  uint16_t port_ = 0;
};

// Asking for the port starts the shared server if it is not running yet. The default style is
// "path", since a bucket name cannot be put in front of an IP address.
S3Config Config(const std::string& path, const std::string& style = "path") {
  S3Config c;
  c.endpoint = "http://127.0.0.1:" + std::to_string(S3rver::Shared().port());
  c.bucket = "tb";
  c.accessKey = "S3RVER";
  c.secretAccessKey = "S3RVER";
  c.path = path;
  c.addressingStyle = style;
  return c;
}

TEST(S3PeerTest, PathStyleRoundTripAndAbsentOutcomes) {
  auto& s3 = S3rver::Shared();
  auto c = Config("a/b");
  // An absent object is an empty result, not an error, so a first sync can start from nothing. The
  // same holds for a missing bucket below.
  EXPECT_FALSE(NewS3Repository(c)->ReadFile(sync::kRepositoryFile).has_value());
  auto noBucket = c;
  noBucket.bucket = "no-such-bucket";
  EXPECT_FALSE(NewS3Repository(noBucket)->ReadFile(sync::kRepositoryFile).has_value());

  auto repo = NewS3Repository(c);
  // The explicit length of 10 keeps the zero byte and the "x" after it; "ü" takes two bytes. This
  // shows that the content is carried as bytes and not as a C string.
  std::string data("[1,\"ü\"]\0x", 10);
  repo->WriteFile(sync::kRepositoryFile, data);
  // Writing below a path also makes an object for the folder itself, with a key that ends in a
  // slash.
  EXPECT_EQ(s3.Keys("tb").count("a/b/"), 1u) << "folder marker";
  EXPECT_EQ(s3.Keys("tb").count(std::string("a/b/") + sync::kRepositoryFile), 1u);
  EXPECT_EQ(repo->ReadFile(sync::kRepositoryFile), std::optional<std::string>(data));
  repo->DeleteFile(sync::kRepositoryFile);
  EXPECT_FALSE(repo->ReadFile(sync::kRepositoryFile).has_value());

  // Taken after the deletion above, so the one additional key below can come from the write at the
  // root alone.
  auto before = s3.Keys("tb");
  NewS3Repository(Config(""))->WriteFile(sync::kRepositoryFile, "root");
  auto after = s3.Keys("tb");
  // With an empty path there is no folder to mark, so exactly one object is added.
  EXPECT_EQ(after.size(), before.size() + 1) << "only the file's object";
  EXPECT_EQ(after.count(sync::kRepositoryFile), 1u);
  // A path of "/" means the root of the bucket, like an empty one, and does not put a slash in
  // front of the key.
  EXPECT_EQ(*NewS3Repository(Config("/"))->ReadFile(sync::kRepositoryFile), "root");

  auto wrong = Config("a/b");
  wrong.secretAccessKey = "not-the-secret";
  // Whatever error text results may reach the user, so it must not contain the secret.
  std::string err = ErrorOf([&] { NewS3Repository(wrong)->WriteFile("x", "y"); });
  EXPECT_EQ(err.find("not-the-secret"), std::string::npos) << err;
}

TEST(S3PeerTest, VirtualHostedRoundTrip) {
  auto c = Config("vh", "virtual-hosted");
  c.endpoint = "http://s3.test:" + std::to_string(S3rver::Shared().port());
  // Without the Loopback dial, the name "tb.s3.test" would have to be resolved by DNS.
  auto repo = NewS3Repository(c, Loopback());
  EXPECT_FALSE(repo->ReadFile("f.json").has_value());
  repo->WriteFile("f.json", "virtual");
  EXPECT_EQ(*repo->ReadFile("f.json"), "virtual");
  // The bucket was given by the host name alone, so the key must hold just the path and the file
  // name, without "tb/".
  EXPECT_EQ(S3rver::Shared().Keys("tb").count("vh/f.json"), 1u);
  repo->DeleteFile("f.json");
  EXPECT_FALSE(repo->ReadFile("f.json").has_value());
}

// One request object plays both pages: first a page that has the asset, then one with an empty
// list and the same source.
TEST(S3PeerTest, TwoPagesSyncThroughTheBucket) {
  model::MemberAssetSyncRequest req;
  req.source.type = "s3";
  req.source.encryptKey = "s3 key";
  req.source.s3 = Config("pages");
  model::AssetConfModel a;
  a.id = "from-page-1";
  a.updated = 5;
  req.list = {a};
  // The bucket holds nothing for this path yet, so the first page has nothing to receive.
  EXPECT_TRUE(sync::Sync(req).empty());
  auto stored = NewS3Repository(Config("pages"))->ReadFile(sync::kRepositoryFile);
  ASSERT_TRUE(stored.has_value());
  // With an encryptKey in the source, the stored object begins with the seal's magic and not with
  // JSON.
  EXPECT_EQ(stored->rfind(sync::kSealMagic, 0), 0u);
  req.list.clear();
  auto got = sync::Sync(req);
  // The second page gets the asset back, which also proves that the sealed object opens again with
  // the same key.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "from-page-1");
}

// An object GET that stops after its head: the sync fails within the
// silence limit, names the request, and leaves the object as it was; the
// next sync of the same source runs.
TEST(S3PeerTest, AStalledGetFailsTheSyncInTime) {
  // The relay stands between the client and s3rver and holds back the answer to the request with
  // this beginning. The bucket is in the request line because Config uses the path style.
  testpeer::StallRelay relay(S3rver::Shared().port(), "GET /tb/stalled/");
  model::MemberAssetSyncRequest req;
  req.source.type = "s3";
  req.source.s3 = Config("stalled");
  // Just the synced source goes through the relay; its bucket, path and credentials stay as they
  // were.
  req.source.s3.endpoint = "http://127.0.0.1:" + std::to_string(relay.port());
  // The lambda reads the object straight from s3rver with a fresh Config, so the stall cannot
  // affect the check that the object is unchanged. The expected text names the method, bucket and
  // key, so a user can tell which request hung.
  test_support::ExpectStalledSyncFails(
      req, relay, [] { return NewS3Repository(Config("stalled"))->ReadFile(sync::kRepositoryFile).value_or(""); },
      std::string("GET tb/stalled/") + sync::kRepositoryFile + ": no data from the server for 1 s");
}

}  // namespace
}  // namespace tolvan::repository::repository
