/*
 * Turns a JSON message into text by handing it to utils::DumpJson.
 */
#include "lib/ipc/wire/records.h"

#include "lib/utils/json.h"

namespace orvexa::ipc {

std::string EncodeJson(const Json& j) { return utils::DumpJson(j); }

}  // namespace orvexa::ipc
