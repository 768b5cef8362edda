#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sqltext.h"

namespace tolvan::sqlx {

Value FromArg(const sqlutil::Arg& a) {
  struct Visit {
    Value operator()(std::monostate) const { return Value(); }
    Value operator()(const std::string& s) const { return Value(s); }
    Value operator()(int64_t v) const { return Value(v); }
    Value operator()(uint64_t v) const { return Value(v); }
    Value operator()(double v) const { return Value(v); }
    Value operator()(bool v) const { return Value(v); }
    Value operator()(const sqlutil::Bytes& b) const {
      return Value::Binary(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    Value operator()(const sqlutil::NilBytes&) const { return Value::NullBinary(); }
    Value operator()(const sqlutil::OutText& o) const { return Out(o.size); }
  };
  return std::visit(Visit{}, a);
}

Args FromArgs(const std::vector<sqlutil::Arg>& args) {
  Args out;
  out.reserve(args.size());
  for (auto& a : args) out.push_back(FromArg(a));
  return out;
}

namespace {

sqlutil::Arg ToArg(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      if (v.IsNullBinary()) return sqlutil::NilBytes{};
      return std::monostate{};
    case Value::Kind::Int: return v.AsInt();
    case Value::Kind::UInt: return v.AsUInt();
    case Value::Kind::Float: return v.AsFloat();
    case Value::Kind::Bool: return v.AsBool();
    case Value::Kind::Text: return v.Str();
    case Value::Kind::Bytes: return sqlutil::Bytes(v.Str().begin(), v.Str().end());
    case Value::Kind::Out: return sqlutil::OutText{v.OutSize()};
    case Value::Kind::Time:
    case Value::Kind::List:
    case Value::Kind::Map: CheckBindable(v); break;
  }
  return std::monostate{};
}

// The same adapter over anything with Exec, Query and QueryRow taking a
// context: a handle, a transaction, a pinned connection. The interface has
// no context of its own, so the calls run unbounded.
template <typename Target>
class Executor : public sqlutil::SqlxExecutor {
 public:
  Executor(Target* t, std::shared_ptr<DB> db, Context ctx = {}) : t_(t), db_(std::move(db)), ctx_(std::move(ctx)) {}

  std::pair<std::string, std::vector<sqlutil::Arg>> BindNamed(const std::string& sql,
                                                              const std::map<std::string, sqlutil::Arg>& arg) override {
    std::map<std::string, Value> values;
    for (auto& [k, v] : arg) values.emplace(k, FromArg(v));
    auto [text, args] = sqlx::BindNamed(db_->Bind(), sql, values);
    std::vector<sqlutil::Arg> out;
    for (auto& v : args) out.push_back(ToArg(v));
    return {std::move(text), std::move(out)};
  }
  std::string DriverName() const override { return db_->DriverName(); }
  std::unique_ptr<Result> Exec(const std::string& sql, const std::vector<sqlutil::Arg>& args) override {
    return std::make_unique<Result>(t_->Exec(ctx_, sql, FromArgs(args)));
  }
  void Get(Dest& dest, const std::string& sql, const std::vector<sqlutil::Arg>& args) override {
    Row r = t_->QueryRow(ctx_, sql, FromArgs(args));
    dest.ScanRow(r.ColumnTypes(), r.Values());
  }
  std::unique_ptr<Rows> Query(const std::string& sql, const std::vector<sqlutil::Arg>& args) override {
    return std::make_unique<Rows>(t_->Query(ctx_, sql, FromArgs(args)));
  }
  std::unique_ptr<Row> QueryRowx(const std::string& sql, const std::vector<sqlutil::Arg>& args) override {
    return std::make_unique<Row>(t_->QueryRow(ctx_, sql, FromArgs(args)));
  }
  std::unique_ptr<Rows> Queryx(const std::string& sql, const std::vector<sqlutil::Arg>& args) override {
    return Query(sql, args);
  }
  std::string Rebind(const std::string& sql) const override { return sqlx::Rebind(db_->Bind(), sql); }
  void Select(Dest& dest, const std::string& sql, const std::vector<sqlutil::Arg>& args) override {
    Rows rows = t_->Query(ctx_, sql, FromArgs(args));
    while (rows.Next()) dest.ScanRow(rows.ColumnTypes(), rows.Values());
  }

 private:
  Target* t_;
  std::shared_ptr<DB> db_;
  Context ctx_;
};

}  // namespace

std::unique_ptr<sqlutil::SqlxExecutor> NewExecutor(std::shared_ptr<DB> db) {
  DB* raw = db.get();
  return std::make_unique<Executor<DB>>(raw, std::move(db));
}
std::unique_ptr<sqlutil::SqlxExecutor> NewExecutor(std::shared_ptr<DB> db, Context ctx) {
  DB* raw = db.get();
  return std::make_unique<Executor<DB>>(raw, std::move(db), std::move(ctx));
}
std::unique_ptr<sqlutil::SqlxExecutor> NewExecutor(Tx& tx) { return std::make_unique<Executor<Tx>>(&tx, tx.Handle()); }
std::unique_ptr<sqlutil::SqlxExecutor> NewExecutor(Tx& tx, Context ctx) {
  return std::make_unique<Executor<Tx>>(&tx, tx.Handle(), std::move(ctx));
}
std::unique_ptr<sqlutil::SqlxExecutor> NewExecutor(Conn& conn) {
  return std::make_unique<Executor<Conn>>(&conn, conn.Handle());
}

SqlExecutorImpl::~SqlExecutorImpl() {
  try {
    Close();
  } catch (const std::exception&) {
    // A destructor must not throw.
  }
}

void SqlExecutorImpl::Close() {
  Conn_.Close();
  if (DB_) DB_->Close();
}

std::unique_ptr<Result> SqlExecutorImpl::ExecContext(const Context& ctx, const std::string& sql,
                                                     const std::vector<sqlutil::Arg>& args) {
  return std::make_unique<Result>(Conn_.Exec(ctx, sql, FromArgs(args)));
}

void SqlExecutorImpl::PingContext(const Context& ctx) { Conn_.Ping(ctx); }

bool SqlExecutorImpl::InTransaction(const Context& ctx) { return Conn_.InTransaction(ctx); }

std::unique_ptr<Rows> SqlExecutorImpl::QueryContext(const Context& ctx, const std::string& sql,
                                                    const std::vector<sqlutil::Arg>& args) {
  return std::make_unique<Rows>(Conn_.Query(ctx, sql, FromArgs(args)));
}

}  // namespace tolvan::sqlx
