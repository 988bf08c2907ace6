#include "lib/logger/logger.h"

#include <gtest/gtest.h>

namespace orvexa::logger {
namespace {
TEST(Smoke, Formats) {
  CLogger& l = New("lib_smoke");
  l.Info("hello {}", 42);
}
}  // namespace
}  // namespace orvexa::logger
