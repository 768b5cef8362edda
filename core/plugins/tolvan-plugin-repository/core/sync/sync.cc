#include "core/plugins/tolvan-plugin-repository/core/sync/sync.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/common/runtime/syncmap.h"
#include "core/plugins/tolvan-plugin-repository/core/sync/seal.h"

namespace tolvan::repository::sync {

namespace {

using OJson = nlohmann::ordered_json;
using model::AssetConfModel;

// One lock per source identity, kept until the process ends.
SyncMap<std::string, std::shared_ptr<std::mutex>>& repositorySyncLocks() {
  static auto* m = new SyncMap<std::string, std::shared_ptr<std::mutex>>();
  return *m;
}

std::shared_ptr<std::mutex> LockOf(const repository::RepositorySource& source) {
  std::string identity = repository::EncodeRepositorySource(source).dump();
  return repositorySyncLocks().LoadOrStore(identity, std::make_shared<std::mutex>()).first;
}

struct RepoCloser {
  repository::Repository* r;
  ~RepoCloser() {
    try {
      r->Close();
    } catch (const std::exception&) {
      // Only the git backend holds anything; its folder is temporary.
    }
  }
};

// Opens the stored bytes with the source's key, else with the first of
// readKeys that gives JSON (the older form has no MAC, so a wrong key shows
// only in what comes out); the error is that of the source's own key.
// current: the file is in the sealed form under the source's own key, as a
// write would leave it.
std::string OpenStored(const std::string& data, Sealer& sealer, const std::vector<std::string>& readKeys,
                       bool& current) {
  std::optional<std::string> own;
  std::string ownError;
  current = false;
  try {
    own = sealer.Open(data);
    current = data.rfind(kSealMagic, 0) == 0;
    if (readKeys.empty() || OJson::accept(*own)) return *own;
    current = false;
  } catch (const std::exception& e) {
    ownError = e.what();
  }
  for (const auto& k : readKeys) {
    if (k.empty()) continue;
    try {
      std::string t = Sealer(k).Open(data);
      if (OJson::accept(t)) return t;
    } catch (const std::exception&) {
      // Not this key either; the next one may open it.
    }
  }
  if (own) return *own;  // fails as the decoder says
  throw Error("decryption authentication failed:" + ownError);
}

}  // namespace

model::AssetList Sync(const model::MemberAssetSyncRequest& req, const std::vector<std::string>& readKeys) {
  return Sync(req, readKeys, SyncOptions());
}

model::AssetList Sync(const model::MemberAssetSyncRequest& req, const std::vector<std::string>& readKeys,
                      const SyncOptions& options) {
  // The clock is asked first: a slow NTP server must not hold the lock.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(options.nowFunc().time_since_epoch()).count();
  auto mu = LockOf(req.source);
  std::lock_guard lock(*mu);

  auto repo = options.newRepository(req.source);
  RepoCloser closer{repo.get()};

  std::optional<std::string> stored = repo->ReadFile(kRepositoryFile);
  const std::string& key = req.source.encryptKey;
  Sealer sealer(key);
  std::string text = "[]";
  bool current = stored && key.empty();
  if (stored && !key.empty()) text = OpenStored(*stored, sealer, readKeys, current);
  else if (stored) text = *stored;

  model::AssetList storedList = model::DecodeAssetList(OJson::parse(text));
  const model::AssetList& pageList = req.list;

  std::unordered_map<std::string, const AssetConfModel*> storedIdx, pageIdx;
  for (const auto& a : storedList) storedIdx[a.id] = &a;
  for (const auto& a : pageList) pageIdx[a.id] = &a;

  // The merged table keeps first-insertion order.
  std::vector<AssetConfModel> merged;
  std::unordered_map<std::string, size_t> mergedAt;
  auto put = [&](AssetConfModel a) {
    auto [it, fresh] = mergedAt.try_emplace(a.id, merged.size());
    if (fresh) merged.push_back(std::move(a));
    else merged[it->second] = std::move(a);
  };

  model::AssetList result;
  for (const auto& s : storedList) {
    auto p = pageIdx.find(s.id);
    if (p == pageIdx.end() || p->second->updated < s.updated) result.push_back(s);
    AssetConfModel a = s;
    if (a.updated > now) a.updated = now;
    put(std::move(a));
  }
  for (const auto& p : pageList) {
    auto s = storedIdx.find(p.id);
    if (s != storedIdx.end() && s->second->updated >= p.updated) continue;
    AssetConfModel a = p;
    if (a.updated > now) a.updated = now;
    put(std::move(a));
  }

  std::string out = model::EncodeAssetList(merged).dump();
  // Nothing changed: the file stays as it is. Sealing again would give other
  // bytes (a fresh nonce), and a git repository a commit for nothing.
  if (current && out == model::EncodeAssetList(storedList).dump()) return result;
  if (!key.empty()) out = sealer.Seal(out);
  repo->WriteFile(kRepositoryFile, out);
  return result;
}

}  // namespace tolvan::repository::sync
