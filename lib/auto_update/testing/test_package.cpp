#include "lib/auto_update/testing/test_package.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "lib/base/text.h"
#include "lib/utils/run_program.h"

namespace orvexa::auto_update::testing {

std::string MakePackage(const std::string& folder, const std::string& name,
                        const std::string& architecture) {
  const std::string tree = folder + "/" + name + "_" + architecture;
  std::error_code ec;
  std::filesystem::create_directories(tree + "/DEBIAN", ec);
  if (ec) return "";
  std::ofstream(tree + "/DEBIAN/control") << "Package: " << name << "\nVersion: 1.0.0-1\n"
                                          << "Architecture: " << architecture << "\n"
                                          << "Maintainer: Orvexa Tests <tests@example.invalid>\n"
                                          << "Description: a package of the self-update's tests\n";
  const std::string deb = tree + ".deb";
  utils::ProgramRun run;
  run.argv = {"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", tree, deb};
  auto outcome = utils::RunProgram(run);
  std::filesystem::remove_all(tree, ec);
  if (!outcome || !outcome->Succeeded()) return "";
  return deb;
}

std::string MachineArchitecture() {
  utils::ProgramRun run;
  run.argv = {"dpkg", "--print-architecture"};
  auto outcome = utils::RunProgram(run);
  if (!outcome || !outcome->Succeeded()) return "";
  return std::string(TrimSpace(outcome->out));
}

std::string OtherArchitecture() { return MachineArchitecture() == "arm64" ? "amd64" : "arm64"; }

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace orvexa::auto_update::testing
