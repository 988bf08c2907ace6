// Reading the small JSON records of the sign-in socket the way its clients
// expect: a null document is an empty record, keys match exactly or else
// without regard to letter case, a missing or null key leaves the field as it
// was, and a value of the wrong type is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ipc/wire/records.h"
#include "lib/base/error.h"

namespace orvexa::ipc {

// Parses `text` as one record: an object, or null (an empty record).
// Anything else, text that is not JSON, or text nested deeper than
// utils::kMaxJsonDepth is an error; the error names its kind and byte
// position, never the text.
Result<Json> ParseRecord(std::string_view text);

// The value of `key`, or nullptr when the key is missing.
const Json* FindField(const Json& record, std::string_view key);

// Each reads `key` of `record` into `out`; a missing key or null leaves `out`
// unchanged.
Result<void> ReadField(const Json& record, std::string_view key, std::string& out);
Result<void> ReadField(const Json& record, std::string_view key, bool& out);
Result<void> ReadField(const Json& record, std::string_view key, std::int64_t& out);
Result<void> ReadField(const Json& record, std::string_view key, std::uint64_t& out);
Result<void> ReadField(const Json& record, std::string_view key, int& out);
Result<void> ReadField(const Json& record, std::string_view key, std::vector<std::string>& out);
// A binary value given as standard base64 text.
Result<void> ReadBase64Field(const Json& record, std::string_view key, std::string& out);

}  // namespace orvexa::ipc
