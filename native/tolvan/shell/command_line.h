// The shell's command line: switches ("--name" or "--name=value", in order),
// then arguments; "--" ends the switches.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tolvan::shell {

class CommandLine {
 public:
  CommandLine() = default;
  CommandLine(int argc, const char* const* argv);

  const std::string& GetProgram() const { return program_; }
  bool HasSwitch(const std::string& name) const;
  // The value of the last occurrence; "" when absent or given without one.
  std::string GetSwitchValue(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& GetSwitches() const { return switches_; }
  const std::vector<std::string>& GetArguments() const { return args_; }

  void SetProgram(const std::string& p) { program_ = p; }
  void AppendSwitch(const std::string& name) { AppendSwitchWithValue(name, ""); }
  // Replaces the value when the switch is there already (it keeps its place).
  void AppendSwitchWithValue(const std::string& name, const std::string& value);
  void RemoveSwitch(const std::string& name);
  void AppendArgument(const std::string& arg) { args_.push_back(arg); }

  // Program, switches and arguments joined by blanks (arguments after "--"
  // when there are any).
  std::string GetCommandLineString() const;
  std::vector<std::string> GetArgv() const;

 private:
  std::string program_;
  std::vector<std::pair<std::string, std::string>> switches_;
  std::vector<std::string> args_;
};

enum class ProcessRole { Browser = 0, Renderer = 1, Other = 2 };

// No "type" switch: Browser; "renderer" or "zygote" (exactly): Renderer; else Other.
ProcessRole DetectProcessRole(const CommandLine& cl);

}  // namespace tolvan::shell
