#include "lib/db/activity_db.h"

#include <charconv>
#include <ctime>

#include <nlohmann/json.hpp>

#include "lib/utils/config.h"

namespace orvexa::db {

namespace {

// AUTOINCREMENT keeps an id from being handed out again after its row is deleted, even when it was
// the highest. IF NOT EXISTS lets an existing database be opened again with its rows intact.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS activity_cache ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "level INTEGER NOT NULL, "
    "log_time TIMESTAMP NOT NULL, "
    "actor TEXT NOT NULL, "
    "event TEXT NOT NULL, "
    "display_args JSON NOT NULL)";

using namespace std::chrono;

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // The length check comes before any read, and `pos` and `out` change only when all `n` digits
  // are there.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += n;
  return true;
}

// The end of the text counts as a mismatch, and `pos` moves only on a match.
bool Expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string ActivityCtx::MarshalDisplayArgs() const {
  try {
    // Bytes that are not UTF-8 become U+FFFD: the record is kept, and can
    // still be formatted, rather than stored without its arguments.
    return nlohmann::json(DisplayArgs).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

Result<void> ActivityCtx::UnmarshalDisplayArgs(const std::string& text) {
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    if (j.is_null()) {
      DisplayArgs.clear();
      return Ok();
    }
    // get() throws when an element is not a string, as in "[1]". The assignment happens after the
    // conversion, so a failure leaves the old arguments in place.
    DisplayArgs = j.get<std::vector<std::string>>();
    return Ok();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

std::string FormatLogTime(system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Rounding down, not towards zero, keeps the fraction non-negative for times before 1970: -0.5 s
  // becomes -1 s plus 500000000 ns.
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits must come before the trimming, since leading zeros carry the value: 1
    // ns gives "000000001" and 123000000 ns gives "123". The loop stops at a non-zero digit
    // because nanos is not 0.
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // With the sign taken off first, both divisions work on a positive number: -19800 s gives 5
  // hours and 30 minutes, written "-05:30".
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  return out;
}

Result<system_clock::time_point> ParseLogTime(std::string_view s) {
  std::size_t p = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  auto bad = [&] { return Failf("cannot parse time '{}'", s); };
  if (!Digits(s, p, 4, year) || !Expect(s, p, '-') || !Digits(s, p, 2, month) ||
      !Expect(s, p, '-') || !Digits(s, p, 2, day)) {
    return bad();
  }
  if (p >= s.size() || (s[p] != ' ' && s[p] != 'T')) return bad();
  ++p;
  if (!Digits(s, p, 2, hour) || !Expect(s, p, ':') || !Digits(s, p, 2, minute) ||
      !Expect(s, p, ':') || !Digits(s, p, 2, second)) {
    return bad();
  }
  std::int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    int digits = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits after the ninth are read past but not counted, so nanos stays below one second.
      if (digits < 9) {
        nanos = nanos * 10 + (s[p] - '0');
        ++digits;
      }
      ++p;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".123" is read as 123 with three digits, and six
    // more factors of ten make 123000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  // Seconds to the east of UTC. It stays 0 for "Z" and for a text without a zone.
  int offset = 0;
  if (p < s.size()) {
    if (s[p] == 'Z' && p + 1 == s.size()) {
      ++p;
    } else if (s[p] == '+' || s[p] == '-') {
      const int sign = s[p] == '-' ? -1 : 1;
      ++p;
      int oh = 0, om = 0;
      if (!Digits(s, p, 2, oh) || !Expect(s, p, ':') || !Digits(s, p, 2, om)) return bad();
      offset = sign * (oh * 3600 + om * 60);
    } else {
      return bad();
    }
  }
  // Anything left after the zone makes the whole text invalid.
  if (p != s.size()) return bad();
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses dates that do not exist, such as month 13. Second 60 is let through and the sum
  // below carries it into the next minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  // The text holds local time, so the offset is subtracted: 09:05:03 with +08:00 loses 28800 s and
  // becomes 01:05:03 UTC.
  auto t = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} - seconds{offset};
  return time_point_cast<system_clock::duration>(t + nanoseconds{nanos});
}

// Takes no lock itself, because InitWithPath locks activity_mu_ and a std::mutex must not be
// locked twice by one thread.
Result<void> activityDb::Init() {
  auto path = utils::GetDataFolder(kActivityDbFile);
  if (!path) return Fail(path.error());
  return InitWithPath(*path);
}

Result<void> activityDb::InitWithPath(const std::string& path) {
  std::lock_guard outer(activity_mu_);
  std::lock_guard lock(mu_);
  // An open store is kept even when `path` names another database.
  if (db_ != nullptr) return Ok();
  if (auto r = OpenLocked(path); !r) return r;
  auto fail = [&](const Error& err) -> Result<void> {
    // Closed again so that a later Init tries anew.
    CloseLocked();
    return Fail(err);
  };
  if (auto r = ExecLocked("BEGIN"); !r) return fail(r.error());
  if (auto r = ExecLocked(kSchema); !r) {
    RollbackLocked();
    return fail(r.error());
  }
  // No rollback is needed here, since CommitLocked deals with a transaction that is still open.
  if (auto r = CommitLocked(); !r) return fail(r.error());
  return Ok();
}

Result<void> activityDb::InsertActivityCache(const std::vector<ActivityCtx>& records) {
  std::lock_guard outer(activity_mu_);
  const std::string sql = fmt::format(
      "INSERT INTO {} (level, log_time, actor, event, display_args) VALUES (?,?,?,?,?)",
      kActivityTable);
  return ExecSql<ActivityCtx>(records, sql, [](Stmt& s, const ActivityCtx& a) -> Result<void> {
    // The record's own ID is not bound, so SQLite assigns one.
    if (auto r = s.BindAll(a.Level, FormatLogTime(a.LogTime), a.Actor, a.Event,
                           a.MarshalDisplayArgs());
        !r) {
      return r;
    }
    return s.Exec();
  });
}

Result<void> activityDb::DeleteActivityCache(const std::vector<std::uint64_t>& ids) {
  std::lock_guard outer(activity_mu_);
  const std::string sql = fmt::format("DELETE FROM {} WHERE id=?;", kActivityTable);
  // A DELETE that matches no row still ends normally, which is why unknown ids do not fail the
  // transaction.
  return ExecSql<std::uint64_t>(ids, sql, [](Stmt& s, const std::uint64_t& id) -> Result<void> {
    if (auto r = s.BindInt(1, static_cast<std::int64_t>(id)); !r) return r;
    return s.Exec();
  });
}

Result<std::vector<ActivityCtx>> activityDb::ListActivityCache(int limit) {
  std::lock_guard outer(activity_mu_);
  const std::string sql = fmt::format(
      "SELECT id, level, log_time, actor, event, display_args FROM {} ORDER BY id ASC LIMIT ?",
      kActivityTable);
  // Declared before `stmt`, so the statement is finalized while mu_ is still held.
  std::lock_guard lock(mu_);
  auto stmt = PrepareLocked(sql);
  if (!stmt) return Fail(stmt.error());
  // SQLite reads a negative LIMIT as no limit at all.
  if (auto r = stmt->BindInt(1, limit); !r) return Fail(r.error());
  std::vector<ActivityCtx> out;
  while (true) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    ActivityCtx a;
    auto id = stmt->ColumnInt(0);
    if (!id) return Fail(id.error());
    a.ID = static_cast<std::uint64_t>(*id);
    auto level = stmt->ColumnInt(1);
    if (!level) return Fail(level.error());
    a.Level = static_cast<int>(*level);
    auto time_text = stmt->ColumnText(2);
    if (!time_text) return Fail(time_text.error());
    auto t = ParseLogTime(*time_text);
    // A time that cannot be read fails the whole listing, unlike bad arguments, which only leave
    // the record's list empty.
    if (!t) return Fail(t.error());
    a.LogTime = *t;
    auto actor = stmt->ColumnText(3);
    if (!actor) return Fail(actor.error());
    a.Actor = std::move(*actor);
    auto event = stmt->ColumnText(4);
    if (!event) return Fail(event.error());
    a.Event = std::move(*event);
    auto args = stmt->ColumnText(5);
    if (!args) return Fail(args.error());
    if (!a.UnmarshalDisplayArgs(*args)) a.DisplayArgs.clear();
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace orvexa::db
