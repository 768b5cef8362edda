/*
 * Runs one terminal channel: it opens a Redis client for the requested database, then reads
 * messages and runs their lines one after another. A line's output is gathered by ConsoleOutput
 * and flushed before the reply that ends the line. A line that subscribes hands its subscription
 * to a listener task, which streams beside the loop until a cancel, a newer subscription or the
 * channel's end. Loop and listener share ConsoleState, but each has its own ConsoleOutput, so
 * their buffers do not mix.
 */
#include "core/plugins/tolvan-plugin-redis/core/console_handle.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "core/common/runtime/log.h"
#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/utf8.h"
#include "core/plugins/tolvan-plugin-redis/core/console/console.h"
#include "core/plugins/tolvan-plugin-redis/core/redis_cli.h"

namespace tolvan::redis::core {

void ConsoleOutput::Write(bool isErr, std::string_view bytes) {
  if (isErr != isErr_) {
    // Must come before isErr_ changes, since SendText labels the buffered text with the current
    // isErr_.
    Flush();
    isErr_ = isErr;
  }
  // Finishes a character begun by an earlier write. With E2 82 held and AC arriving, the loop
  // takes AC, the three bytes become one character, and the rest of the bytes go on below.
  if (!tail_.empty()) {
    while (!bytes.empty() && strutil::IsRunePrefix(tail_)) {
      tail_.push_back(bytes.front());
      bytes.remove_prefix(1);
    }
    if (strutil::IsRunePrefix(tail_)) return;  // still waiting for its last bytes
    std::string done = strutil::ToUtf8(tail_);
    tail_.clear();
    Append(done);
  }
  // keep counts the bytes of an unfinished character at the end: for "a" followed by E2 82 it is
  // 2, so "a" is appended and two bytes wait in tail_.
  size_t keep = strutil::IncompleteRuneTail(bytes);
  Append(strutil::ToUtf8(bytes.substr(0, bytes.size() - keep)));
  tail_.assign(bytes.substr(bytes.size() - keep));
}

void ConsoleOutput::Flush() {
  // Nothing more is coming for this character, so its bytes are converted as they are instead of
  // waiting.
  if (!tail_.empty()) {
    std::string rest = strutil::ToUtf8(tail_);
    tail_.clear();
    Append(rest);
  }
  if (!text_.empty()) SendText();
}

void ConsoleOutput::Append(std::string_view t) {
  while (!t.empty()) {
    // At least 1, because text stays in the buffer only through the branch below, which needs t to
    // be shorter than the room.
    size_t room = kConsoleOutMax - text_.size();
    if (t.size() < room) {
      text_.append(t);
      return;
    }
    // Step back to the start of a character. With one byte of room and a three-byte character
    // next, cut drops to 0, the buffer is sent as it is, and the character opens the next message.
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) cut--;
    text_.append(t.substr(0, cut));
    t.remove_prefix(cut);
    SendText();
  }
}

void ConsoleOutput::SendText() {
  // The database is read when the text is sent, not when it was written.
  nlohmann::ordered_json m = {{"response", text_}, {"isErr", isErr_}, {"db", db_.load()}};
  // Cleared before Send, so a send that throws does not leave the text to go out twice.
  text_.clear();
  ch_->Send(packet::CreatePacket("consoleOut", 0, m));
}

namespace {

// What the loop and the listener share; the listener may outlive the loop
// by a moment.
struct ConsoleState {
  // Atomic because the loop changes it on SELECT while the listener reads it for its messages.
  std::atomic<int> db{0};
  std::mutex mu;  // guards sub and stopListener
  console::SubscriptionPtr sub;
  CancelFunc stopListener;

  // Ends the stored subscription and its listener.
  void EndSubscription() {
    std::lock_guard l(mu);
    // Cancel the listener first, then close what it reads from. Both members end up null, so a
    // second call does nothing.
    if (stopListener) stopListener();
    stopListener = nullptr;
    if (sub) sub->Close();
    sub = nullptr;
  }
};

void SendResponse(const rpc::ChannelPtr& ch, const char* kind, const std::string& error, int64_t ms, int db) {
  nlohmann::ordered_json m = {{"error", error}, {"isErr", !error.empty()}, {"time", ms}, {"db", db}};
  ch->Send(packet::CreatePacket(kind, 0, m));
}

void CloseChannel(const rpc::ChannelPtr& ch, int code, const std::string& reason) {
  // A failed close is only logged, as each caller is already ending the console.
  try {
    ch->Close(code, reason);
  } catch (const std::exception& e) {
    log::Info("redis console: close: {}", e.what());
  }
}

}  // namespace

void channelConsoleHandle(const std::string& name, uint32_t id, std::string_view args, const rpc::ChannelPtr& ch,
                          const rpc::ConnPtr& conn) {
  const Context ctx = ch->GetContext();
  auto st = std::make_shared<ConsoleState>();
  RedisCliPtr cli;
  try {
    st->db = DecodeDbReq(args);
    cli = getTempRedisCli(conn, st->db, true);
  } catch (const std::exception& e) {
    return CloseChannel(ch, 1, e.what());
  }
  try {
    cli->Cmd().Ping(ctx);
  } catch (const std::exception& e) {
    cli->Close();
    return CloseChannel(ch, 1, e.what());
  }
  log::Info("redis console {} ({}) opened on db {}", name, id, st->db.load());
  console::ExecOptions opt;
  // A timeout of zero or less becomes one second.
  opt.confirmWait = std::chrono::seconds(std::max<int64_t>(SessionConfig(conn).timeout, 1));
  bool inMulti = false;
  opt.inMulti = &inMulti;

  ConsoleOutput output(ch, st->db);
  console::Writer out = [&](std::string_view s) { output.Write(false, s); };
  console::Writer err = [&](std::string_view s) { output.Write(true, s); };
  console::SelectFunc selectDb = [&](int db) {
    if (cli->IsCluster()) {
      // A cluster has database 0 only; saying otherwise would mislead.
      if (db != 0) throw Error("SELECT is not allowed in cluster mode");
      return;
    }
    // The new client must answer a ping before the old one is closed, so a failed SELECT leaves
    // the console on its old connection and database.
    RedisCliPtr next = getTempRedisCli(conn, db, true);
    try {
      next->Cmd().Ping(ctx);
    } catch (const std::exception&) {
      next->Close();
      throw;
    }
    cli->Close();
    cli = next;
    st->db = db;
  };

  try {
    while (!ctx.Done()) {
      packet::Packet p;
      try {
        p = ch->Read();
      } catch (const std::exception& e) {
        // A closed queue, or an error handed to the channel in a message's place.
        CloseChannel(ch, 1, e.what());
        break;
      }
      packet::Packet m;
      try {
        m = p.SubPacket();
      } catch (const std::exception& e) {
        CloseChannel(ch, 1, e.what());
        break;
      }
      if (m.Method() == "consoleExec") {
        auto start = Clock::now();
        console::SubscriptionPtr sub;
        std::string error;
        try {
          sub = console::ExecWithSubscribe(ctx, *cli, m.String(), selectDb, out, err, opt);
        } catch (const rpc::ChannelClosedError&) {
          // A lost channel or connection ends the loop through the outer catch; other errors are
          // only the line's result.
          throw;
        } catch (const rpc::ConnClosedError&) {
          throw;
        } catch (const std::exception& e) {
          error = e.what();
        }
        // The page must have the text before the message that ends the line.
        output.Flush();
        int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (!sub) {
          SendResponse(ch, "consoleExeced", error, ms, st->db);
          continue;
        }
        // A child of the channel's context, so the listener also stops when the channel ends.
        auto [lctx, stop] = WithCancel(ctx);
        {
          std::lock_guard l(st->mu);
          if (st->stopListener) st->stopListener();
          if (st->sub) st->sub->Close();
          st->sub = sub;
          st->stopListener = stop;
        }
        // Sent before the listener starts, so the page learns of the subscription before its first
        // message.
        SendResponse(ch, "consoleSubscribed", "", ms, st->db);
        // The captured copies keep the state, subscription and channel alive after the loop has
        // returned.
        rpc::GoSafe(conn, [st, sub, lctx = lctx, ch] {
          ConsoleOutput lout(ch, st->db);
          auto write = [&](bool isErr, std::string_view s) {
            lout.Write(isErr, s);
            lout.Flush();
          };
          try {
            console::ListenSubscription(
                lctx, *sub, [&](std::string_view s) { write(false, s); }, [&](std::string_view s) { write(true, s); });
          } catch (const std::exception& e) {
            log::Info("redis console: listener ends: {}", e.what());
          }
        });
      } else if (m.Method() == "consoleCancel") {
        st->EndSubscription();
        SendResponse(ch, "consoleExeced", "", 0, st->db);
      }
    }
  } catch (const std::exception& e) {
    log::Info("redis console: {}", e.what());
  }
  st->EndSubscription();
  // Skipped when the loop already closed the channel with code 1.
  if (!ch->IsClosed()) CloseChannel(ch, 0, "closed");
  cli->Close();
}

}  // namespace tolvan::redis::core
