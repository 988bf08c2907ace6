// The nss_agent package's component logger.
#pragma once

#include "lib/logger/logger.h"

namespace orvexa::nss::agent {

// Every file of the package logs through this one logger, made while the
// process initializes.
inline logger::CLogger& log = logger::New("lib_nss_agent");

}  // namespace orvexa::nss::agent
