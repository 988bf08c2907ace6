// Test support: a fresh temporary folder, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace orvexa::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvexa-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A temporary machine-wide data folder: PROGRAMDATA points at a fresh folder
// holding Quorvane/OrvexaAgent; restored when the object goes.
class DataFolderSandbox {
 public:
  DataFolderSandbox() {
    const char* old = std::getenv("PROGRAMDATA");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    ::setenv("PROGRAMDATA", dir_.Path().c_str(), 1);
    std::filesystem::create_directories(DataFolder());
  }
  ~DataFolderSandbox() {
    if (had_old_) {
      ::setenv("PROGRAMDATA", old_.c_str(), 1);
    } else {
      ::unsetenv("PROGRAMDATA");
    }
  }
  std::string ProgramData() const { return dir_.Path(); }
  std::string DataFolder() const { return dir_.Path() + "/Quorvane/OrvexaAgent"; }
  std::string File(const std::string& name) const { return DataFolder() + "/" + name; }

 private:
  TempDir dir_;
  bool had_old_ = false;
  std::string old_;
};

}  // namespace orvexa::testing
