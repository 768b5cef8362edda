// The bulk channels: "chmod", "delete", "move" and "copy" on one side of the
// file manager, inside the channel. On the remote side the quick mode runs
// one shell command per requested path (a mode or a name from the page is
// only ever a quoted operand); otherwise the file client walks the trees.
#include <cstdio>
#include <deque>

#include "core/common/runtime/fs.h"
#include "core/common/runtime/log.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/sshclient/sshclient.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/keys.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/shellquote.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/ftp_internal.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/util/recursion.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ftp {

using jsonrecord::Field;
using ftputil::FileClient;
using ftputil::FileInfo;

namespace {

// Never throws a std::exception, so handlers may call it without checking whether the page has
// already closed the channel.
void CloseChannel(const rpc::ChannelPtr& ch, int code, const std::string& reason) {
  try {
    ch->Close(code, reason);
  } catch (const std::exception& e) {
    log::Debug("ftp: channel close: {}", e.what());
  }
}

// A plain-text notice; false once the channel is gone (the job then stops).
bool TextNotice(const rpc::ChannelPtr& ch, const std::string& text) {
  // The check alone is not enough: the channel can close between it and the send, so a failing
  // send gives false as well.
  if (ch->IsClosed()) return false;
  try {
    ch->Send(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The copy channel's form of TextNotice: the method tells the page the kind of notice, such as
// "mkdir", "newFile" or "error".
bool PacketNotice(const rpc::ChannelPtr& ch, const char* method, const std::string& text) {
  if (ch->IsClosed()) return false;
  try {
    ch->Send(packet::CreatePacket(method, 0, text));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Octal digits only, the whole text, within 32 bits.
uint32_t ParseMode(const std::string& mode) {
  // Both error texts take the form of Go's strconv errors; channelChmodHandler passes them on as
  // the channel's close reason.
  auto syntax = [&] { return Error("strconv.ParseUint: parsing \"" + mode + "\": invalid syntax"); };
  if (mode.empty()) throw syntax();
  uint64_t v = 0;
  for (char c : mode) {
    if (c < '0' || c > '7') throw syntax();
    // "755" runs through 7, 7*8+5 = 61 and 61*8+5 = 493, which is octal 0755.
    v = v * 8 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v enters a step at 32 bits or less and the 64-bit product
    // cannot wrap, however long the text. "37777777777" is the largest value accepted.
    if (v > 0xffffffffull) throw Error("strconv.ParseUint: parsing \"" + mode + "\": value out of range");
  }
  return static_cast<uint32_t>(v);
}

// Runs one command on the remote side: the shell client's own runner, or a
// new session of the SSH client (SFTP). Throws CommandFailure.
struct CommandFailure {
  std::string detail;  // the output of a command that ran and failed, else the error
  // Set when no SSH session could be opened. The path is then not to blame: Quick leaves it out of
  // the text, and the quick copy stops instead of trying the next source.
  bool sessionFailed = false;
};

// Holds exactly one of two clients. The constructor is private, so For is the way to get one, and
// Run can take the SSH client as present whenever the file client is null.
class Runner {
 public:
  // None: the quick mode falls back to the walk.
  static std::optional<Runner> For(const rpc::ConnPtr& conn, const FileClientPtr& remote) {
    // The file client's own runner is preferred; the session's SSH client serves a client that
    // cannot run commands.
    if (remote->CanExecuteCommand()) return Runner(remote, nullptr);
    auto ssh = common::SessionGet<ssh::ClientPtr>(conn, common::kSshClient);
    if (ssh && *ssh) return Runner(nullptr, *ssh);
    return std::nullopt;
  }

  // Turns each std::exception from the calls below into a CommandFailure. That type does not
  // derive from std::exception, so callers must catch it by name; a handler for std::exception
  // would let it through.
  void Run(const std::string& cmd, const Context& ctx) const {
    if (client_) {
      try {
        client_->ExecuteCommand(cmd);
      } catch (const common_file_browser::CommandError& e) {
        // A command that failed silently has no output, so the exception's own text stands in and
        // the reason is not blank.
        throw CommandFailure{e.Output().empty() ? e.what() : e.Output()};
      } catch (const std::exception& e) {
        throw CommandFailure{e.what()};
      }
      return;
    }
    std::unique_ptr<sshclient::Session> s;
    try {
      s = ssh_->NewSession(ctx);
    } catch (const std::exception& e) {
      throw CommandFailure{e.what(), true};
    }
    std::exception_ptr err;
    // The failure comes back through err and is not thrown, so the session is closed on success
    // and failure alike before the outcome is looked at.
    std::string out = s->CombinedOutput(cmd, &err, ctx);
    s->Close();
    if (!err) return;
    try {
      std::rethrow_exception(err);
    } catch (const sshclient::ExitError&) {
      // The command ran and ended with a failure, so its output is the explanation; for other
      // errors the exception's text is used.
      throw CommandFailure{out};
    } catch (const std::exception& e) {
      throw CommandFailure{e.what()};
    }
  }

 private:
  Runner(FileClientPtr c, ssh::ClientPtr s) : client_(std::move(c)), ssh_(std::move(s)) {}
  FileClientPtr client_;
  ssh::ClientPtr ssh_;
};

// The charset in which paths are quoted for the host's shell; UTF-8 when the session has none set.
std::string Charset(const rpc::ConnPtr& conn) {
  return common::SessionGet<std::string>(conn, kCharsetKey).value_or("UTF-8");
}

std::string Q(const std::string& path, const std::string& charset) { return common::shellQuoteIn(path, charset); }

// 493 gives "0755" and 0 gives "0000". A 32-bit value needs at most 11 octal digits, so the buffer
// is large enough. Printing the parsed number keeps the page's own text out of the command.
std::string OctalMode(uint32_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", mode);
  return buf;
}

// Depth first, a folder after its contents; links are handled as themselves
// and never entered. fn throws to stop the walk.
void DepthFirst(const Context& ctx, FileClient& client, const std::string& path, const FileInfo& info,
                const std::function<void(const std::string&, const FileInfo&)>& fn) {
  // Tested on entering each node, so a cancelled channel stops the walk between entries and not
  // just between requested paths.
  ctx.ThrowIfDone();
  if (info.IsDir && !info.IsLink) {
    std::vector<FileInfo> children;
    try {
      // The whole listing is taken before the first child is handled, so an fn that deletes
      // entries does not disturb it.
      children = client.ReadDir(path);
    } catch (const std::exception& e) {
      throw Error(path + " " + e.what());
    }
    // Children are judged by their listing entry, without another Lstat. For /a holding b (with c
    // inside) and then d, fn sees /a/b/c, /a/b, /a/d and last /a.
    for (const auto& c : children) DepthFirst(ctx, client, client.Join({path, c.Name}), c, fn);
  }
  fn(path, info);
}

// Runs the job; the first failure closes the channel with code 1 and its
// text, the end with code 0; a channel the page closed just stops.
void WalkPaths(const rpc::ChannelPtr& ch, const std::function<void()>& job) {
  try {
    // A closed channel is caught ahead of the general case, so a page that has left is not treated
    // as a failed job.
    job();
  } catch (const rpc::ChannelClosedError&) {
    return;
  } catch (const std::exception& e) {
    CloseChannel(ch, 1, e.what());
    return;
  }
  // A job that returned early because a notice could not be sent arrives here too; closing again
  // is harmless, since CloseChannel swallows the failure.
  CloseChannel(ch, 0, "");
}

// The channel's request and its side, decoded; on failure the error reply
// (when due) and the close with code 1 are sent and nullopt comes back.
struct Bulk {
  rpc::ConnPtr conn;
  rpc::ChannelPtr ch;
  nlohmann::json req;
  FileClientPtr client;
  bool remote = false;
};

// On nullopt the request is already answered and the channel closed, so the handlers simply
// return.
std::optional<Bulk> Open(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req) {
  Bulk b{conn, ch, {}, nullptr, false};
  try {
    b.req = jsonrecord::DecodeObject(req.Bytes());
    b.remote = Field<bool>(b.req, "isRemote");
    b.client = ChosenClient(conn, b.remote);
  } catch (const std::exception& e) {
    fail(conn, req, e.what());
    CloseChannel(ch, 1, e.what());
    return std::nullopt;
  }
  return b;
}

// One command per path; false when it closed the channel.
bool Quick(const Bulk& b, const Runner& runner, const std::vector<std::string>& paths,
           const std::function<std::string(const std::string&)>& command) {
  // Paths run one after another and the first failure ends the loop: earlier paths stay changed,
  // later ones are untouched. Each is announced before its command. On true the channel is still
  // open, and closing it with code 0 is the caller's part.
  for (const auto& p : paths) {
    if (!TextNotice(b.ch, p)) return false;
    try {
      runner.Run(command(p), b.ch->GetContext());
    } catch (const CommandFailure& f) {
      CloseChannel(b.ch, 1, f.sessionFailed ? f.detail : p + " " + f.detail);
      return false;
    }
  }
  return true;
}

}  // namespace

// A body that does not decode gets an error reply and the close; a bad field, mode or side is told
// by the close reason alone. Quick mode concerns the remote side; a local request takes the walk
// even when it is set.
void channelChmodHandler(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req) {
  nlohmann::json j;
  try {
    j = jsonrecord::DecodeObject(req.Bytes());
  } catch (const std::exception& e) {
    fail(conn, req, e.what());
    CloseChannel(ch, 1, e.what());
    return;
  }
  uint32_t mode = 0;
  FileClientPtr client;
  std::vector<std::string> paths;
  bool remote = false, quick = false, recursive = false;
  try {
    paths = Field<std::vector<std::string>>(j, "paths");
    remote = Field<bool>(j, "isRemote");
    quick = Field<bool>(j, "isQuick");
    recursive = Field<bool>(j, "isRecursive");
    // Parsed before a client is chosen or a path touched, so a bad mode changes nothing.
    mode = ParseMode(Field<std::string>(j, "mode"));
    client = ChosenClient(conn, remote);
  } catch (const std::exception& e) {
    CloseChannel(ch, 1, e.what());
    return;
  }
  Bulk b{conn, ch, j, client, remote};
  if (remote && quick) {
    if (auto runner = Runner::For(conn, client)) {
      std::string cs = Charset(conn);
      // "--" ends the options, so a path that starts with a dash is still an operand. Mode "755"
      // with recursion gives "chmod -R 0755 -- " and then the quoted path.
      std::string head = std::string("chmod ") + (recursive ? "-R " : "") + OctalMode(mode) + " -- ";
      if (Quick(b, *runner, paths, [&](const std::string& p) { return head + Q(p, cs); })) CloseChannel(ch, 0, "");
      // Reached after a failure as well: once a runner exists, the walk is not tried as a second
      // way.
      return;
    }
  }
  WalkPaths(ch, [&] {
    for (const auto& p : paths) {
      FileInfo info;
      try {
        // Lstat describes a link itself, which the IsLink checks below depend on.
        info = client->Lstat(p);
      } catch (const std::exception& e) {
        throw Error(p + " " + e.what());
      }
      if (!recursive) {
        if (!TextNotice(ch, p)) return;
        // A link is left as it is: changing it would change what it points to.
        if (info.IsLink) continue;
        try {
          client->Chmod(p, mode);
        } catch (const std::exception& e) {
          throw Error(p + " " + e.what());
        }
        continue;
      }
      // Contents come before their folder, which matters here: with mode 600 a folder loses its
      // search permission, and its entries could no longer be reached if it were changed first.
      DepthFirst(ch->GetContext(), *client, p, info, [&](const std::string& path, const FileInfo& entry) {
        // Shows the last path element, or the whole path when there is none. Returning from the
        // callback would skip one entry only, so a lost channel is thrown to unwind the whole
        // recursion.
        if (!TextNotice(ch, fileutil::GetPathName(path).empty() ? path : fileutil::GetPathName(path)))
          throw rpc::ChannelClosedError();
        if (entry.IsLink) return;
        try {
          client->Chmod(path, mode);
        } catch (const std::exception& e) {
          throw Error(path + " " + e.what());
        }
      });
    }
  });
}

// Three ways: a remote quick request runs rm per path, a local quick one removes each tree in this
// process, and the rest walks entry by entry. A remote quick request without a runner also walks.
void channelDeleteHandler(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req) {
  auto b = Open(conn, ch, req);
  if (!b) return;
  std::vector<std::string> paths;
  bool quick = false;
  try {
    paths = Field<std::vector<std::string>>(b->req, "paths");
    quick = Field<bool>(b->req, "isQuick");
  } catch (const std::exception& e) {
    fail(conn, req, e.what());
    CloseChannel(ch, 1, e.what());
    return;
  }
  if (b->remote && quick) {
    if (auto runner = Runner::For(conn, b->client)) {
      std::string cs = Charset(conn);
      // With -f, rm does not complain about a missing path, so one that has already gone counts as
      // deleted.
      if (Quick(*b, *runner, paths, [&](const std::string& p) { return "rm -rf -- " + Q(p, cs); }))
        CloseChannel(ch, 0, "");
      return;
    }
  }
  WalkPaths(ch, [&] {
    for (const auto& p : paths) {
      // One notice per requested path here, against one per entry in the walk below.
      if (!b->remote && quick) {
        if (!TextNotice(ch, p)) return;
        try {
          // Removes a link itself, never what it points to.
          localfs::RemoveAll(p);
        } catch (const std::exception& e) {
          throw Error(p + " " + e.what());
        }
        continue;
      }
      FileInfo info;
      try {
        info = b->client->Lstat(p);
      } catch (const std::exception& e) {
        throw Error(p + " " + e.what());
      }
      DepthFirst(ch->GetContext(), *b->client, p, info, [&](const std::string& path, const FileInfo& entry) {
        if (!TextNotice(ch, path)) throw rpc::ChannelClosedError();
        try {
          // The walk has emptied a folder by the time it gets here. A link to a folder is removed
          // as a single entry, so its target keeps its contents.
          if (entry.IsDir && !entry.IsLink) b->client->RemoveDir(path);
          else b->client->Remove(path);
        } catch (const std::exception& e) {
          throw Error(path + " " + e.what());
        }
      });
    }
  });
}

// Renames one source after another; the first failure closes the channel with code 1, and earlier
// renames are not undone.
void channelMoveHandler(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req) {
  auto b = Open(conn, ch, req);
  if (!b) return;
  std::vector<std::string> srcPaths;
  std::string targetDir;
  try {
    srcPaths = Field<std::vector<std::string>>(b->req, "srcPaths");
    targetDir = Field<std::string>(b->req, "targetDir");
  } catch (const std::exception& e) {
    fail(conn, req, e.what());
    CloseChannel(ch, 1, e.what());
    return;
  }
  for (const auto& src : srcPaths) {
    if (ch->IsClosed()) return;
    // Only the last element of the source is kept: "/a/b.txt" moved into "/c" becomes "/c/b.txt".
    std::string target = b->client->Join({targetDir, fileutil::GetPathName(src)});
    try {
      b->client->Rename(src, target);
    } catch (const std::exception& e) {
      CloseChannel(ch, 1, e.what());
      return;
    }
    // Sent after the rename and naming the new place, whereas chmod and delete announce an entry
    // before touching it.
    if (!TextNotice(ch, target)) return;
  }
  CloseChannel(ch, 0, "");
}

namespace {

// Breadth first over the chosen client, going on after failures; links met
// inside are copied as what they point to but never entered.
void CopyWalk(const Bulk& b, const std::vector<std::string>& srcPaths, const std::vector<std::string>& newPaths,
              const std::string& targetDir) {
  const Context ctx = b.ch->GetContext();
  CoverConfirm confirm;
  // The result is ignored on purpose of the loop's shape: a closed channel is noticed at the next
  // "mkdir" or "newFile" notice.
  auto error = [&](const std::string& text) { PacketNotice(b.ch, "error", text); };
  for (size_t i = 0; i < srcPaths.size() && !ctx.Done(); i++) {
    const std::string& root = srcPaths[i];
    // The new path gives just its last element, the folder comes from targetDir: "/x/b" with "/t"
    // gives "/t/b". Indexing by i relies on the length check in channelCopyHandler.
    std::string top = b.client->Join({targetDir, fileutil::GetPathName(newPaths[i])});
    struct Item {
      // path is where the entry is read; rel is its place below top, empty for the requested
      // source itself.
      std::string path, rel;
      FileInfo info;
    };
    std::deque<Item> queue;
    try {
      queue.push_back({root, "", b.client->Lstat(root)});
      if (queue.back().info.IsLink) queue.back().info = b.client->Stat(root);
    } catch (const std::exception& e) {
      error(root + " " + e.what());
      continue;
    }
    while (!queue.empty() && !ctx.Done()) {
      // Copied out by value, because pop_front destroys the queued item.
      auto [path, rel, info] = queue.front();
      queue.pop_front();
      std::string target = b.client->Join({top, rel});
      try {
        if (info.IsDir) {
          if (!PacketNotice(b.ch, "mkdir", path)) return;
          // An existing folder is merged into. Since the walk is breadth first, a folder is made
          // before its contents are reached.
          if (!b.client->PathExists(target)) b.client->Mkdir(target);
          // A link to a folder inside the tree yields the folder without its contents, which also
          // keeps a link back to a parent from looping. The requested source is exempt, so a link
          // named by the page is entered.
          if (info.IsLink && path != root) continue;
          for (const auto& c : b.client->ReadDir(path)) {
            // The name becomes part of the target path, where ".." or a slash could lead out of
            // the copied tree. The entry is reported and its siblings go on.
            if (c.Name.empty() || c.Name == "." || c.Name == ".." || c.Name.find('/') != std::string::npos) {
              error("refused name in the listing of " + path + ": " + c.Name);
              continue;
            }
            // Below the source, entry "x" gets rel "x", and "y" inside it gets "x/y", so the
            // target mirrors the source's layout.
            queue.push_back({b.client->Join({path, c.Name}), rel.empty() ? c.Name : rel + "/" + c.Name, c});
          }
          continue;
        }
        if (!PacketNotice(b.ch, "newFile", path)) return;
        // The page is asked only when the target exists; a refusal skips this one file.
        if (b.client->PathExists(target) && !confirm.Cover(b.ch, target, info.Name)) continue;
        ftputil::CopyFileCommon(ctx, *b.client, path, target);
      } catch (const std::exception& e) {
        // After a cancel the failure is most likely just its consequence, so it is not reported
        // and the channel is left alone.
        if (ctx.Done()) return;
        error(e.what());
      }
    }
  }
  // Code 0 means the walk reached its end, not that each entry was copied; failures went out as
  // "error" notices on the way.
  if (!ctx.Done()) CloseChannel(b.ch, 0, "");
}

}  // namespace

void channelCopyHandler(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req) {
  auto b = Open(conn, ch, req);
  if (!b) return;
  std::vector<std::string> srcPaths, newPaths;
  std::string targetDir;
  bool quick = false;
  try {
    srcPaths = Field<std::vector<std::string>>(b->req, "srcPaths");
    newPaths = Field<std::vector<std::string>>(b->req, "newPaths");
    targetDir = Field<std::string>(b->req, "targetDir");
    quick = Field<bool>(b->req, "isQuick");
  } catch (const std::exception& e) {
    fail(conn, req, e.what());
    CloseChannel(ch, 1, e.what());
    return;
  }
  // Both ways of copying index newPaths by the source's position, so a shorter list is refused
  // before anything is written. Surplus new paths are ignored.
  if (newPaths.size() < srcPaths.size()) {
    CloseChannel(ch, 1, "copy: " + std::to_string(newPaths.size()) + " new paths for " +
                            std::to_string(srcPaths.size()) + " sources");
    return;
  }
  if (b->remote && quick) {
    if (auto runner = Runner::For(conn, b->client)) {
      std::string cs = Charset(conn);
      for (size_t i = 0; i < srcPaths.size(); i++) {
        if (!PacketNotice(ch, "mkdir", srcPaths[i])) return;
        try {
          // Here the new path is the complete target and targetDir plays no part, unlike in
          // CopyWalk.
          runner->Run("cp -R -- " + Q(srcPaths[i], cs) + " " + Q(newPaths[i], cs), ch->GetContext());
        } catch (const CommandFailure& f) {
          // Without a session the remaining sources would fare no better, so the job ends with
          // code 1. A failed cp concerns its own source, and the loop continues.
          if (f.sessionFailed) {
            PacketNotice(ch, "error", f.detail);
            CloseChannel(ch, 1, f.detail);
            return;
          }
          PacketNotice(ch, "error", srcPaths[i] + " " + f.detail);
        }
      }
      CloseChannel(ch, 0, "");
      return;
    }
  }
  CopyWalk(*b, srcPaths, newPaths, targetDir);
}

}  // namespace tolvan::remotecontrol::ftp
