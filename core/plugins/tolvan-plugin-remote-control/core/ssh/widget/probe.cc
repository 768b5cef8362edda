// Running the probes: one session per probe, a watchdog that closes it, and
// the fixed commands.
#include <algorithm>
#include <chrono>
#include <optional>

#include "core/common/runtime/error.h"
#include "core/common/util/charsetutil/charsetutil.h"
#include "core/common/util/stringutil/stringutil.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/shellquote.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/widget/widget.h"

namespace tolvan::remotecontrol::ssh::widget {

namespace {

using namespace std::chrono_literals;
using common::shellQuote;

constexpr auto kProbeLimit = 2s;
constexpr auto kContainerLimit = 5s;
constexpr size_t kTopParseMinimum = 500;

struct Pty {
  std::string term;
  int rows = 0, columns = 0;
};

struct Outcome {
  std::string text;  // UTF-8
  std::exception_ptr exitError;  // the command's non-zero status, when it had one
};

// Opens the session, asks for the terminal, runs cmd with both streams
// collected. The watchdog is the deadline's cancel callback: it closes the
// session once, when the limit passes or when the probe is over, whichever
// comes first; a command still running is cut off and its read fails.
Outcome RunProbe(const ClientPtr& client, const std::string& cmd, const std::optional<Pty>& pty, Duration limit,
                 const std::string& charset, const Context& parent) {
  if (!client) throw Error("ssh connection closed");
  auto [ctx, cancel] = WithTimeout(parent, limit);
  struct Done {
    CancelFunc cancel;
    ~Done() { cancel(); }
  } done{cancel};
  std::shared_ptr<sshclient::Session> s = client->NewSession(ctx);
  ctx.OnCancel([s] { s->Close(); });
  if (pty) s->RequestPty(pty->term, pty->columns, pty->rows, ctx);
  std::exception_ptr err;
  std::string out = s->CombinedOutput(cmd, &err);
  Outcome o;
  o.text = charsetutil::ConvertCharset(out, charset.empty() ? std::string("UTF-8") : charset, "UTF-8");
  if (err) {
    try {
      std::rethrow_exception(err);
    } catch (const sshclient::ExitError&) {
      o.exitError = err;
    } catch (const net::ClosedError&) {
      // Closed by the watchdog: the limit passed (or the tab closed).
      if (ctx.Done() && !parent.Done()) throw Error("probe timed out: " + ctx.Err());
      throw;
    }
  }
  return o;
}

// The common outcome rule: a non-zero status fails with the output.
std::string Checked(Outcome o) {
  if (o.exitError) throw Error(o.text);
  return std::move(o.text);
}

// The interface report in one pass: the names of /sys/class/net, the
// addresses of one "ip -o addr show" and the counters of /proc/net/dev go
// through one awk, which prints per interface the six lines and the 25-dash
// end. A loop that ran ip, grep and awk per interface took most of the
// probe's 2 s on a loaded host with four interfaces, and could never finish
// on one with dozens of container interfaces.
const char* kIfReport =
    "awk '"
    "/^==SEP==$/ { sec++; next } "
    "sec == 0 { if ($1 != \"\") { n++; names[n] = $1 } next } "
    "sec == 1 { d = $2; sub(/@.*/, \"\", d); sub(/:$/, \"\", d); a = $4; sub(/\\/.*/, \"\", a); "
    "if ($3 == \"inet\" && !(d in v4)) v4[d] = a; else if ($3 == \"inet6\" && !(d in v6)) v6[d] = a; next } "
    "sec == 2 { i = index($0, \":\"); if (i == 0) next; d = substr($0, 1, i - 1); gsub(/[ \\t]/, \"\", d); "
    "m = split(substr($0, i + 1), f, \" \"); if (m >= 9) { rx[d] = f[1]; tx[d] = f[9] } next } "
    "END { for (k = 1; k <= n; k++) { d = names[k]; mac = \"\"; file = \"/sys/class/net/\" d \"/address\"; "
    "if ((getline mac < file) <= 0) mac = \"\"; close(file); "
    "print \"Interface: \" d; print \"IPv4: \" v4[d]; print \"IPv6: \" v6[d]; print \"TotalTX: \" tx[d]; "
    "print \"TotalRX: \" rx[d]; print \"MACAddress: \" mac; print \"-------------------------\" } }'";

// The report's input; addrs prints the address lines in the form of "ip -o".
std::string IfReport(const std::string& addrs) {
  return "{ ls /sys/class/net/ 2>/dev/null; echo ==SEP==; " + addrs +
         "; echo ==SEP==; cat /proc/net/dev 2>/dev/null; } | " + kIfReport;
}

const char* kDockerTemplate =
    "\"{{.ID}}','{{.Image}}','{{.Mounts}}','{{.Size}}','{{.Networks}}','{{.Command}}','{{.RunningFor}}','"
    "{{.CreatedAt}}','{{.Status}}','{{.Ports}}','{{.Names}}\"";

}  // namespace

std::string topInfoCommand() {
  return "cat /proc/stat 2>/dev/null && echo ----- && cat /proc/meminfo 2>/dev/null && echo ----- && "
         "cat /proc/uptime 2>/dev/null && echo ----- && cat /etc/os-release 2>/dev/null";
}

std::string topProcessCommand(const std::string& order, int n) {
  // A negative count would make head drop lines from the end instead.
  n = std::max(n, 0);
  return "ps -e -o user,pid,%cpu,%mem,rss,stat,comm,cmd --sort " + shellQuote(order) + " 2>/dev/null | head -n " +
         std::to_string(int64_t(n) + 1);
}

std::string dfCommand() { return "echo ----------- && df && echo ----------- && df -h"; }

std::string ifConfigCommand() { return "bash -c " + shellQuote(IfReport("ip -o addr show 2>/dev/null")); }

std::string gpuCommand() {
  return "nvidia-smi --query-gpu=gpu_name,utilization.gpu,temperature.gpu,memory.used,memory.total,power.draw,"
         "power.limit --format=csv,noheader";
}

std::string dockerCommand(bool all) {
  std::string a = all ? " -a" : "";
  return std::string("if (podman -v >/dev/null 2>&1); then podman ps") + a + " --no-trunc --size --format " +
         kDockerTemplate + "; elif (docker -v >/dev/null 2>&1); then docker ps" + a + " --no-trunc --format " +
         kDockerTemplate + "; else exit 1; fi";
}

std::string summaryCommand() {
  // Without ip, ifconfig's addresses are turned into ip's one-line form.
  std::string addrs =
      "if command -v ip >/dev/null 2>&1; then ip -o addr show 2>/dev/null; "
      "elif command -v ifconfig >/dev/null 2>&1; then for iface in $(ls /sys/class/net 2>/dev/null); do "
      "ifconfig \"$iface\" 2>/dev/null | awk -v d=\"$iface\" "
      "'/inet6 / { print \"0: \" d \" inet6 \" $3; next } /inet / { a = $2; sub(/addr:/, \"\", a); "
      "print \"0: \" d \" inet \" a }'; done; fi";
  return "echo '##=SECTION=##'; "
         "cat /proc/stat 2>/dev/null; echo -----; cat /proc/meminfo 2>/dev/null; echo -----; "
         "cat /proc/uptime 2>/dev/null; echo -----; "
         "cat /etc/os-release 2>/dev/null || cat /etc.defaults/VERSION 2>/dev/null || echo 'PRETTY_NAME=Unknown'; "
         "echo '##=SECTION=##'; "
         "if [ -d /sys/class/net ]; then " +
         IfReport(addrs) +
         "; fi; "
         "echo '##=SECTION=##'; "
         "echo -----------; df 2>/dev/null; echo -----------; df -h 2>/dev/null";
}

TopInfo GetTopInfo(const TopInfo* prev, const ClientPtr& client, const std::string& charset, const Context& ctx) {
  Outcome o = RunProbe(client, topInfoCommand(), Pty{"dumb", 8, 4096}, kProbeLimit, charset, ctx);
  std::string text = stringutil::TrimDoubleWhiteSpace(o.text);
  // A host without /etc/os-release still printed its counters.
  if (o.exitError && text.size() < kTopParseMinimum) throw Error(text);
  return parseTopInfo(prev, text);
}

std::vector<ProcessInfo> GetTopProcessInfo(const std::string& order, int n, const ClientPtr& client,
                                           const std::string& charset, const Context& ctx) {
  int rows = std::max(n, 0) + 7;
  return parseTopProcess(
      Checked(RunProbe(client, topProcessCommand(order, n), Pty{"dumb", rows, 4096}, kProbeLimit, charset, ctx)));
}

std::vector<DfInfo> GetDfInfo(const ClientPtr& client, const std::string& charset, std::string* report,
                              const Context& ctx) {
  return parseDfMix(Checked(RunProbe(client, dfCommand(), std::nullopt, kProbeLimit, charset, ctx)), report);
}

std::vector<IfConfig> GetIfConfigInfo(const ClientPtr& client, const std::string& charset, const Context& ctx) {
  return parseIfConfig(Checked(RunProbe(client, ifConfigCommand(), std::nullopt, kProbeLimit, charset, ctx)));
}

std::vector<NadiaGPU> GetNadiaGPU(const ClientPtr& client, const std::string& charset, const Context& ctx) {
  return parseNadiaGPU(Checked(RunProbe(client, gpuCommand(), std::nullopt, kProbeLimit, charset, ctx)));
}

std::vector<DockerProcessInfo> GetDockerSummaryProcessInfo(bool all, const ClientPtr& client,
                                                           const std::string& charset, const Context& ctx) {
  return parseDockerPs(
      Checked(RunProbe(client, dockerCommand(all), Pty{"pty-req", 256, 1024}, kContainerLimit, charset, ctx)));
}

ServerInfoSummary GetServerInfoSummary(const TopInfo* prev, const ClientPtr& client, const std::string& charset,
                                       const Context& ctx) {
  Outcome o = RunProbe(client, summaryCommand(), Pty{"dumb", 8, 4096}, kProbeLimit, charset, ctx);
  if (o.exitError && o.text.empty()) throw Error("");
  return parseSummary(prev, o.text);
}

}  // namespace tolvan::remotecontrol::ssh::widget
