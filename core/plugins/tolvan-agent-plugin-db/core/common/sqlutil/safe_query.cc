// The read-only test of one statement, on the statement as the server reads
// it: quoted names are names (`SLEEP`, "pg_sleep", [x]), comments split
// nothing (sleep/**/(1)), and a MySQL executable comment is code.
#include <string>
#include <string_view>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"

namespace tolvan::sqlutil {

namespace {

bool IsBlankByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsIdentByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct ReadingRules {
  QuoteRules quotes;
  bool versionComments = false;  // "/*!" and "/*M!" bodies are code
  bool dollarQuotes = false;     // $tag$ ... $tag$
};

// Two readings of one statement, lower-cased, without blanks and without
// the quotes of names: `code` is what the server runs (comments gone),
// `all` keeps the bodies of comments as well, so that text this reader
// takes for a comment where the server does not still meets the deny list.
// String literals keep their quotes and contents in both.
struct Readings {
  std::string code, all;
  // A form this reader does not decode (a name with Unicode escapes).
  bool unread = false;
};

Readings Read(std::string_view s, const ReadingRules& rules) {
  Readings r;
  auto both = [&](char c) {
    if (IsBlankByte(c)) return;
    r.code.push_back(Lower(c));
    r.all.push_back(Lower(c));
  };
  auto comment = [&](char c) {
    if (!IsBlankByte(c)) r.all.push_back(Lower(c));
  };
  bool inVersion = false;
  const size_t n = s.size();
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    char next = i + 1 < n ? s[i + 1] : '\0';
    if (IsBlankByte(c)) continue;
    if (inVersion && c == '*' && next == '/') {
      inVersion = false;
      i++;
      continue;
    }
    if ((c == '-' && next == '-') || (c == '#' && rules.quotes.commentSign)) {
      size_t e = s.find('\n', i);
      if (e == std::string_view::npos) e = n;
      for (size_t j = i + (c == '#' ? 1 : 2); j < e; j++) comment(s[j]);
      i = e;
      continue;
    }
    if (c == '/' && next == '*') {
      size_t body = i + 2;
      if (rules.versionComments && !inVersion) {
        size_t v = body;
        if (v < n && s[v] == 'M') v++;
        if (v < n && s[v] == '!') {
          for (v++; v < n && s[v] >= '0' && s[v] <= '9'; v++) {
          }
          inVersion = true;
          i = v - 1;
          continue;
        }
      }
      size_t e = s.find("*/", body);
      if (e == std::string_view::npos) e = n;
      for (size_t j = body; j < e; j++) comment(s[j]);
      i = e + 1;
      continue;
    }
    if ((c == 'u' || c == 'U') && next == '&' && i + 2 < n && s[i + 2] == '"') {
      r.unread = true;
      return r;
    }
    if (c == '$' && rules.dollarQuotes && (i == 0 || !IsIdentByte(s[i - 1]))) {
      size_t t = i + 1;
      while (t < n && IsIdentByte(s[t]) && !(t == i + 1 && s[t] >= '0' && s[t] <= '9')) t++;
      if (t < n && s[t] == '$') {
        std::string_view tag = s.substr(i, t + 1 - i);
        size_t e = s.find(tag, t + 1);
        size_t end = e == std::string_view::npos ? n : e + tag.size();
        for (size_t j = i; j < end; j++) both(s[j]);
        i = end - 1;
        continue;
      }
    }
    if (c == '\'' || c == '"' || c == '`' || (c == '[' && rules.quotes.brackets)) {
      const char close = c == '[' ? ']' : c;
      const bool name = c != '\'';
      bool escapes;
      if (c == '[') {
        escapes = false;
      } else if (rules.quotes.standardStrings) {
        escapes = c == '\'' && i > 0 && (s[i - 1] == 'e' || s[i - 1] == 'E') && (i == 1 || !IsIdentByte(s[i - 2]));
      } else {
        escapes = c != '`' || rules.quotes.backtickEscapes;
      }
      if (!name) both(c);
      size_t j = i + 1;
      for (; j < n; j++) {
        char q = s[j];
        if (escapes && q == '\\' && j + 1 < n) {
          both(q);
          both(s[++j]);
          continue;
        }
        if (q == close) {
          // A doubled closing character stands for itself.
          if (j + 1 < n && s[j + 1] == close) {
            both(q);
            if (!name) both(q);
            j++;
            continue;
          }
          break;
        }
        both(q);
      }
      if (!name && j < n) both(c);
      i = j;
      continue;
    }
    both(c);
  }
  return r;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool Util::IsSafeQuery(const std::string& sql) const {
  // A pool may run several statements from one text: only one may be there.
  auto statements = Split(sql);
  if (statements.size() != 1) return false;
  Readings r = Read(statements[0], {QuoteRulesOf(split_), split_.allowVersionComment, index_.dollarQuotes});
  if (r.unread) return false;
  bool query = false;
  for (auto w : {"select", "show", "desc", "explain"}) query = query || StartsWith(r.code, w);
  if (!query) return false;
  // A plain search of the text without blanks: a name that merely holds one
  // of these (offset, into_x) makes the text unsafe too, and the user is asked.
  static const char* const kWords[] = {
      "delete", "drop", "truncate", "alter", "update", "insert", "grant", "set", "trigger", "function",
      // Targets: INTO OUTFILE, INTO DUMPFILE, INTO @var, SELECT INTO a new table.
      "into", "outfile", "dumpfile",
      // Row and named locks.
      "lockinsharemode", "forshare", "forkeyshare", "get_lock(", "release_lock(", "release_all_locks(", "advisory_",
      // Waiting and load.
      "sleep(", "sleepeachrow(", "benchmark(", "pos_wait(", "wait_for_executed_gtid_set(", "waitfor",
      "wait_until_sql_thread_after_gtids(",
      // Ending or signalling other sessions, changing the server.
      "kill", "pg_terminate_backend(", "pg_cancel_backend(", "pg_reload_conf(", "pg_rotate_logfile(",
      "pg_switch_wal(", "pg_promote(", "pg_notify(", "pg_logical_emit_message(", "pg_create_", "pg_backup_",
      "pg_start_backup(", "pg_stop_backup(",
      // Sequences that move.
      "nextval", "nextvaluefor",
      // Server files, large objects, other servers and text run as SQL.
      "file(", "lo_import(", "lo_export(", "lo_unlink(", "lo_create(", "lo_put(", "lo_from_bytea(", "pg_ls_dir(",
      "dblink", "query_to_xml", "cursor_to_xml", "load_extension(", "openrowset(", "openquery(", "opendatasource(",
      "url(", "s3(", "hdfs(", "remote(", "remotesecure(", "dbms_", "utl_",
  };
  for (auto w : kWords)
    if (r.code.find(w) != std::string::npos || r.all.find(w) != std::string::npos) return false;
  return true;
}

}  // namespace tolvan::sqlutil
