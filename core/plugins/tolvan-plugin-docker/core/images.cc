/*
 * Runs the image jobs a browser starts over a channel and serves the two HTTP routes that carry
 * image archives. Pull, push and build decode the request, call the engine and relay its progress
 * line by line before closing the channel. Import and export are split between a channel job and a
 * route: the job stores a shared object in the Docker registry and sends a URL holding its key, by
 * which the route finds the object. Import feeds the upload to the engine through a pipe; export
 * hands the engine's answer to the route and waits for the download's outcome.
 */
#include "core/plugins/tolvan-plugin-docker/core/images.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>

#include "core/common/http/multipart.h"
#include "core/common/runtime/log.h"
#include "core/common/util/httputil/httputil.h"
#include "core/common/util/jsonrecord/record_codec.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-plugin-docker/core/globaldata/globaldata.h"
#include "core/plugins/tolvan-plugin-docker/core/localpull.h"
#include "core/plugins/tolvan-plugin-docker/core/session.h"

namespace tolvan::jsonrecord {

// These pairs tell DecodeRecord which JSON key fills which field, so a new request field needs its
// entry here as well as in the struct.
TOLVAN_DESCRIBE_RECORD(docker, ImagePullReq, Json(&T::Desensitization, "desensitization"), Json(&T::Image, "image"),
                       Json(&T::OriginalName, "originalName"), Json(&T::Registry, "registry"), Json(&T::Auth, "auth"),
                       Json(&T::UseLocalNetwork, "useLocalNetwork"))
TOLVAN_DESCRIBE_RECORD(docker, ImagePushReq, Json(&T::Image, "image"), Json(&T::Registry, "registry"),
                       Json(&T::Auth, "auth"))
TOLVAN_DESCRIBE_RECORD(docker, ImageBuildReq, Json(&T::Name, "name"), Json(&T::Dockerfile, "dockerfile"))
TOLVAN_DESCRIBE_RECORD(docker, ImageExportReq, Json(&T::Id, "id"), Json(&T::Name, "name"))

}  // namespace tolvan::jsonrecord

namespace tolvan::docker {

namespace {

using json = nlohmann::json;

// The longest progress line relayed; a longer one ends the relay.
constexpr size_t kMaxLine = 64 * 1024;
// An export that fails before its archive holds its channel, and so its
// entry, until the browser's download has asked, at most this long: the
// download then answers "unable to read" instead of finding no entry, however
// fast the engine refused.
constexpr auto kFailedExportHold = std::chrono::seconds(10);
// The most of a load report kept.
constexpr size_t kMaxReport = 16u << 20;

// Sends the engine's answer line by line until it ends, fails, or the
// channel ends; the answer is closed then.
void RelayProgress(const rpc::ChannelPtr& ch, engine::Response& resp, const char* method,
                   const std::function<std::string(std::string)>& mask) {
  // Keeps the bytes after the last line end, since a read may stop in the middle of a line. Reads
  // of "ab\ncd" and "ef\n" send the lines "ab" and "cdef".
  std::string buf;
  std::vector<char> chunk(32 * 1024);
  auto send = [&](std::string line) {
    // A line that ends in CR LF is cut at the LF, so the CR is still its last character here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return SendText(ch, method, mask ? mask(std::move(line)) : line);
  };
  try {
    const Context ctx = ch->GetContext();
    bool open = true;
    while (open && !ctx.Done()) {
      size_t n = resp.Read(chunk.data(), chunk.size());
      if (n == 0) {
        // The answer may end without a line end, and what is left is then the last line.
        if (!buf.empty() && buf.size() <= kMaxLine) send(buf);
        break;
      }
      buf.append(chunk.data(), n);
      size_t start = 0;
      for (size_t nl; open && (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (nl - start > kMaxLine) throw Error("progress line longer than 64 KiB");
        open = send(buf.substr(start, nl - start));
      }
      buf.erase(0, start);
      // The rest has no line end yet; without this check an answer that never ends its line would
      // grow the buffer without bound. A line of exactly 64 KiB still passes.
      if (buf.size() > kMaxLine) throw Error("progress line longer than 64 KiB");
    }
  } catch (const std::exception& e) {
    // Errors stop here and do not reach the caller, so the steps after a relay run whether the
    // stream ended or broke off.
    log::Info("docker: {} relay: {}", method, e.what());
  }
  resp.Close();
}

// Cuts at the first colon: "library/bb:1" gives "library/bb". Text without a colon comes back
// whole, because find then returns npos.
std::string NamePart(const std::string& ref) { return ref.substr(0, ref.find(':')); }

void ReplaceFirst(std::string& text, const std::string& what, const std::string& with) {
  // An empty string is found at position 0, so without this return the replacement would be put in
  // front of the text.
  if (what.empty()) return;
  size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
}

}  // namespace

namespace {

// Fills a fresh record, with the template argument choosing the description to apply. Text that is
// not JSON, or a value of the wrong type, throws, and the channel jobs turn that into a close with
// code 1.
template <class R>
R DecodeRecord(std::string_view text) {
  R r;
  jsonrecord::FromJson(jsonrecord::OJson::parse(text), r, jsonrecord::Record<R>::name);
  return r;
}

}  // namespace

ImagePullReq DecodeImagePullReq(std::string_view text) { return DecodeRecord<ImagePullReq>(text); }
ImagePushReq DecodeImagePushReq(std::string_view text) { return DecodeRecord<ImagePushReq>(text); }
ImageBuildReq DecodeImageBuildReq(std::string_view text) { return DecodeRecord<ImageBuildReq>(text); }
ImageExportReq DecodeImageExportReq(std::string_view text) { return DecodeRecord<ImageExportReq>(text); }

// Only the first call counts. The export job relies on this: its guard passes null on every exit,
// which changes nothing once the archive or an earlier null has been set.
void ImageExportInfo::SetReader(std::shared_ptr<engine::Response> reader) {
  {
    std::lock_guard l(mu_);
    if (released_) return;
    released_ = true;
    reader_ = std::move(reader);
  }
  cv_.notify_all();
}

// Waits in steps of 100 ms because neither the end of ctx nor a departed browser signals cv_. gone
// runs with mu_ held, so it must not call back into this object.
std::shared_ptr<engine::Response> ImageExportInfo::WaitReader(const Context& ctx, const std::function<bool()>& gone) {
  std::unique_lock l(mu_);
  // Noting the request wakes WaitAsked, where a failed export waits for its download to turn up.
  if (!asked_) {
    asked_ = true;
    cv_.notify_all();
  }
  while (!released_ && !ctx.Done() && !(gone && gone())) cv_.wait_for(l, std::chrono::milliseconds(100));
  // One download takes the archive; another asking later gets none.
  return std::exchange(reader_, nullptr);
}

// The first outcome stands and later ones are dropped. An empty text is an outcome too, so it is
// the optional, not the text, that tells whether the download has finished.
void ImageExportInfo::Report(std::string error) {
  {
    std::lock_guard l(mu_);
    if (outcome_) return;
    outcome_ = std::move(error);
  }
  cv_.notify_all();
}

// asked_ is never reset, so a download that came before this call makes it return at once. The
// deadline is fixed up front, since the wait on cv_ may wake and repeat many times.
bool ImageExportInfo::WaitAsked(const Context& ctx, Duration limit) {
  auto until = Clock::now() + limit;
  std::unique_lock l(mu_);
  while (!asked_ && !ctx.Done() && Clock::now() < until) cv_.wait_for(l, std::chrono::milliseconds(100));
  return asked_;
}

// Has no time limit of its own: it ends when an outcome is reported or ctx ends. An outcome that
// is already there is returned even if ctx has ended as well.
std::optional<std::string> ImageExportInfo::WaitOutcome(const Context& ctx) {
  std::unique_lock l(mu_);
  while (!outcome_ && !ctx.Done()) cv_.wait_for(l, std::chrono::milliseconds(100));
  return outcome_;
}

std::string MaskPullText(const ImagePullReq& req, std::string text) {
  ReplaceFirst(text, NamePart(req.Image), NamePart(req.OriginalName));
  ReplaceFirst(text, req.Registry, "**Tolvan**");
  return text;
}

std::string PullReference(const ImagePullReq& req) {
  if (req.Registry.empty()) return req.Image;
  std::string host = req.Registry;
  for (const char* scheme : {"https://", "http://"})
    if (host.rfind(scheme, 0) == 0) host = host.substr(std::string_view(scheme).size());
  if (!host.empty() && host.back() == '/') host.pop_back();
  return host + "/" + req.Image;
}

// The match runs up to a quote or a real line end. In {"stream":"Loaded image ID:
// sha256:abc123\n"} it takes the id together with the backslash and the n after it, which the
// erase then removes. A report that names a tag and no id gives "".
std::string LoadedImageId(const std::string& report) {
  static const std::regex id("sha256:[^\\n\"]*");
  std::smatch m;
  if (!std::regex_search(report, m, id)) return "";
  std::string s = m.str();
  // The report is JSON: the line end after the id stands escaped in the match.
  if (size_t at = s.find("\\n"); at != std::string::npos) s.erase(at, 2);
  return s;
}

void imagePullHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req) {
  ImagePullReq in;
  try {
    in = DecodeImagePullReq(req.Bytes());
  } catch (const std::exception& e) {
    return CloseChannel(ch, 1, e.what());
  }
  // Error texts go through the same mask as progress lines, since they too can name the registry
  // or the image. Without Desensitization the text passes unchanged.
  auto mask = [&in](std::string s) { return in.Desensitization ? MaskPullText(in, std::move(s)) : s; };
  ImagePullTunnelManagerPtr tunnel;
  std::string ref;
  if (in.UseLocalNetwork) {
    try {
      tunnel = setupLocalNetworkPull(conn, in);
    } catch (const std::exception& e) {
      return CloseChannel(ch, 1, std::string("failed to setup local network pull: ") + e.what());
    }
    try {
      ref = buildLocalNetworkPullImage(tunnel->GetProxyURL(), in.Image, in.Registry);
    } catch (const std::exception& e) {
      // The guard that closes the tunnel is declared further down, so this early exit has to close
      // it itself.
      tunnel->Close();
      return CloseChannel(ch, 1, e.what());
    }
  } else {
    ref = PullReference(in);
  }
  // The forwarding lives only while this pull runs, whatever its end.
  struct CloseTunnel {
    ImagePullTunnelManagerPtr t;
    ~CloseTunnel() {
      if (t) t->Close();
    }
  } closeTunnel{tunnel};
  auto client = getApiClient(conn);
  engine::Response resp;
  try {
    resp = client->ImageCreate(ch->GetContext(), ref, in.Auth);
  } catch (const std::exception& e) {
    return CloseChannel(ch, 1, mask(e.what()));
  }
  RelayProgress(ch, resp, "imagePullLog", mask);
  // The image was pulled under a temporary name such as "localhost:41000/library/nginx:1", whose
  // port goes away with the tunnel. It gets its original name first, and the temporary reference
  // is removed only if that worked, because removing an image's last reference deletes the image.
  if (in.UseLocalNetwork) {
    bool tagged = false;
    try {
      client->ImageTag(ch->GetContext(), ref, in.OriginalName);
      tagged = true;
    } catch (const std::exception& e) {
      log::Info("docker: tag the image pulled over the local network: {}", mask(e.what()));
    }
    if (tagged) {
      try {
        client->ImageDelete(ch->GetContext(), ref, false, false);
      } catch (const std::exception& e) {
        log::Info("docker: remove the temporary reference: {}", mask(e.what()));
      }
    }
  } else if (!in.Registry.empty()) {
    // The pull left the image under its registry reference; this adds the original name beside it.
    // A failure is only logged, and the channel still closes with 0.
    try {
      client->ImageTag(ch->GetContext(), ref, in.OriginalName);
    } catch (const std::exception& e) {
      log::Info("docker: tag the pulled image: {}", mask(e.what()));
    }
  }
  CloseChannel(ch, 0, "");
}

void imagePushHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req) {
  ImagePushReq in;
  try {
    in = DecodeImagePushReq(req.Bytes());
  } catch (const std::exception& e) {
    return CloseChannel(ch, 1, e.what());
  }
  engine::Response resp;
  try {
    // An exception from this call closes the channel with 1. Once there is an answer, its text is
    // relayed as it comes and the channel closes with 0.
    resp = getApiClient(conn)->ImagePush(ch->GetContext(), in.Image, in.Auth);
  } catch (const std::exception& e) {
    return CloseChannel(ch, 1, e.what());
  }
  RelayProgress(ch, resp, "imagePushLog", nullptr);
  CloseChannel(ch, 0, "");
}

void imageBuildHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req) {
  ImageBuildReq in;
  try {
    in = DecodeImageBuildReq(req.Bytes());
  } catch (const std::exception& e) {
    return CloseChannel(ch, 1, e.what());
  }
  engine::Response resp;
  try {
    // The engine takes a build context as a tar archive: one entry holds the text.
    resp = getApiClient(conn)->ImageBuild(ch->GetContext(), engine::TarOneFile("Dockerfile", in.Dockerfile), in.Name,
                                          true, "Dockerfile");
  } catch (const std::exception& e) {
    return CloseChannel(ch, 1, e.what());
  }
  RelayProgress(ch, resp, "imageBuildLog", nullptr);
  CloseChannel(ch, 0, "");
}

// The pipe joins two requests: the route writes the browser's upload into it while ImageLoad reads
// it here. The URL must go out before the load starts, because the load waits for bytes that come
// only once the browser knows where to send them.
void imageImportHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req) {
  const std::string tag(req.Bytes());
  auto pipe = std::make_shared<byteutil::BlockBuffer>(std::string(), -1);
  // The entry is bound to the connection and not to the channel, so the key can still be found
  // after this channel has ended.
  std::string key = globaldata::Store(ImageImportInfo{pipe}, conn->Ctx());
  // A channel that ends ends the load's wait for the upload.
  CancelScope endWithChannel(ch->GetContext(), [pipe] { pipe->CloseWithError(std::make_exception_ptr(Error("the import was closed"))); });
  try {
    if (!SendText(ch, "imageImportUrl", PluginUrl(conn, "image-import?token=" + key))) return CloseChannel(ch, 1, "channel is closed");
  } catch (const std::exception& e) {
    return CloseChannel(ch, 1, e.what());
  }
  auto client = getApiClient(conn);
  std::string report;
  try {
    engine::Response resp = client->ImageLoad(conn->Ctx(), [pipe](void* p, size_t n) { return pipe->Read(p, n); });
    report = resp.ReadAll(kMaxReport);
  } catch (const std::exception& e) {
    // Nothing reads the pipe after a failed load, so its reading side is closed before the channel
    // answers.
    pipe->CloseReader();
    return CloseChannel(ch, 1, e.what());
  }
  std::string tagError;
  // A report without an id leaves the requested tag unapplied. If tagging fails, the report is
  // still sent and the error goes out with the close.
  if (std::string id = LoadedImageId(report); !id.empty()) {
    try {
      client->ImageTag(ch->GetContext(), id, tag);
    } catch (const std::exception& e) {
      tagError = e.what();
    }
  }
  // This must come after the id was taken, since LoadedImageId needs the quote to find where the
  // id ends. {"stream":"ok"} is shown as stream:ok.
  std::erase_if(report, [](char c) { return c == '{' || c == '}' || c == '"'; });
  SendText(ch, "imageImportLog", report);
  ch->GetContext().WaitFor(std::chrono::milliseconds(250));
  CloseChannel(ch, tagError.empty() ? 0 : 1, tagError);
}

// Offers the URL first and fetches the archive afterwards, so the download may arrive before there
// is a stream and then waits in WaitReader.
void imageExportHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req) {
  ImageExportReq in;
  try {
    in = DecodeImageExportReq(req.Bytes());
  } catch (const std::exception& e) {
    return CloseChannel(ch, 1, e.what());
  }
  const Context ctx = ch->GetContext();
  auto info = std::make_shared<ImageExportInfo>(in.Name + ".tar");
  // The route never waits for an archive that will not come.
  struct Release {
    std::shared_ptr<ImageExportInfo> info;
    ~Release() { info->SetReader(nullptr); }
  } release{info};
  std::string key = globaldata::Store(info, ctx);
  try {
    if (!SendText(ch, "imageExportUrl", PluginUrl(conn, "image-export?token=" + key))) return CloseChannel(ch, 1, "channel is closed");
  } catch (const std::exception& e) {
    return CloseChannel(ch, 1, e.what());
  }
  auto client = getApiClient(conn);
  std::vector<std::string> names;
  std::shared_ptr<engine::Response> archive;
  try {
    json inspect = json::parse(client->ImageInspect(ctx, in.Id));
    if (auto it = inspect.find("RepoTags"); it != inspect.end() && it->is_array())
      for (auto& t : *it)
        if (t.is_string()) names.push_back(t);
    // An image without tags is saved by its id instead, as ImageSave needs something to name it
    // by.
    if (names.empty()) names.push_back(in.Id);
    archive = std::make_shared<engine::Response>(client->ImageSave(ctx, names));
  } catch (const std::exception& e) {
    // Null is set before the wait, so a download that is already waiting, or comes during the
    // hold, is answered at once.
    info->SetReader(nullptr);
    info->WaitAsked(ctx, kFailedExportHold);
    return CloseChannel(ch, 1, e.what());
  }
  info->SetReader(archive);
  // The route is still reading the archive at this point; closing it before the outcome is in
  // would cut the download short.
  auto outcome = info->WaitOutcome(ctx);
  archive->Close();
  if (!outcome) return CloseChannel(ch, 1, "channel is closed");
  CloseChannel(ch, outcome->empty() ? 0 : 1, *outcome);
}

// Copies the first part of the form into the pipe and ignores further parts. LoadAs asks for the
// exact stored type, so an export's key gives "no data" here.
void ImageImportHandle(http::ResponseWriter& w, http::Request& r) {
  auto info = globaldata::LoadAs<ImageImportInfo>(r.Query().Get("token"));
  if (!info) return httputil::OutError(w, "no data");
  auto writer = info->Writer;
  // The channel's load ends however the upload ends.
  struct Closer {
    std::shared_ptr<byteutil::BlockBuffer> w;
    ~Closer() { w->Close(); }
  } closer{writer};
  std::unique_ptr<http::MultipartReader> form;
  http::MultipartPart* part = nullptr;
  try {
    form = r.Multipart();
    part = form->NextPart();
    if (!part) throw Error("http: no multipart part");
  } catch (const std::exception& e) {
    return httputil::OutError(w, e.what());
  }
  std::vector<char> buf(256 * 1024);
  try {
    for (size_t n; (n = part->Read(buf.data(), buf.size())) > 0;) writer->Write(buf.data(), n);
  } catch (const std::exception& e) {
    // The load sees the cut archive and answers for itself.
    writer->CloseWithError(std::current_exception());
    log::Info("docker: image upload: {}", e.what());
  }
  w.WriteHeader(200);
}

// info shares ownership of the hand-over object, so x stays valid even if the channel ends and its
// registry entry goes while the download runs.
void ImageExportHandle(http::ResponseWriter& w, http::Request& r) {
  auto info = globaldata::LoadAs<std::shared_ptr<ImageExportInfo>>(r.Query().Get("token"));
  if (!info) return httputil::OutError(w, "no data");
  auto& x = **info;
  auto reader = x.WaitReader(r.ctx, [&w] { return w.ClientGone(); });
  if (!reader) return httputil::OutError(w, "unable to read");
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment;filename=" + http::PathEscape(x.Name));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Cache-Control", "no-store");
  std::string failure;
  std::vector<char> buf(256 * 1024);
  try {
    for (size_t n; (n = reader->Read(buf.data(), buf.size())) > 0;) w.Write(buf.data(), n);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Reported on success and failure alike, because the export job waits for it; an empty text
  // means the loop reached the archive's end.
  x.Report(failure);
  reader->Close();
  if (!failure.empty()) {
    try {
      // Part of the archive may already have been written, so this answer can fail in its turn;
      // that is logged and goes no further.
      httputil::OutError(w, failure);
    } catch (const std::exception& e) {
      log::Info("docker: image download: {}", e.what());
    }
  }
}

}  // namespace tolvan::docker
