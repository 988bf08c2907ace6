// JSON from outside (the directory's messages, the sign-in socket's frames):
// the depth check and the parser never crash, whatever the bytes, and what
// they accept writes out to a text that reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/utils/json_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = orvexa::utils::ParseJson(text);
  if (!doc) return 0;
  // The parser accepts invalid UTF-8 inside strings; writing replaces it.
  const std::string out = doc->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!orvexa::utils::ParseJson(out)) std::abort();
  return 0;
}
