// Small pieces every fuzz target uses.
#pragma once

#include <cstdlib>

#include "lib/logger/logger.h"

namespace orvexa::fuzz {

// A property of the code under test failed: abort, so that libFuzzer keeps
// the input that showed it.
inline void Check(bool ok) {
  if (!ok) std::abort();
}

// Every logger made so far says nothing: a target runs thousands of inputs
// a second, and what they would log is of no use.
inline void SilenceLogs() {
  for (logger::CLogger* l : logger::Loggers()) l->SetLevel(-1);
}

}  // namespace orvexa::fuzz
