// orvexactl: the operator's command for the Orvexa agent. See cli.h and
// `orvexactl --help`.
#include <iostream>
#include <string>
#include <vector>

#include "tools/orvexactl/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return orvexa::ctl::Run(args, std::cout, std::cerr);
}
