/*
 * Splits argv into program, switches and arguments, and joins them again after edits. Switches
 * from argv go in through AppendSwitchWithValue, which keeps one entry for a name, so a repeated
 * switch changes the value but not the order.
 */
#include "native/tolvan/shell/command_line.h"

namespace tolvan::shell {

CommandLine::CommandLine(int argc, const char* const* argv) {
  if (argc > 0 && argv[0]) program_ = argv[0];
  bool switchesDone = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i] ? argv[i] : "";
    if (!switchesDone && a == "--") {
      switchesDone = true;
    } else if (!switchesDone && a.size() > 2 && a.compare(0, 2, "--") == 0) {
      // Only the first '=' divides: in "--b=1=2" eq is 3, which gives the name "b" and the value
      // "1=2".
      size_t eq = a.find('=');
      if (eq == std::string::npos) {
        AppendSwitch(a.substr(2));
      } else {
        AppendSwitchWithValue(a.substr(2, eq - 2), a.substr(eq + 1));
      }
    } else {
      args_.push_back(a);
    }
  }
}

bool CommandLine::HasSwitch(const std::string& name) const {
  for (const auto& s : switches_) {
    if (s.first == name) return true;
  }
  return false;
}

std::string CommandLine::GetSwitchValue(const std::string& name) const {
  for (const auto& s : switches_) {
    if (s.first == name) return s.second;
  }
  return "";
}

void CommandLine::AppendSwitchWithValue(const std::string& name, const std::string& value) {
  for (auto& s : switches_) {
    if (s.first == name) {
      s.second = value;
      return;
    }
  }
  switches_.emplace_back(name, value);
}

void CommandLine::RemoveSwitch(const std::string& name) {
  std::erase_if(switches_, [&](const auto& s) { return s.first == name; });
}

std::vector<std::string> CommandLine::GetArgv() const {
  std::vector<std::string> out{program_};
  // An empty value is written without '=', so "--c=" comes back as "--c"; GetSwitchValue gives ""
  // for both.
  for (const auto& [k, v] : switches_) out.push_back(v.empty() ? "--" + k : "--" + k + "=" + v);
  // Without this mark an argument such as "--e" would be read as a switch when the result is
  // parsed again.
  if (!args_.empty()) out.push_back("--");
  out.insert(out.end(), args_.begin(), args_.end());
  return out;
}

std::string CommandLine::GetCommandLineString() const {
  std::string out;
  for (const std::string& a : GetArgv()) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

ProcessRole DetectProcessRole(const CommandLine& cl) {
  // Presence is tested first because a bare "--type" also has the value "", yet counts as Other.
  if (!cl.HasSwitch("type")) return ProcessRole::Browser;
  std::string t = cl.GetSwitchValue("type");
  return t == "renderer" || t == "zygote" ? ProcessRole::Renderer : ProcessRole::Other;
}

}  // namespace tolvan::shell
