// CheckPackage: the package's control fields against the agent's package
// name and this machine's architecture.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/auto_update/auto_update.h"
#include "lib/auto_update/internal.h"
#include "lib/base/text.h"
#include "lib/utils/run_program.h"

namespace orvexa::auto_update {

namespace {

// The standard output of `argv` run to a successful end.
Result<std::string> Output(std::vector<std::string> argv, const Options& options, const Context* stop) {
  utils::ProgramRun run;
  run.argv = std::move(argv);
  run.timeout = ProgramTimeout(options.check_timeout);
  run.stop = stop;
  auto outcome = utils::RunProgram(run);
  if (!outcome) return Fail(outcome.error());
  if (!outcome->Succeeded()) return Failf("'{}': {}", run.argv[0], outcome->Describe());
  return std::move(outcome->out);
}

// "Name: value" lines as a map (continuation lines left out).
std::map<std::string, std::string> Fields(std::string_view text) {
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && !line.starts_with(' ') && !line.starts_with('\t')) {
      fields[std::string(line.substr(0, colon))] = std::string(TrimSpace(line.substr(colon + 1)));
    }
    start = end + 1;
  }
  return fields;
}

}  // namespace

Result<void> CheckPackage(const std::string& path, const Options& options, const Context* stop) {
  auto control = Output({options.package_reader, "--field", path, "Package", "Architecture"}, options, stop);
  if (!control) {
    return Fail(Errorf("cannot read the package fields of '{}': {}", path, control.error())
                    .WithCause(ErrWrongPackage));
  }
  auto machine = Output({options.architecture_reader, "--print-architecture"}, options, stop);
  if (!machine) {
    return Fail(WrapF(machine.error(), "cannot tell this machine's architecture: {}", machine.error()));
  }
  std::map<std::string, std::string> fields = Fields(*control);
  const std::string& name = fields["Package"];
  const std::string& architecture = fields["Architecture"];
  const std::string own = std::string(TrimSpace(*machine));
  if (name != kAgentPackage) {
    return Fail(Errorf("package '{}' is '{}', not '{}'", path, name, kAgentPackage).WithCause(ErrWrongPackage));
  }
  if (architecture != own) {
    return Fail(Errorf("package '{}' is for the architecture '{}', this machine's is '{}'", path,
                       architecture, own)
                    .WithCause(ErrWrongPackage));
  }
  return Ok();
}

}  // namespace orvexa::auto_update
