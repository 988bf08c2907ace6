// The agent's stores as an outsider finds them after a fault: which files
// of the data folder are SQLite databases, whether each passes SQLite's own
// integrity check, and which activity records the cache still holds, each
// in the form the directory receives it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace orvexa::system_test {

// Every SQLite database below `folder` (by its header, or by the name
// ending ".db" for a file still empty), sorted.
std::vector<std::string> SqliteStores(const std::string& folder);

// The answer of `PRAGMA integrity_check` ("ok" when the store is sound), or
// why the store could not be opened or read.
std::string IntegrityCheck(const std::string& path);

// The activity records of the cache at `path`, each as the key the
// directory's record of it has (see ActivityKey), with how often it occurs.
// Read from a copy in `scratch` that takes the journal along, so SQLite's
// recovery of an interrupted write runs on the copy, not on the agent's file.
Result<std::map<std::string, int>> CachedActivities(const std::string& path,
                                                    const std::string& scratch);

// A record's identity on both sides: its time in milliseconds and its text.
std::string ActivityKey(long long timestamp_ms, const std::string& text);

}  // namespace orvexa::system_test
