// The package's component logger.

#include "lib/websocket/internal.h"

namespace orvexa::websocket::detail {

logger::CLogger& Log() {
  static logger::CLogger& l = logger::New("lib_websocket");
  return l;
}

}  // namespace orvexa::websocket::detail
