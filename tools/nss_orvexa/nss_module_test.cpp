// What the built libnss_orvexa.so.2 links and exports.
#include <dlfcn.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/utils/run_program.h"

namespace orvexa::nss {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::string Readelf(const std::vector<std::string>& args) {
  utils::ProgramRun run;
  run.argv = {"readelf", "--wide"};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.argv.push_back(ORVEXA_NSS_MODULE);
  auto out = utils::RunProgram(run);
  EXPECT_TRUE(out.has_value() && out->Succeeded()) << (out ? out->Describe() : out.error().Text());
  return out ? out->out : "";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(NssModule, NeedsTheCLibraryAlone) {
  std::vector<std::string> needed;
  std::string soname;
  for (const std::string& line : Lines(Readelf({"--dynamic"}))) {
    std::size_t open = line.find('['), close = line.rfind(']');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string value = line.substr(open + 1, close - open - 1);
    if (line.find("(NEEDED)") != std::string::npos) needed.push_back(value);
    if (line.find("(SONAME)") != std::string::npos) soname = value;
  }
  EXPECT_THAT(needed, ElementsAre("libc.so.6"));
  EXPECT_EQ(soname, "libnss_orvexa.so.2");
}

TEST(NssModule, ExportsTheEntryPointsAlone) {
  // readelf --dyn-syms: Num: Value Size Type Bind Vis Ndx Name
  std::set<std::string> exported;
  for (const std::string& line : Lines(Readelf({"--dyn-syms"}))) {
    std::istringstream fields(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    if (ndx == "UND" || ndx == "Ndx" || bind == "LOCAL") continue;
    exported.insert(name.substr(0, name.find('@')));
  }
  EXPECT_THAT(exported, UnorderedElementsAre("_nss_orvexa_getpwnam_r", "_nss_orvexa_getpwuid_r",
                                             "_nss_orvexa_getgrnam_r", "_nss_orvexa_getgrgid_r",
                                             "_nss_orvexa_getspnam_r", "_nss_orvexa_initgroups_dyn"));
}

TEST(NssModule, LoadsWithEveryReferenceBound) {
  void* module = ::dlopen(ORVEXA_NSS_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  EXPECT_NE(::dlsym(module, "_nss_orvexa_getpwnam_r"), nullptr);
  EXPECT_EQ(::dlsym(module, "_ZN6orvexa3nss8GetPwNamERKNS0_7SourcesEPKcP6passwdPcmPi"), nullptr);
  ::dlclose(module);
}

}  // namespace
}  // namespace orvexa::nss
