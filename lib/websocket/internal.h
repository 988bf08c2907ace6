// Shared by the translation units of this package only.
#pragma once

#include "lib/logger/logger.h"

namespace orvexa::websocket::detail {

// The package's component logger, "lib_websocket".
logger::CLogger& Log();

}  // namespace orvexa::websocket::detail
