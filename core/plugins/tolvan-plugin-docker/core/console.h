// The "containerConsole" channel: a program in a running container on a
// terminal, its keystrokes and window sizes from the page, its output back.
// Asked for, a ZMODEM engine sits on the output: `rz` in the container gets
// a file the browser posts to "/zmodem-file-upload", `sz` offers one that
// the browser fetches from "/zmodem-file-download".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/http/http.h"
#include "core/common/util/byteutil/byteutil.h"
#include "core/common/util/zmodem/zmodem.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::docker {

struct ContainerConsoleReq {
  std::string Id, Cmd, User;
  uint32_t Width = 0, Height = 0;
  bool Privileged = false, Zmodem = false;
};
// Keys in any case; throws the decoder's error.
ContainerConsoleReq DecodeContainerConsoleReq(std::string_view text);

// A resize payload: width then height, 32-bit big-endian each; a value the
// payload is too short for is 0.
std::pair<uint32_t, uint32_t> DecodeConsoleSize(std::string_view payload);

// The page's answer naming the file it will upload.
struct ContainerZmodemUploadFileResponse {
  std::string Filename;
  int64_t FileSize = 0;
};
// Keys in any case; throws the decoder's error.
ContainerZmodemUploadFileResponse DecodeZmodemUploadFileResponse(std::string_view text);
// Sealed into the upload URL's token: "reqId" is the registry key of the
// upload.
struct ContainerZmodemUploadFileInfo {
  std::string DataId;
  std::string Filename;
  int64_t FileSize = 0;
};
// Where the page fetches a file that the container sends.
struct ContainerConsoleDownloadReq {
  std::string Filename;
  int64_t FileSize = 0;
  std::string Url;
};
// In the registry for the download route while the console's channel lives.
struct ContainerConsoleDownloadInfo {
  zmodem::ZModemFilePtr File;
  std::shared_ptr<byteutil::BlockBuffer> Reader;
  // The first fetch takes the stream; a second would split it.
  std::shared_ptr<std::atomic<bool>> Taken = std::make_shared<std::atomic<bool>>(false);
};

// The upload's first multipart part into the console's file; code 2
// "zmodem closed" once the console is gone.
void ZModemUploadHandle(http::ResponseWriter& w, http::Request& r);
// The content of a file that a console's `sz` sends; code 3 "no data" for
// an unknown token.
void ZModemDownloadHandle(http::ResponseWriter& w, http::Request& r);

void containerConsoleHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req);

}  // namespace tolvan::docker
