// Account name comparison.
#pragma once

#include <string>
#include <string_view>

namespace orvexa::user::platform {

// Whether two account names are the same account: equal code point by code
// point under Unicode simple case folding. Nothing is trimmed or normalized.
// Bytes that are not valid UTF-8 compare only with themselves.
bool SameUsername(std::string_view a, std::string_view b);

// The name's key for look-ups: two names are the same account (SameUsername)
// exactly when their keys are equal. Not a name itself: only for comparing.
std::string FoldUsername(std::string_view name);

}  // namespace orvexa::user::platform
