/*
 * Answers the Docker tab's plain requests by turning each one into calls on the engine client.
 * registerRequestHandlers puts every handler on the connection behind Serve, which fetches the
 * client and context and turns a thrown exception into the failing answer. A handler decodes the
 * request's JSON, calls the engine and ends with Success, so decoding and engine errors need no
 * handling of their own. Engine records travel as JSON text and are parsed only where a field must
 * be read, checked or wrapped. The one state kept between requests is the container list in the
 * session.
 */
#include "core/plugins/tolvan-plugin-docker/core/requests.h"

#include <nlohmann/json.hpp>

#include <any>
#include <functional>
#include <utility>

#include "core/common/runtime/log.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-plugin-docker/core/engine/client.h"
#include "core/plugins/tolvan-plugin-docker/core/session.h"

namespace tolvan::docker {

namespace {

using json = nlohmann::json;
using Object = jsonrecord::BasicObject<json>;

// An engine record of the request kept as JSON text; absent or null is "".
std::string RawRecord(const Object& o, std::string_view key, std::string_view type) {
  // Absent and null are folded into "" here, so callers test for an empty string only.
  const json* v = o.Find(key);
  if (!v || v->is_null()) return "";
  // Any other type fails while decoding, before the engine is asked: "config":"Image" throws here
  // and never reaches ContainerCreateBody.
  if (!v->is_object()) jsonrecord::ThrowUnmarshal(*v, o.FieldName(key), type);
  // The whole object is written out again, so fields this code does not know survive to the
  // engine. It is equal JSON, not the same bytes: json sorts keys and drops spacing.
  return v->dump();
}

// The engine's filters: filter name to a set of values, each true.
std::string ReadFilters(const Object& o) {
  // The whole shape is checked before the text is kept, so a list form such as
  // {"dangling":["true"]} fails here instead of at the engine.
  const json* v = o.Find("Filters");
  if (!v || v->is_null()) return "";
  std::string field = o.FieldName("Filters");
  if (!v->is_object()) jsonrecord::ThrowUnmarshal(*v, field, "map[string]map[string]bool");
  for (auto& [name, values] : v->items()) {
    // A null set of values is accepted and stays in the dumped text as null.
    if (values.is_null()) continue;
    if (!values.is_object()) jsonrecord::ThrowUnmarshal(values, field, "map[string]bool");
    // Only the type is checked; the boolean goes on as it was given.
    for (auto& [value, on] : values.items())
      if (!on.is_boolean()) jsonrecord::ThrowUnmarshal(on, field, "bool");
  }
  // An empty object counts as no filter, the same "" as absent or null.
  return v->empty() ? "" : v->dump();
}

// Throws on malformed or empty text; inside a handler that exception ends in Serve, which answers
// it with Fail.
json Parse(std::string_view text) { return json::parse(text); }

// The engine's JSON list, or [] for its null.
std::string ListOrEmpty(const json& v) { return v.is_array() ? v.dump() : std::string("[]"); }

// Counts a list inside an engine answer: under key when one is given, else the text itself must be
// the list. {"Volumes":[{},{}]} with "Volumes" gives 2, while [{}] with a null key gives 1.
size_t ListLength(const std::string& text, const char* key) {
  // Parsing without exceptions yields a discarded value for bad text, which is neither object nor
  // array and so counts 0.
  json j = json::parse(text, nullptr, false);
  // The conditional yields a new json, so the member is copied out before j, its owner, is
  // overwritten.
  if (key) j = j.is_object() && j.contains(key) ? j[key] : json();
  // The array test matters because size() of an object would count its keys and that of a number
  // would be 1.
  return j.is_array() ? j.size() : 0;
}

using Handler = std::function<void(const rpc::ConnPtr&, const packet::Packet&, const engine::ClientPtr&, const Context&)>;

// The frame every request shares: the engine client, the session's context,
// and one answer: what the handler throws is answered with its text.
void Serve(const rpc::ConnPtr& conn, const packet::Packet& req, const Handler& h) {
  // The client is fetched inside the try, so a tab whose engine cannot be reached is answered too.
  // A handler should call Success last: an exception after it would add a second answer.
  try {
    h(conn, req, getApiClient(conn), conn->Ctx());
  } catch (const std::exception& e) {
    Fail(conn, req, e);
  }
}

// The body of answers that say no more than that the request succeeded.
const std::string kEmpty;

// Asks the engine three times, and an exception from any call fails the whole summary. The
// request's body is not read.
void dockerSummaryHandle(const rpc::ConnPtr& conn, const packet::Packet& req, const engine::ClientPtr& client,
                         const Context& ctx) {
  // Unlike the two lists, whose bad text merely counts 0, an info answer that does not parse fails
  // the request.
  json info = Parse(client->Info(ctx));
  std::string volumes = client->VolumeList(ctx, "");
  std::string networks = client->NetworkList(ctx, "");
  DockerSummary s;
  Object o(info, "Info");
  o.Read("Name", s.Name);
  o.Read("ServerVersion", s.Version);
  o.Read("Images", s.Images);
  o.Read("Containers", s.Containers);
  // The volume answer wraps its list in an object, the network answer is the list itself; hence
  // the key here and the null below.
  s.Volumes = int64_t(ListLength(volumes, "Volumes"));
  s.Networks = int64_t(ListLength(networks, nullptr));
  // ordered_json keeps the members in the order written here, where plain json would sort them.
  Success(conn, req,
          nlohmann::ordered_json{{"name", s.Name}, {"version", s.Version}, {"images", s.Images}, {"containers", s.Containers},
               {"volumes", s.Volumes}, {"networks", s.Networks}}
              .dump());
}

// Only a forced request asks the engine; its answer is stored in the session and unforced requests
// are served from there. They may therefore show an older state until the next forced one.
void containerListHandle(const rpc::ConnPtr& conn, const packet::Packet& req, const engine::ClientPtr& client,
                         const Context& ctx) {
  ContainerListReq r;
  // The parsed temporary lives until the end of this statement, which covers the Read chained onto
  // it.
  Object(Parse(req.Bytes()), "ContainerListReq").Read("force", r.Force);
  if (r.Force) {
    std::string list = client->ContainerList(ctx, true);
    conn->Session().Store(kContainerListKey, list);
    return Success(conn, req, list);
  }
  auto v = conn->Session().Load(kContainerListKey);
  // Before the first forced request nothing is stored and the answer is an empty list. Whatever is
  // stored under this key must be a std::string, or any_cast throws.
  Success(conn, req, v ? std::any_cast<std::string>(*v) : std::string("[]"));
}

// The records of an "id", and of an "id" and a "name".
template <class R>
R ReadId(const packet::Packet& req, const char* record) {
  R r;
  Object(Parse(req.Bytes()), record).Read("id", r.Id);
  return r;
}
// Fits any record with string members Id and Name; the text is parsed once for both.
template <class R>
R ReadIdName(const packet::Packet& req, const char* record) {
  R r;
  json j = Parse(req.Bytes());
  Object o(j, record);
  o.Read("id", r.Id);
  o.Read("name", r.Name);
  return r;
}
ContainerReq ReadContainerReq(const packet::Packet& req) { return ReadId<ContainerReq>(req, "ContainerReq"); }
ImageReq ReadImageReq(const packet::Packet& req) { return ReadId<ImageReq>(req, "ImageReq"); }

void getContainerHandle(const rpc::ConnPtr& conn, const packet::Packet& req, const engine::ClientPtr& client,
                        const Context& ctx) {
  // The inspection goes back as the engine's text, unparsed.
  Success(conn, req, client->ContainerInspect(ctx, ReadContainerReq(req).Id));
}

void containerTopHandle(const rpc::ConnPtr& conn, const packet::Packet& req, const engine::ClientPtr& client,
                        const Context& ctx) {
  Success(conn, req, client->ContainerTop(ctx, ReadContainerReq(req).Id));
}

void containerSaveHandle(const rpc::ConnPtr& conn, const packet::Packet& req, const engine::ClientPtr& client,
                         const Context& ctx) {
  auto r = ReadIdName<ContainerSaveReq>(req, "ContainerSaveReq");
  // By the time this answer is parsed the commit has been carried out, so a failure from here on
  // does not undo the image.
  json answer = Parse(client->ImageCommit(ctx, r.Id, r.Name));
  std::string id;
  Object(answer, "IDResponse").Read("Id", id);
  // The engine's key is "Id", the page's is "ID": {"Id":"sha256:ab"} is answered as
  // {"ID":"sha256:ab"}.
  Success(conn, req, json{{"ID", id}}.dump());
}

void containerCreateHandle(const rpc::ConnPtr& conn, const packet::Packet& req, const engine::ClientPtr& client,
                           const Context& ctx) {
  ContainerCreateReq r = DecodeContainerCreateReq(req.Bytes());
  // The body is built before the engine is called, so a request without an image fails with
  // nothing created.
  std::string body = ContainerCreateBody(r);
  std::string id = client->ContainerCreate(ctx, r.Name, body);
  // A start that fails leaves the container created, as the engine keeps it.
  client->ContainerOp(ctx, id, "start");
  // The answer is the bare id, not JSON. It is sent only after the start, so when that throws the
  // page gets the error and not the id.
  Success(conn, req, id);
}

void containerActionHandle(const rpc::ConnPtr& conn, const packet::Packet& req, const engine::ClientPtr& client,
                           const Context& ctx) {
  ContainerActionReq r = DecodeContainerActionReq(req.Bytes());
  static const char* const kOps[] = {"start", "stop", "restart", "pause", "unpause"};
  // "delete" is kept out of kOps because it has a client call of its own; the others are passed to
  // ContainerOp by name.
  bool known = r.Action == "delete";
  for (const char* op : kOps) known = known || r.Action == op;
  // Checked before the loop, so an unknown action touches no container. The comparison is exact,
  // "Stop" is refused, and an empty list of ids with a known action succeeds without asking the
  // engine.
  if (!known) return Fail(conn, req, "invalid action");
  // In order; the first failure ends the loop, what went before stays done.
  for (const std::string& id : r.Ids) {
    if (r.Action == "delete") client->ContainerDelete(ctx, id, false, false, false);
    else client->ContainerOp(ctx, id, r.Action);
  }
  Success(conn, req, kEmpty);
}

void containerRenameHandle(const rpc::ConnPtr& conn, const packet::Packet& req, const engine::ClientPtr& client,
                           const Context& ctx) {
  auto r = ReadIdName<ContainerRenameReq>(req, "ContainerRenameReq");
  client->ContainerRename(ctx, r.Id, r.Name);
  Success(conn, req, kEmpty);
}

void imageListHandle(const rpc::ConnPtr& conn, const packet::Packet& req, const engine::ClientPtr& client,
                     const Context& ctx) {
  ImageListOptions r = DecodeImageListOptions(req.Bytes());
  // Two types share this name: r is the page's decoded record, o the engine client's own options.
  // A new option has to be added to both and copied here.
  engine::Client::ImageListOptions o;
  o.all = r.All;
  o.filters = r.Filters;
  o.sharedSize = r.SharedSize;
  o.manifests = r.Manifests;
  Success(conn, req, ListOrEmpty(Parse(client->ImageList(ctx, o))));
}

void getImageHandle(const rpc::ConnPtr& conn, const packet::Packet& req, const engine::ClientPtr& client,
                    const Context& ctx) {
  Success(conn, req, client->ImageInspect(ctx, ReadImageReq(req).Id));
}

void imageHistoryHandle(const rpc::ConnPtr& conn, const packet::Packet& req, const engine::ClientPtr& client,
                        const Context& ctx) {
  json items = Parse(client->ImageHistory(ctx, ReadImageReq(req).Id));
  // A null history becomes an empty list, so "Items" is an array in every answer.
  Success(conn, req, json{{"Items", items.is_array() ? items : json::array()}}.dump());
}

void imageNewTagHandle(const rpc::ConnPtr& conn, const packet::Packet& req, const engine::ClientPtr& client,
                       const Context& ctx) {
  auto r = ReadIdName<ImageNewTagReq>(req, "ImageNewTagReq");
  client->ImageTag(ctx, r.Id, r.Name);
  Success(conn, req, kEmpty);
}

void imageRemoveHandle(const rpc::ConnPtr& conn, const packet::Packet& req, const engine::ClientPtr& client,
                       const Context& ctx) {
  ImageDeleteReq r;
  json j = Parse(req.Bytes());
  Object o(j, "ImageDeleteReq");
  o.Read("ids", r.Ids);
  o.Read("force", r.Force);
  o.Read("pruneChildren", r.PruneChildren);
  // Images go one by one, and an exception ends the loop: with ids a, b, c and a failure at b, a
  // stays deleted, c is not tried and the answer is b's error.
  for (const std::string& id : r.Ids) client->ImageDelete(ctx, id, r.Force, r.PruneChildren);
  Success(conn, req, kEmpty);
}

void imageRemoveUnusedHandle(const rpc::ConnPtr& conn, const packet::Packet& req, const engine::ClientPtr& client,
                             const Context& ctx) {
  // Every image no container uses, not only the untagged ones.
  json report = Parse(client->ImagePrune(ctx, R"({"dangling":{"false":true}})"));
  // The engine's report is passed on whole, one level down under "Report".
  Success(conn, req, json{{"Report", report}}.dump());
}

ListOptions ReadListOptions(const packet::Packet& req, const char* record) {
  ListOptions r;
  json j = Parse(req.Bytes());
  // Only the filters are read; other keys in the request are ignored.
  r.Filters = ReadFilters(Object(j, record));
  return r;
}

void volumeListHandle(const rpc::ConnPtr& conn, const packet::Packet& req, const engine::ClientPtr& client,
                      const Context& ctx) {
  ListOptions r = ReadListOptions(req, "ListOptions");
  // The list sits under "Volumes", and a missing or null one is answered as [].
  json answer = Parse(client->VolumeList(ctx, r.Filters));
  // The engine's warnings are not the page's.
  Success(conn, req, ListOrEmpty(answer.is_object() && answer.contains("Volumes") ? answer["Volumes"] : json()));
}

void networkListHandle(const rpc::ConnPtr& conn, const packet::Packet& req, const engine::ClientPtr& client,
                       const Context& ctx) {
  ListOptions r = ReadListOptions(req, "ListOptions");
  Success(conn, req, ListOrEmpty(Parse(client->NetworkList(ctx, r.Filters))));
}

void registryLoginHandle(const rpc::ConnPtr& conn, const packet::Packet& req, const engine::ClientPtr& client,
                         const Context& ctx) {
  // The page's record becomes the engine's login body, and the engine's answer is cut down to the
  // token and status the page gets.
  RegistryLoginReq r = DecodeRegistryLoginReq(req.Bytes());
  Success(conn, req, RegistryLoginReply(client->SystemAuth(ctx, RegistryAuthBody(r))));
}

}  // namespace

// The decoders and body builders from here on are outside the unnamed namespace because the header
// declares them and the tests call them without an engine. Whether the action is a known one is
// left to containerActionHandle.
ContainerActionReq DecodeContainerActionReq(std::string_view text) {
  ContainerActionReq r;
  json j = Parse(text);
  Object o(j, "ContainerActionReq");
  o.Read("ids", r.Ids);
  o.Read("action", r.Action);
  return r;
}

ContainerCreateReq DecodeContainerCreateReq(std::string_view text) {
  ContainerCreateReq r;
  json j = Parse(text);
  Object o(j, "ContainerCreateReq");
  o.Read("name", r.Name);
  // The three records are only checked to be objects; whether there is an image is decided later,
  // in ContainerCreateBody.
  r.Config = RawRecord(o, "config", "container.Config");
  r.HostConfig = RawRecord(o, "hostConfig", "container.HostConfig");
  r.Network = RawRecord(o, "network", "network.NetworkingConfig");
  return r;
}

ImageListOptions DecodeImageListOptions(std::string_view text) {
  ImageListOptions r;
  json j = Parse(text);
  Object o(j, "ImageListOptions");
  o.Read("All", r.All);
  // Filters need ReadFilters because their nested shape is checked and then kept as text, not read
  // into a plain field.
  r.Filters = ReadFilters(o);
  o.Read("SharedSize", r.SharedSize);
  o.Read("Manifests", r.Manifests);
  return r;
}

RegistryLoginReq DecodeRegistryLoginReq(std::string_view text) {
  RegistryLoginReq r;
  json j = Parse(text);
  Object o(j, "RegistryLoginReq");
  o.Read("username", r.Username);
  o.Read("password", r.Password);
  o.Read("email", r.Email);
  o.Read("Serveraddress", r.Serveraddress);
  return r;
}

std::string ContainerCreateBody(const ContainerCreateReq& req) {
  // Without a configuration the body starts as {}, so the image check below refuses it, whatever
  // the other two records hold.
  json body = req.Config.empty() ? json::object() : json::parse(req.Config);
  const json* image = jsonrecord::FindKey(body, "Image");
  // The type is tested before get, which would throw an error of its own for "Image":7; this way
  // every unusable image gives the same message.
  if (!image || !image->is_string() || image->get<std::string>().empty()) throw Error("image is required");
  // Added after the configuration, so a given record replaces a "HostConfig" the configuration
  // carried itself; without one, that member stays.
  if (!req.HostConfig.empty()) body["HostConfig"] = json::parse(req.HostConfig);
  if (!req.Network.empty()) body["NetworkingConfig"] = json::parse(req.Network);
  return body.dump();
}

std::string RegistryAuthBody(const RegistryLoginReq& req) {
  // Starts as an object, not null, so a request with every field empty still gives {}.
  json body = json::object();
  if (!req.Username.empty()) body["username"] = req.Username;
  if (!req.Password.empty()) body["password"] = req.Password;
  if (!req.Serveraddress.empty()) body["serveraddress"] = req.Serveraddress;
  return body.dump();
}

std::string RegistryLoginReply(const std::string& engineAnswer) {
  // An answer that is not JSON does not throw: it is no object, so the reply becomes
  // {"Auth":{"Status":""}}.
  json a = json::parse(engineAnswer, nullptr, false);
  nlohmann::ordered_json auth = nlohmann::ordered_json::object();
  if (a.is_object()) {
    // An empty token is left out, so the page can take the key's presence to mean there is one.
    if (auto t = a.find("IdentityToken"); t != a.end() && t->is_string() && !t->get<std::string>().empty())
      auth["IdentityToken"] = *t;
    if (auto s = a.find("Status"); s != a.end() && s->is_string()) auth["Status"] = *s;
  }
  // Status is there in every reply, "" when the engine gave none or gave something other than a
  // string.
  if (!auth.contains("Status")) auth["Status"] = "";
  return nlohmann::ordered_json{{"Auth", auth}}.dump();
}

void registerRequestHandlers(const rpc::ConnPtr& conn) {
  // The request names and their handlers. A new request needs a function of this signature and a
  // row here; Serve supplies the client, the context and the error answer.
  static const std::pair<const char*, void (*)(const rpc::ConnPtr&, const packet::Packet&, const engine::ClientPtr&,
                                               const Context&)>
      kTable[] = {{"registryLogin", registryLoginHandle},
                  {"dockerSummary", dockerSummaryHandle},
                  {"containerList", containerListHandle},
                  {"containerSave", containerSaveHandle},
                  {"containerCreate", containerCreateHandle},
                  {"containerAction", containerActionHandle},
                  {"containerRename", containerRenameHandle},
                  {"getContainer", getContainerHandle},
                  {"containerTop", containerTopHandle},
                  {"imageList", imageListHandle},
                  {"getImage", getImageHandle},
                  {"imageHistory", imageHistoryHandle},
                  {"imageNewTag", imageNewTagHandle},
                  {"imageRemove", imageRemoveHandle},
                  {"imageRemoveUnused", imageRemoveUnusedHandle},
                  {"volumeList", volumeListHandle},
                  {"networkList", networkListHandle}};
  for (const auto& [method, h] : kTable) {
    // A plain copy of the function pointer, because lambdas can capture a structured binding only
    // since C++20.
    auto fn = h;
    conn->HandleFuncAsync(method, [fn](const rpc::ConnPtr& c, const packet::Packet& req) { Serve(c, req, fn); });
  }
}

}  // namespace tolvan::docker
