// Test support: a folder standing for /etc with the account files the
// name service side reads (passwd, group, login.defs), written from text.
#pragma once

#include <fstream>
#include <string>

#include "lib/utils/testing/temp_dir.h"

namespace orvexa::nss::agent::testing {

inline constexpr const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
    "Alice:x:1000:1000:Alice Local:/home/Alice:/bin/bash\n";
inline constexpr const char* kGroup =
    "root:x:0:\n"
    "wheel:x:10:\n"
    "sudo:x:27:Alice\n"
    "users:x:100:\n"
    "nogroup:x:65534:\n"
    "Alice:x:1000:\n"
    "shared:x:200100:\n";
inline constexpr const char* kLoginDefs = "UID_MIN 1000\nUID_MAX 60000\n";

class EtcFixture {
 public:
  EtcFixture(const std::string& passwd = kPasswd, const std::string& group = kGroup) {
    Write("passwd", passwd);
    Write("group", group);
    Write("login.defs", kLoginDefs);
  }
  void Write(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }
  const std::string& Path() const { return dir_.Path(); }

 private:
  orvexa::testing::TempDir dir_;
};

}  // namespace orvexa::nss::agent::testing
