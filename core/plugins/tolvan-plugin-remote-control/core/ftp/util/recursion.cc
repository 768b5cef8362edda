#include "core/plugins/tolvan-plugin-remote-control/core/ftp/util/recursion.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "core/common/runtime/log.h"
#include "core/common/util/myioutil/copy.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/local_file_client.h"

namespace tolvan::remotecontrol::ftputil {

using common_file_browser::JoinPath;

namespace {

LocalStat ToLocalStat(std::string name, const struct stat& st) {
  LocalStat s;
  s.name = std::move(name);
  s.size = int64_t(st.st_size);
  s.mode = st.st_mode;
  s.modTime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                    std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  s.isDir = S_ISDIR(st.st_mode);
  return s;
}

std::vector<LocalStat> ListLocal(const std::string& dir) {
  auto entries = common_file_browser::ListLocalDir(dir);
  std::vector<LocalStat> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(ToLocalStat(std::move(e.name), e.st));
  return out;
}

// True when `inner` is `outer` or lies below it.
bool Within(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  if (outer == "/") return true;
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

// What the link check of one walk remembers: the links to folders met in
// listings, and the real paths of the folders on the way.
struct LinkGuard {
  FileClient& client;
  std::set<std::string> linkDirs;
  std::map<std::string, std::string> realPaths;

  std::string Real(const std::string& path) {
    auto it = realPaths.find(path);
    if (it != realPaths.end()) return it->second;
    std::string r = client.RealPath(path);
    realPaths.emplace(path, r);
    return r;
  }

  // Throws when the folder at path was reached through a link that leads
  // back to where the walk has been.
  void Check(const std::string& root, const std::string& path) {
    if (linkDirs.count(path) == 0) return;
    const std::string target = Real(path);
    const std::string top = JoinPath({root});
    // The folders the walk came through: the lexical prefixes of the path
    // down to its root (each child path is its parent joined with a name;
    // children of "." have no prefix of their own, their parent is the root).
    std::vector<std::string> ups;
    for (std::string up = path;;) {
      auto slash = up.rfind('/');
      if (slash == std::string::npos || up.size() <= top.size()) {
        if (ups.empty() || ups.back() != top) ups.push_back(top);
        break;
      }
      up = slash == 0 ? "/" : up.substr(0, slash);
      ups.push_back(up);
      if (up.size() <= top.size()) break;
    }
    for (size_t i = 0; i < ups.size(); i++) {
      const std::string real = Real(ups[i]);
      // The parent or a folder above it, or any folder on the way.
      if ((i == 0 && Within(real, target)) || real == target) throw Error("symbolic link loop: " + path);
    }
  }
};

}  // namespace

void RecursionLocal(const Context& ctx, const std::vector<std::string>& roots, bool isDeep, bool errorContinue,
                    LocalIterator::Callback callback, LocalIterator::ErrCallback errCallback) {
  LocalIterator it;
  it.roots = roots;
  it.isDeep = isDeep;
  it.errorContinue = errorContinue;
  it.ctx = ctx;
  it.childrenFunc = ListLocal;
  it.findFunc = [](const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw ErrnoError("stat", path, errno);
    std::string base = path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    auto slash = base.rfind('/');
    if (slash != std::string::npos && base != "/") base = base.substr(slash + 1);
    return ToLocalStat(base, st);
  };
  it.isDirFunc = [](const LocalStat& s) { return s.isDir; };
  it.pathFunc = [](const std::string& parent, const LocalStat& s) { return JoinPath({parent, s.name}); };
  it.callback = std::move(callback);
  it.errCallback = std::move(errCallback);
  it.Start();
}

void RecursionCommon(const Context& ctx, FileClient& client, const std::vector<std::string>& roots, bool isDeep,
                     bool errorContinue, CommonIterator::Callback callback, CommonIterator::ErrCallback errCallback) {
  auto guard = std::make_shared<LinkGuard>(LinkGuard{client, {}, {}});
  CommonIterator it;
  it.roots = roots;
  it.isDeep = isDeep;
  it.errorContinue = errorContinue;
  it.ctx = ctx;
  it.childrenFunc = [&it, &client, guard](const std::string& path) {
    guard->Check(it.CurrentRoot, path);
    std::vector<std::string> refused;
    auto children = client.ReadDirWithRefused(path, refused);
    for (const auto& c : children)
      if (c.IsLink && c.IsDir) guard->linkDirs.insert(client.Join({path, c.Name}));
    // Names that would lead out of the folder are never walked; the caller
    // hears of each, and the walk goes on with the folder's real entries.
    if (it.errCallback)
      for (auto& name : refused) {
        FileInfo bad;
        bad.Name = name;
        it.errCallback(it, path, bad,
                       std::make_exception_ptr(Error("refused name in the listing of " + path + ": " + name)));
      }
    return children;
  };
  it.findFunc = [&client](const std::string& path) { return client.Stat(path); };
  it.isDirFunc = [](const FileInfo& f) { return f.IsDir; };
  it.pathFunc = [&client](const std::string& parent, const FileInfo& f) { return client.Join({parent, f.Name}); };
  it.callback = std::move(callback);
  it.errCallback = std::move(errCallback);
  it.Start();
}

void CopyFileCommon(const Context& ctx, FileClient& client, const std::string& src, const std::string& target) {
  auto in = client.OpenFile(src, common_file_browser::kOpenRead);
  std::unique_ptr<common_file_browser::File> out;
  try {
    out = client.OpenFile(target, common_file_browser::kOpenWriteNew);
  } catch (const std::exception&) {
    try {
      in->Close();
    } catch (const std::exception& e) {
      (void)e;  // the open error is the one to report
    }
    throw;
  }
  std::exception_ptr result;
  try {
    myioutil::CopyContext(ctx, *out, *in);
  } catch (...) {
    result = std::current_exception();
  }
  // The target's close is where a client may report that the bytes did not
  // all land (a host's cat that failed): a copy that ran through fails then.
  // The source's close has nothing to say about the copy.
  try {
    out->Close();
  } catch (...) {
    if (!result) result = std::current_exception();
  }
  try {
    in->Close();
  } catch (const std::exception& e) {
    log::Warn("copy {}: closing the source: {}", src, e.what());
  }
  if (result) std::rethrow_exception(result);
}

}  // namespace tolvan::remotecontrol::ftputil
