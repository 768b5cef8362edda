// The script import.
#include <fmt/format.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/import/import.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/import/pending_jobs.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/import/script_session.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"

namespace tolvan::imports {

namespace {

// Ends the splitting of a file.
struct StopFile {};

}  // namespace

void ImportSql(const Context& ctx, int64_t files, const NextFileFunc& next, ImportProvider& provider, bool,
               bool continueOnError, bool asyncInsert, const ProgressFunc& progress, const ErrorFunc& errFn) {
  try {
    provider.Init();
  } catch (const std::exception& e) {
    return errFn(e);
  }
  auto util = sqlutil::GetInstance(provider.GetDBType());
  PendingJobs groups(kGroupBytesOut);
  std::vector<std::string> pending;
  size_t pendingBytes = 0;
  int pendingFirst = 0, pendingLast = 0;
  // The background groups run on connections of their own, which repeat the
  // script's session settings before them. Once the script holds what they
  // cannot repeat, the rest of the import runs on the dedicated connection;
  // while it holds a lock or a transaction, the INSERTs do.
  bool background = asyncInsert;
  bool held = false;
  // The pending INSERTs go out as one group; its failure, without
  // continueOnError, undoes the group and stops everything read after it.
  auto flush = [&] {
    if (pending.empty()) return;
    const std::string lines =
        fmt::format(", group of {} statements from line {} to {} {}", pending.size(), pendingFirst, pendingLast,
                    provider.UndoesFailedGroup() ? "rolled back" : "stopped at the failing statement");
    const size_t bytes = pendingBytes;
    groups.Started(bytes);
    provider.BatchExecSqlAsync(
        ctx, std::move(pending), continueOnError,
        [&, lines](const std::exception& e) {
          if (continueOnError) return errFn(e);
          std::string what = std::string(e.what()) + lines;
          groups.Fail(what);
          errFn(Error(what));
        },
        [&, bytes] { groups.Ended(bytes); });
    pending = {};
    pending.reserve(kGroupStatements);
    pendingBytes = 0;
  };
  for (int64_t index = 0;; index++) {
    std::optional<ImportFile> file;
    try {
      file = next();
    } catch (const std::exception& e) {
      errFn(e);
      break;
    }
    if (!file) break;
    int64_t read = 0;
    bool canceled = false;
    std::optional<std::string> uploadFailure;
    auto readChunk = [&](char* buf, size_t cap) -> size_t {
      if (ctx.Done()) {
        canceled = true;
        throw StopFile{};
      }
      size_t n;
      try {
        n = file->reader->Read(buf, cap);
      } catch (const std::exception& e) {
        // A cut upload: the statement being read never runs.
        uploadFailure = e.what();
        throw StopFile{};
      }
      read += int64_t(n);
      if (progress) progress(files, index, file->name, file->size, read);
      return n;
    };
    try {
      util->SplitReader(readChunk, [&](std::string_view sql, int line) {
        if (groups.Failure()) throw StopFile{};
        if (ctx.Done()) return;
        std::string statement(sql);
        const auto effect = background ? ScriptSessionEffect(statement) : SessionEffect::kNone;
        if (background && !held && effect == SessionEffect::kNone && sqlutil::IsInsert(statement)) {
          if (pending.empty()) pendingFirst = line;
          pendingLast = line;
          pendingBytes += statement.size();
          pending.push_back(std::move(statement));
          if (pending.size() >= kGroupStatements || pendingBytes >= kGroupBytes) flush();
          return;
        }
        // The script's order holds: the INSERTs before this statement are in
        // the database before it runs.
        flush();
        groups.WaitAll();
        if (groups.Failure()) throw StopFile{};
        try {
          provider.ExecSql(ctx, statement);
        } catch (const std::exception& e) {
          errFn(Error(fmt::format("row:{},err:{}", line, e.what())));
          if (!continueOnError) throw StopFile{};
          return;  // the session is as it was
        }
        switch (effect) {
          case SessionEffect::kKeep:
            if (!provider.KeepSessionStatement(statement)) background = false;
            break;
          case SessionEffect::kHold: held = true; break;
          case SessionEffect::kRelease: held = false; break;
          case SessionEffect::kLost: background = false; break;
          case SessionEffect::kNone: break;
        }
      });
    } catch (const StopFile&) {
      // The file was stopped on purpose: what ran stays.
    } catch (const std::exception& e) {
      errFn(e);
    }
    if (canceled) errFn(exports::CanceledExport());
    if (uploadFailure) errFn(Error("upload failed: " + *uploadFailure));
    // The whole statements read before the file ended go out; after a
    // group's failure nothing more runs.
    if (!groups.Failure()) flush();
    pending.clear();
    pendingBytes = 0;
    groups.WaitAll();
    // The upload is broken: there is no next file to read.
    if (uploadFailure) break;
  }
  groups.WaitAll();
  provider.Close();
}

}  // namespace tolvan::imports
