/*
 * Turns the JSON of the repository routes into records and back. Decoders read through
 * LenientObject; those with an asset list pass it from ReadList to DecodeAssetList and on to
 * DecodeAsset for each element. The encoders add keys one by one to an ordered object, which fixes
 * their order in the output. Nothing is shared between calls, and a decoding error leaves by
 * exception, so no half-filled record is returned.
 */
#include "core/plugins/tolvan-plugin-repository/core/model/model.h"

#include <nlohmann/json.hpp>

#include "core/common/util/jsonrecord/lenient_json.h"

namespace tolvan::repository::model {
namespace {

using jsonrecord::LenientObject;
using OJson = nlohmann::ordered_json;

// Leaves the field empty for a missing key and for null alike, so a null is dropped when the
// record is encoded again. The value is read into a temporary first, so the field is set only
// after a successful read.
template <class T>
void ReadOptional(const LenientObject& o, std::string_view key, std::optional<T>& out) {
  const OJson* v = o.Find(key);
  if (!v || v->is_null()) return;
  T value{};
  LenientObject::ReadValue(*v, o.FieldName(key), value);
  out = std::move(value);
}

AssetList ReadList(const LenientObject& o, std::string_view key) {
  const OJson* v = o.Find(key);
  if (!v || v->is_null()) return {};
  // DecodeAssetList tests this as well, but would call the value just "list"; here the error
  // carries the field name of the enclosing object.
  if (!v->is_array()) jsonrecord::ThrowUnmarshal(*v, o.FieldName(key), "[]model.AssetConfModel");
  return DecodeAssetList(*v);
}

}  // namespace

AssetConfModel DecodeAsset(const OJson& j) {
  AssetConfModel a;
  LenientObject o(j, "AssetConfModel");
  o.Read("id", a.id);
  ReadOptional(o, "memberId", a.memberId);
  o.Read("type", a.type);
  o.Read("dirPath", a.dirPath);
  o.Read("name", a.name);
  o.Read("keyword", a.keyword);
  ReadOptional(o, "description", a.description);
  o.Read("data", a.data);
  ReadOptional(o, "delFlag", a.delFlag);
  ReadOptional(o, "sort", a.sort);
  ReadOptional(o, "accessed", a.accessed);
  o.Read("updated", a.updated);
  o.Read("created", a.created);
  return a;
}

AssetList DecodeAssetList(const OJson& j) {
  AssetList out;
  // A null list counts as empty, while another non-array value is an error.
  if (j.is_null()) return out;
  if (!j.is_array()) jsonrecord::ThrowUnmarshal(j, "list", "[]model.AssetConfModel");
  out.reserve(j.size());
  for (const auto& e : j) out.push_back(DecodeAsset(e));
  return out;
}

MemberAssetSyncRequest DecodeSyncRequest(const OJson& j) {
  MemberAssetSyncRequest r;
  LenientObject o(j, "MemberAssetSyncRequest");
  r.list = ReadList(o, "list");
  // A missing source keeps the default; a present one, even null, is left to its own decoder to
  // judge.
  if (const OJson* v = o.Find("source")) r.source = repository::DecodeRepositorySource(*v);
  o.Read("force", r.force);
  return r;
}

MemberAssetImportRequest DecodeImportRequest(const OJson& j) {
  MemberAssetImportRequest r;
  LenientObject o(j, "MemberAssetImportRequest");
  o.Read("data", r.data);
  o.Read("password", r.password);
  return r;
}

MemberAssetExportRequest DecodeExportRequest(const OJson& j) {
  MemberAssetExportRequest r;
  LenientObject o(j, "MemberAssetExportRequest");
  r.list = ReadList(o, "list");
  o.Read("version", r.version);
  o.Read("password", r.password);
  return r;
}

MemberAssetResponse DecodeAssetResponse(const OJson& j) {
  MemberAssetResponse r;
  LenientObject o(j, "MemberAssetResponse");
  r.list = ReadList(o, "list");
  o.Read("version", r.version);
  return r;
}

BackupRequest DecodeBackupRequest(const OJson& j) {
  BackupRequest r;
  LenientObject o(j, "BackupRequest");
  r.list = ReadList(o, "list");
  o.Read("env", r.env);
  return r;
}

DelBackupRequest DecodeDelBackupRequest(const OJson& j) {
  DelBackupRequest r;
  LenientObject o(j, "DelBackupRequest");
  o.Read("env", r.env);
  return r;
}

OJson EncodeAsset(const AssetConfModel& a) {
  OJson j;
  j["id"] = a.id;
  if (a.memberId) j["memberId"] = *a.memberId;
  j["type"] = a.type;
  j["dirPath"] = a.dirPath;
  j["name"] = a.name;
  j["keyword"] = a.keyword;
  if (a.description) j["description"] = *a.description;
  // data is a plain string, so an empty one and a missing one look the same and neither is
  // written. description is optional: a present "" is written.
  if (!a.data.empty()) j["data"] = a.data;
  if (a.delFlag) j["delFlag"] = *a.delFlag;
  if (a.sort) j["sort"] = *a.sort;
  if (a.accessed) j["accessed"] = *a.accessed;
  if (a.updated != 0) j["updated"] = a.updated;
  j["created"] = a.created;
  return j;
}

OJson EncodeAssetList(const AssetList& list) {
  // Starting from an array makes an empty list "[]"; a default-constructed value would be written
  // as null.
  OJson j = OJson::array();
  for (const auto& a : list) j.push_back(EncodeAsset(a));
  return j;
}

OJson EncodeAssetResponse(const MemberAssetResponse& r) {
  OJson j;
  j["list"] = EncodeAssetList(r.list);
  j["version"] = r.version;
  return j;
}

OJson EncodeSystemInfo(const SystemInfoResponse& r) {
  return OJson{{"os", r.os}, {"osVersion", r.osVersion}, {"arch", r.arch}, {"hostname", r.hostname},
               {"machineId", r.machineId}};
}

}  // namespace tolvan::repository::model
