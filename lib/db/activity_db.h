// The activity cache: activity records waiting for their upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/db/base_db.h"
#include "lib/base/error.h"

namespace orvexa::db {

inline constexpr const char* kActivityDbFile = "activity.db";
inline constexpr const char* kActivityTable = "activity_cache";

inline constexpr int InfoActivityLevel = 0;
inline constexpr int WarningActivityLevel = 1;
inline constexpr int ErrorActivityLevel = 2;

// One cached activity.
struct ActivityCtx {
  std::uint64_t ID = 0;  // assigned by the cache
  int Level = InfoActivityLevel;
  std::chrono::system_clock::time_point LogTime{};
  std::string Actor{};
  std::string Event{};  // the event identifier
  std::vector<std::string> DisplayArgs{};

  // The arguments as a JSON array; bytes that are not UTF-8 become U+FFFD.
  std::string MarshalDisplayArgs() const;
  // Reads the arguments back from their JSON text ("null" gives none).
  Result<void> UnmarshalDisplayArgs(const std::string& text);

  friend bool operator==(const ActivityCtx&, const ActivityCtx&) = default;
};

// The stored form of a time: local date and time, up to nine fraction digits
// without trailing zeros, and the numeric zone offset
// ("2021-10-14 09:05:03.123+08:00").
std::string FormatLogTime(std::chrono::system_clock::time_point t);
// Reads that form back (also with "T" between date and time, "Z" or no zone,
// which means UTC).
Result<std::chrono::system_clock::time_point> ParseLogTime(std::string_view text);

class activityDb : public baseDb {
 public:
  // Opens activity.db in the data folder, or the database at `path`. Does
  // nothing when the store is open.
  Result<void> Init();
  Result<void> InitWithPath(const std::string& path);

  // Adds the records in one transaction; their ids are assigned here.
  Result<void> InsertActivityCache(const std::vector<ActivityCtx>& records);
  // Deletes the records of the ids in one transaction; unknown ids are fine.
  Result<void> DeleteActivityCache(const std::vector<std::uint64_t>& ids);
  // The first `limit` records by ascending id.
  Result<std::vector<ActivityCtx>> ListActivityCache(int limit);

 private:
  std::mutex activity_mu_;  // serializes every operation of the cache
};

}  // namespace orvexa::db

template <>
struct fmt::formatter<orvexa::db::ActivityCtx> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvexa::db::ActivityCtx& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(
        fmt::format("{{{} {} {} {} {} {}}}", a.ID, a.Level, orvexa::db::FormatLogTime(a.LogTime),
                    a.Actor, a.Event, a.MarshalDisplayArgs()),
        ctx);
  }
};
