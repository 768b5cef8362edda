// The image channels (pull, push, build, import, export) and the two routes
// through which the browser uploads and downloads image archives.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/common/http/http.h"
#include "core/common/util/byteutil/byteutil.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-plugin-docker/core/engine/client.h"

namespace tolvan::docker {

struct ImagePullReq {
  bool Desensitization = false;
  std::string Image, OriginalName, Registry, Auth;
  bool UseLocalNetwork = false;
};
struct ImagePushReq {
  std::string Image, Registry, Auth;
};
struct ImageBuildReq {
  std::string Name, Dockerfile;
};
struct ImageExportReq {
  std::string Id, Name;
};
// Keys in any case; throw the decoder's error.
ImagePullReq DecodeImagePullReq(std::string_view text);
ImagePushReq DecodeImagePushReq(std::string_view text);
ImageBuildReq DecodeImageBuildReq(std::string_view text);
ImageExportReq DecodeImageExportReq(std::string_view text);

// The upload's pipe: the route writes the archive and closes it, the
// channel's load reads it.
struct ImageImportInfo {
  std::shared_ptr<byteutil::BlockBuffer> Writer;
};

// The export's hand-over between the channel and the download route.
class ImageExportInfo {
 public:
  explicit ImageExportInfo(std::string name) : Name(std::move(name)) {}
  const std::string Name;
  // Sets the archive stream (null: there will be none) and releases the route.
  void SetReader(std::shared_ptr<engine::Response> reader);
  // Waits until the reader is set, the context ends or `gone` says the
  // browser left; the reader, or null.
  std::shared_ptr<engine::Response> WaitReader(const Context& ctx, const std::function<bool()>& gone);
  // The download's outcome: "" for success, else the error text.
  void Report(std::string error);
  // Waits for the outcome; nullopt when ctx ended first.
  std::optional<std::string> WaitOutcome(const Context& ctx);
  // Waits until a download has asked for the archive, ctx ended or the limit
  // passed; true when one asked.
  bool WaitAsked(const Context& ctx, Duration limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool asked_ = false;
  std::shared_ptr<engine::Response> reader_;
  std::optional<std::string> outcome_;
};

// Masks a pull's text: the first occurrence of the image's name part by the
// name part of originalName, then the first occurrence of registry by
// "**Tolvan**"; an empty part or registry is left alone.
std::string MaskPullText(const ImagePullReq& req, std::string text);
// What a pull asks the engine for: registry stripped of one "https://", one
// "http://" and one trailing "/", then "/" and the image; the image alone
// without a registry.
std::string PullReference(const ImagePullReq& req);
// The image id in a load report, or "".
std::string LoadedImageId(const std::string& report);

// The channel jobs.
void imagePullHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req);
void imagePushHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req);
void imageBuildHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req);
void imageImportHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req);
void imageExportHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req);

// "/image-import" and "/image-export".
void ImageImportHandle(http::ResponseWriter& w, http::Request& r);
void ImageExportHandle(http::ResponseWriter& w, http::Request& r);

}  // namespace tolvan::docker
