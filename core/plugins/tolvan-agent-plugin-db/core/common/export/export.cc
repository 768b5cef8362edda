#include "core/plugins/tolvan-agent-plugin-db/core/common/export/export.h"

#include <mutex>

#include "core/common/runtime/log.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/script_out.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"

namespace tolvan::exports {

void BaseExportSqlFileProvider::Begin(myioutil::Writer& out) { out.Write(DBUtil->Dialect().GetSqlBegin("")); }
void BaseExportSqlFileProvider::End(myioutil::Writer& out) { out.Write(DBUtil->Dialect().GetSqlEnd("")); }

ExportSqlProperty DecodeExportSqlProperty(const std::string& json) {
  auto j = jsonrecord::OJson::parse(json);
  if (!j.is_object() && !j.is_null()) jsonrecord::ThrowUnmarshal(j, "ExportSqlProperty", "export.ExportSqlProperty");
  jsonrecord::LenientObject o(j, "ExportSqlProperty");
  ExportSqlProperty p;
  o.Read("batch", p.Batch);
  o.Read("insertOrUpdate", p.InsertOrUpdate);
  o.Read("ddl", p.DDL);
  o.Read("dml", p.DML);
  o.Read("dropTableIfExists", p.DropTableIfExists);
  return p;
}

void Export(Type type, const Property& property, const Context& ctx, const std::shared_ptr<myioutil::WriteCloser>& out,
            bool continueOnError, const ProgressFunc& progress, const std::vector<ExportProviderPtr>& providers,
            const ErrorFunc& errFn) {
  switch (type) {
    case Type::Sql: {
      const auto* p = std::get_if<ExportSqlProperty>(&property);
      ExportSqlProperty none;
      if (!p) p = &none;
      ExportSqlOptions o{p->Batch, p->InsertOrUpdate, p->DDL, p->DML, p->DropTableIfExists};
      return ExportSql(ctx, o, p->Provider.get(), out, providers, continueOnError, progress, errFn);
    }
    case Type::Xlsx: return ExportXlsx(ctx, out, providers, continueOnError, progress, errFn);
    case Type::Json: return ExportJson(ctx, out, providers, continueOnError, progress, errFn);
    case Type::Txt: return ExportTxt(ctx, out, providers, continueOnError, progress, errFn);
    case Type::DataDict: {
      const bool* oneSheet = std::get_if<bool>(&property);
      return ExportDataDict(ctx, out, providers, continueOnError, oneSheet && *oneSheet, progress, errFn);
    }
    case Type::Template: return ExportTemplate(ctx, out, providers, continueOnError, progress, errFn);
  }
  // Channels refuse other codes before they get here; the stream still ends.
  CloseOutput(out);
}

namespace {

// A name from the catalogue inside a "--" comment line of the script: a line
// break in it would end the comment, and the rest would run on replay.
std::string CommentText(std::string name) {
  for (char& c : name)
    if (c == '\r' || c == '\n') c = ' ';
  return name;
}

// One script writer's run; the end steps are the caller's.
class ScriptRun {
 public:
  ScriptRun(const Context& ctx, const ExportSqlOptions& o, ScriptOut& w, const std::vector<ExportProviderPtr>& all,
            bool continueOnError, const ProgressFunc& progress, const ErrorFunc& errFn)
      : ctx_(ctx), o_(o), w_(w), all_(all), coe_(continueOnError), progress_(progress), errFn_(errFn) {
    length_ = (o.DDL ? 2 * int64_t(all.size()) : 0) + (o.DML ? int64_t(all.size()) : 0);
  }

  void Run() {
    if (!InitAll()) return;
    if (o_.DDL) {
      if (!Structure(false)) return;
      if (!Structure(true)) return;
    }
    if (o_.DML) Data();
  }

 private:
  void Report(const std::exception& e) { errFn_(e); }
  void Progress(const std::string& name, int64_t total, int64_t current) {
    if (progress_) progress_(length_, done_, name, total, current);
  }
  bool Canceled() {
    if (!ctx_.Done()) return false;
    Report(CanceledExport());
    return true;
  }
  // Writes through the script output; a failure is reported once and ends the run.
  bool Write(const std::string& text) {
    try {
      w_.Write(text);
      return true;
    } catch (const std::exception& e) {
      Report(e);
      return false;
    }
  }

  bool InitAll() {
    for (const auto& p : all_) {
      if (Canceled()) return false;
      try {
        p->Init();
        live_.push_back(p);
      } catch (const std::exception& e) {
        Report(e);
        if (!coe_) return false;
      }
    }
    return true;
  }

  // The DDL of every object, or (extra) every object's constraints.
  bool Structure(bool extra) {
    for (const auto& p : live_) {
      if (Canceled()) return false;
      const std::string name = extra ? p->GetName() + " Constraints" : p->GetName();
      Progress(name, 1, 0);
      std::string text;
      try {
        text = extra ? p->GenDDLExtraSql() : p->GenDDLSql(o_.DropTableIfExists);
      } catch (const std::exception& e) {
        Report(e);
        if (!coe_) {
          p->Close();
          return false;
        }
      }
      if (!text.empty()) {
        const std::string name = CommentText(p->GetName());
        const std::string head = extra ? "-- " + name + " Constraints\r\n" : "-- " + name + " DDL\r\n";
        if (!Write(head) || !Write(text + "\r\n")) {
          p->Close();
          return false;
        }
      }
      Progress(name, 1, 1);
      done_++;
    }
    return true;
  }

  // The text around an object's rows; a failure ends the phase unless
  // continueOnError.
  bool Around(ExportProvider& p, bool before) {
    std::string text;
    try {
      text = p.GenDMLSqlBeforeOrAfter(before);
    } catch (const std::exception& e) {
      Report(e);
      if (!coe_) {
        p.Close();
        return false;
      }
      return true;
    }
    if (!text.empty() && !Write(text)) {
      p.Close();
      return false;
    }
    return true;
  }

  void Data() {
    for (const auto& p : live_) {
      if (Canceled()) return;
      const std::string name = p->GetName();
      if (!Around(*p, true)) return;
      bool headed = false;
      int64_t total = 0;
      p->GenDMLSql(
          ctx_, o_.Batch, o_.InsertOrUpdate, coe_,
          [&](const std::string& sql) {
            // The provider reports what this throws.
            if (!headed) {
              w_.Write("-- " + CommentText(name) + " DML\r\n");
              headed = true;
            }
            w_.WriteStatement(sql);
          },
          [&](int64_t t, int64_t current) {
            total = t;
            Progress(name, t, current);
          },
          errFn_);
      if (!Around(*p, false)) return;
      Progress(name, total, total);
      done_++;
      if (w_.Failed()) {
        // The provider reported what its statements met.
        p->Close();
        return;
      }
    }
  }

  const Context& ctx_;
  const ExportSqlOptions& o_;
  ScriptOut& w_;
  const std::vector<ExportProviderPtr>& all_;
  std::vector<ExportProviderPtr> live_;
  const bool coe_;
  const ProgressFunc& progress_;
  const ErrorFunc& errFn_;
  int64_t length_ = 0;
  int64_t done_ = 0;
};

}  // namespace

void ExportSql(const Context& ctx, const ExportSqlOptions& options, ExportSqlFileProvider* fileProvider,
               const std::shared_ptr<myioutil::WriteCloser>& out, const std::vector<ExportProviderPtr>& providers,
               bool continueOnError, const ProgressFunc& progress, const ErrorFunc& errFn) {
  ScriptOut w(out);
  // Reports go out once each, from whichever task: the table providers call
  // back from their worker.
  std::mutex reportMu;
  ErrorFunc report = [&](const std::exception& e) {
    std::lock_guard l(reportMu);
    if (errFn) errFn(e);
  };
  if (fileProvider) {
    try {
      fileProvider->Begin(w);
    } catch (const std::exception& e) {
      log::Warn("export: script begin: {}", e.what());
    }
  }
  try {
    ScriptRun(ctx, options, w, providers, continueOnError, progress, report).Run();
  } catch (const std::exception& e) {
    report(e);
  }
  // The end steps, on every way out.
  for (const auto& p : providers) {
    try {
      p->Close();
    } catch (const std::exception& e) {
      log::Warn("export: close {}: {}", p->GetName(), e.what());
    }
  }
  if (fileProvider && !w.Failed()) {
    try {
      fileProvider->End(w);
    } catch (const std::exception& e) {
      log::Warn("export: script end: {}", e.what());
    }
  }
  // What is still buffered must reach the file: a failure here is a file
  // that ends short, and the job must not read as a success.
  if (!w.Failed()) {
    try {
      w.Flush();
    } catch (const std::exception& e) {
      report(e);
    }
  }
  CloseOutput(out);
}

}  // namespace tolvan::exports
