// Shared between the files of the handler package.
#pragma once

#include "lib/logger/logger.h"

namespace orvexa::handler::detail {

// The package's logger ("lib_handler"), made once.
logger::CLogger& Log();

}  // namespace orvexa::handler::detail
