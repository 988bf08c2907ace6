// Test support: sends one component logger's lines to a file of its own for
// the life of the object, so a test can look for the lines it expects.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "lib/logger/logger.h"
#include "lib/utils/testing/temp_dir.h"

namespace orvexa::logger::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view component) {
    path_ = dir_ / "captured.log";
    for (logger::CLogger* l : logger::Loggers()) {
      if (l->Component() == component) {
        l->SetWriter(logger::WriterFor(path_));
        captured_ = l;
      }
    }
  }
  ~LogCapture() {
    if (captured_ != nullptr) captured_->SetWriter(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Whether a line's message holds `text` (compared in the escaped form the
  // log file gives quotes, backslashes and line breaks).
  bool Contains(std::string_view text) const {
    return Text().find(Escaped(text)) != std::string::npos;
  }
  static std::string Escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out.push_back(c);
      }
    }
    return out;
  }

 private:
  orvexa::testing::TempDir dir_;
  std::string path_;
  logger::CLogger* captured_ = nullptr;
};

}  // namespace orvexa::logger::testing
