// Test support: a stand-in for a program the self-update starts (dpkg,
// systemd-run), a shell script that records its arguments.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvexa::auto_update::testing {

class StandIn {
 public:
  // Writes the script at `path`: it runs `extra` (shell text), records its
  // arguments one a line in <path>.args (whole once the file exists) and
  // exits with `status`.
  explicit StandIn(std::string path, std::string extra = "", int status = 0) : path_(std::move(path)) {
    std::ofstream(path_) << "#!/bin/sh\n"
                         << extra << "\n"
                         << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << path_ << ".part'\n"
                         << "mv '" << path_ << ".part' '" << ArgsFile() << "'\n"
                         << "exit " << status << "\n";
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }

  const std::string& Path() const { return path_; }
  std::string ArgsFile() const { return path_ + ".args"; }

  // The recorded arguments, waiting up to `timeout` for a program that runs
  // detached; nullopt when it did not run in that time.
  std::optional<std::vector<std::string>> Args(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(ArgsFile())) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(ArgsFile());
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }
  // Whether it ran (and recorded its arguments) by now.
  bool Ran() const { return std::filesystem::exists(ArgsFile()); }
  // Forgets the last run.
  void Forget() const { std::filesystem::remove(ArgsFile()); }

 private:
  std::string path_;
};

}  // namespace orvexa::auto_update::testing
