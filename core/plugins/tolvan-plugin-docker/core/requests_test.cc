// What the requests and compose commands send, apart from any engine: the
// engine's bodies, the login reply, and the remote commands' quoting.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-plugin-docker/core/compose.h"
#include "core/plugins/tolvan-plugin-docker/core/console.h"
#include "core/plugins/tolvan-plugin-docker/core/requests.h"
#include "core/plugins/tolvan-plugin-docker/core/session.h"

namespace tolvan::docker {
namespace {

using json = nlohmann::json;

TEST(DockerRequests, CreateBodyJoinsTheThreeRecordsAndNeedsAnImage) {
  // "NAME" and "HostConfig" differ in case from the keys the decoder asks for, and "X-Unknown"
  // stands for a field it does not know; all three must arrive.
  auto req = DecodeContainerCreateReq(
      R"({"NAME":"w1","config":{"Image":"a:1","Cmd":["sleep","1"],"X-Unknown":{"k":1}},"HostConfig":{"Init":true},)"
      R"("network":{"EndpointsConfig":{"n1":{}}}})");
  EXPECT_EQ(req.Name, "w1");
  // Both sides are compared as parsed JSON, so key order does not matter.
  EXPECT_EQ(json::parse(ContainerCreateBody(req)),
            json::parse(R"({"Image":"a:1","Cmd":["sleep","1"],"X-Unknown":{"k":1},"HostConfig":{"Init":true},)"
                        R"("NetworkingConfig":{"EndpointsConfig":{"n1":{}}}})"));
  // No config, a config without an image, an empty image, a number for an image and a null config:
  // each decodes, and only building the body refuses it.
  for (const char* text : {R"({"name":"x"})", R"({"config":{"Cmd":["sh"]}})", R"({"config":{"image":""}})",
                           R"({"config":{"Image":7}})", R"({"config":null})"}) {
    try {
      ContainerCreateBody(DecodeContainerCreateReq(text));
      ADD_FAILURE() << text << " was accepted";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "image is required") << text;
    }
  }
  // A config of the wrong type already fails in the decoder, with another message than the missing
  // image.
  EXPECT_THROW(DecodeContainerCreateReq(R"({"config":"Image"})"), std::exception);
}

TEST(DockerRequests, LoginSendsNoEmailAndRepliesTheTokenOnlyWhenThereIsOne) {
  auto req = DecodeRegistryLoginReq(R"({"Username":"u","password":"p","email":"e@x","serveraddress":"r:5000"})");
  EXPECT_EQ(json::parse(RegistryAuthBody(req)), json::parse(R"({"username":"u","password":"p","serveraddress":"r:5000"})"));
  // With nothing filled in, the body is an empty object and not a set of empty strings.
  EXPECT_EQ(json::parse(RegistryAuthBody(RegistryLoginReq{})), json::object());
  // An empty token counts as none, so its key is missing from the reply.
  EXPECT_EQ(json::parse(RegistryLoginReply(R"({"IdentityToken":"","Status":"Login Succeeded"})")),
            json::parse(R"({"Auth":{"Status":"Login Succeeded"}})"));
  EXPECT_EQ(json::parse(RegistryLoginReply(R"({"IdentityToken":"tok","Status":"Login Succeeded"})")),
            json::parse(R"({"Auth":{"IdentityToken":"tok","Status":"Login Succeeded"}})"));
}

TEST(DockerRequests, ListOptionsTakeKeysInAnyCaseAndOnlyTheEngineFilterForm) {
  auto o = DecodeImageListOptions(R"({"all":true,"FILTERS":{"dangling":{"true":true}},"sharedsize":true})");
  EXPECT_TRUE(o.All);
  EXPECT_TRUE(o.SharedSize);
  EXPECT_FALSE(o.Manifests);
  EXPECT_EQ(json::parse(o.Filters), json::parse(R"({"dangling":{"true":true}})"));
  // An empty filter object and a null record both give "", the sign for no filter.
  EXPECT_EQ(DecodeImageListOptions(R"({"Filters":{}})").Filters, "");
  EXPECT_EQ(DecodeImageListOptions("null").Filters, "");
  // In turn: a list for the value set, a string for a boolean, a string for the filters, a string
  // for a flag, and text that is not JSON.
  for (const char* bad : {R"({"Filters":{"dangling":["true"]}})", R"({"Filters":{"a":{"b":"yes"}}})", R"({"Filters":"x"})",
                          R"({"All":"yes"})", "x"})
    EXPECT_THROW(DecodeImageListOptions(bad), std::exception) << bad;
  auto a = DecodeContainerActionReq(R"({"IDS":["a","b"],"Action":"stop"})");
  EXPECT_EQ(a.Ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.Action, "stop");
}

TEST(DockerCompose, RemoteCommandsQuoteEachFreeTextAsOneWord) {
  // Within single quotes $dir stays literal. A quote in the text closes the word, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  EXPECT_EQ(ShellQuote("it's a $dir"), R"('it'\''s a $dir')");
  EXPECT_EQ(ComposeReadCommand("/a b/c.yml"), "cat '/a b/c.yml'");
  EXPECT_EQ(ComposeWriteCommand("/x/it's.yml", false), R"(cat > '/x/it'\''s.yml')");
  // With sudo the file is written by tee, since the calling shell would open a redirection with
  // its own rights; tee's copy on standard output is dropped.
  EXPECT_EQ(ComposeWriteCommand("/x/y.yml", true), "sudo -S tee '/x/y.yml' >/dev/null");
  EXPECT_EQ(ComposeActionCommand("/p q", "up", false),
            "cd '/p q' && (command -v docker-compose >/dev/null 2>&1 && docker-compose up -d || docker compose up -d)");
  // The sudo prefix has to stand before both alternatives, and only "up" takes -d.
  EXPECT_EQ(ComposeActionCommand("/p", "down", true),
            "cd '/p' && (command -v docker-compose >/dev/null 2>&1 && sudo -S docker-compose down || sudo -S docker "
            "compose down)");
  // Actions must match exactly: the empty string, another case and text with shell syntax are all
  // refused, as the action stands unquoted in the command.
  for (const char* bad : {"stop", "", "up; rm -rf /", "UP"}) {
    try {
      ComposeActionCommand("/p", bad, false);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "illegal");
    }
  }
  auto argv = LocalComposeArgv("up");
  ASSERT_GE(argv.size(), 2u);
  // Only the tail is compared, so the test holds whatever words name the compose program before
  // it.
  EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()), (std::vector<std::string>{"up", "-d"}));
  EXPECT_EQ(LocalComposeArgv("pull").back(), "pull");
}

TEST(DockerConsole, ResizePayloadsGiveWidthThenHeightAndZeroForWhatIsMissing) {
  using Size = std::pair<uint32_t, uint32_t>;
  // Two big-endian 32-bit numbers: 0x78 is 120, 0x28 is 40. The explicit length is needed because
  // the literal contains zero bytes.
  EXPECT_EQ(DecodeConsoleSize(std::string("\0\0\0\x78\0\0\0\x28", 8)), (Size{120, 40}));
  EXPECT_EQ(DecodeConsoleSize(std::string("\0\0\x01\0", 4)), (Size{256, 0}));
  // Two bytes are too few for a height, so it is 0 while the complete width, 0x0100 or 256, is
  // kept.
  EXPECT_EQ(DecodeConsoleSize(std::string("\0\0\x01\0\0\0", 6)), (Size{256, 0}));
  EXPECT_EQ(DecodeConsoleSize(""), (Size{0, 0}));
  // The largest value must stay unsigned, and the five bytes after the first eight are ignored.
  // The literal is split because the e of "extra" would otherwise be read as part of the \x01
  // escape.
  EXPECT_EQ(DecodeConsoleSize(std::string("\xff\xff\xff\xff\0\0\0\x01" "extra", 13)), (Size{4294967295u, 1}));
  auto r = DecodeContainerConsoleReq(R"({"ID":"c1","Cmd":"sh","width":80,"HEIGHT":24,"zmodem":true})");
  EXPECT_EQ(r.Id, "c1");
  EXPECT_EQ(r.Cmd, "sh");
  EXPECT_EQ(r.Width, 80u);
  EXPECT_EQ(r.Height, 24u);
  EXPECT_TRUE(r.Zmodem);
  // A negative width is refused rather than wrapped to a large unsigned one.
  EXPECT_THROW(DecodeContainerConsoleReq(R"({"width":-1})"), std::exception);
  auto u = DecodeZmodemUploadFileResponse(R"({"FILENAME":"a b.bin","filesize":5242880})");
  EXPECT_EQ(u.Filename, "a b.bin");
  EXPECT_EQ(u.FileSize, 5242880);
  // A size sent as a string is refused, even when it holds a number.
  EXPECT_THROW(DecodeZmodemUploadFileResponse(R"({"fileSize":"5"})"), std::exception);
}

}  // namespace
}  // namespace tolvan::docker
