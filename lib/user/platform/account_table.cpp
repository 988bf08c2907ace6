#include "lib/user/platform/account_table.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "lib/base/text.h"

#include "lib/user/platform/log.h"
#include "lib/user/platform/username.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/utils/json_input.h"

namespace orvexa::user::platform {

namespace {

using ojson = nlohmann::ordered_json;
using namespace std::string_view_literals;

// Thrown only inside this file while decoding, turned into an error at the
// edge.
struct Corrupt {
  // Names the place and the fault, for example "accounts[2].uid is not a user id".
  std::string what;
};

// A missing key yields a shared null, so callers treat an absent key and an explicit null alike.
// Otherwise the reference points into `obj` and is valid only as long as that is.
const ojson& Member(const ojson& obj, const char* key) {
  static const ojson null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

std::string TakeString(const ojson& v, const std::string& where) {
  if (!v.is_string()) throw Corrupt{where + " is not a text"};
  return v.get<std::string>();
}

std::vector<std::string> TakeStrings(const ojson& v, const std::string& where) {
  if (!v.is_array()) throw Corrupt{where + " is not a list"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    out.push_back(TakeString(v[i], where + "[" + std::to_string(i) + "]"));
  }
  return out;
}

// Collects the members whose keys are not in `known`. The result stays null when there are none
// and becomes an object with the first insertion; AppendExtra and SerializePlain accept both
// forms.
ojson Unknown(const ojson& obj, std::initializer_list<const char*> known) {
  ojson extra;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool is_known = false;
    for (const char* k : known) is_known = is_known || it.key() == k;
    if (!is_known) extra[it.key()] = it.value();
  }
  return extra;
}

// Only the name is required. The other known keys keep the defaults of LocalAccount when absent or
// null, but a value of the wrong type makes the whole table corrupt.
LocalAccount TakeAccount(const ojson& v, const std::string& where) {
  if (!v.is_object()) throw Corrupt{where + " is not an object"};
  LocalAccount a;
  a.name = TakeString(Member(v, "name"), where + ".name");
  if (const ojson& f = Member(v, "full_name"); !f.is_null()) {
    a.full_name = TakeString(f, where + ".full_name");
  }
  if (const ojson& e = Member(v, "enabled"); !e.is_null()) {
    if (!e.is_boolean()) throw Corrupt{where + ".enabled is not true or false"};
    a.enabled = e.get<bool>();
  }
  if (const ojson& u = Member(v, "uid"); !u.is_null()) {
    // The parser holds non-negative integers as unsigned, so -1 and 1.5 fail the type test. The
    // largest 32-bit value, 4294967295, is refused as well, because as a uid it means "no user".
    if (!u.is_number_unsigned() ||
        u.get<std::uint64_t>() >= std::numeric_limits<std::uint32_t>::max()) {
      throw Corrupt{where + ".uid is not a user id"};
    }
    a.uid = static_cast<std::uint32_t>(u.get<std::uint64_t>());
  }
  if (const ojson& g = Member(v, "groups"); !g.is_null()) {
    a.groups = TakeStrings(g, where + ".groups");
  }
  a.extra = Unknown(v, {"name", "full_name", "enabled", "uid", "groups"});
  return a;
}

LocalSession TakeSession(const ojson& v, const std::string& where) {
  if (!v.is_object()) throw Corrupt{where + " is not an object"};
  LocalSession s;
  // The id is required: the null for a missing key is no integer and ends in Corrupt. Negative ids
  // are accepted, while 9223372036854775808, one above the signed maximum, is refused.
  const ojson& id = Member(v, "id");
  // An id beyond the signed range would read as another (negative) one.
  if (!id.is_number_integer() ||
      (id.is_number_unsigned() &&
       id.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    throw Corrupt{where + ".id is not a session id"};
  }
  s.id = id.get<std::int64_t>();
  s.user = TakeString(Member(v, "user"), where + ".user");
  s.extra = Unknown(v, {"id", "user"});
  return s;
}

AccountTable TakeTable(const ojson& doc) {
  if (!doc.is_object()) throw Corrupt{"the content is not an object"};
  AccountTable t;
  // The account list must be present, even if empty; groups and sessions may be left out.
  const ojson& accounts = Member(doc, "accounts");
  if (!accounts.is_array()) throw Corrupt{"accounts is missing or not a list"};
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    t.accounts.push_back(TakeAccount(accounts[i], "accounts[" + std::to_string(i) + "]"));
  }
  if (const ojson& groups = Member(doc, "groups"); !groups.is_null()) {
    if (!groups.is_object()) throw Corrupt{"groups is not an object"};
    for (auto it = groups.begin(); it != groups.end(); ++it) {
      // Kept as a list of pairs in file order, so writing the table back does not reorder the
      // groups.
      t.nesting.emplace_back(it.key(), TakeStrings(it.value(), "groups." + it.key()));
    }
  }
  if (const ojson& sessions = Member(doc, "sessions"); !sessions.is_null()) {
    if (!sessions.is_array()) throw Corrupt{"sessions is not a list"};
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      t.sessions.push_back(TakeSession(sessions[i], "sessions[" + std::to_string(i) + "]"));
    }
  }
  t.extra = Unknown(doc, {"accounts", "groups", "sessions"});
  return t;
}

// Extra members land after the known ones already in `obj`. A key that is already there would be
// overwritten, which cannot happen with what Unknown collected, since it leaves the known keys
// out.
void AppendExtra(ojson& obj, const ojson& extra) {
  if (!extra.is_object()) return;
  for (auto it = extra.begin(); it != extra.end(); ++it) obj[it.key()] = it.value();
}

}  // namespace

LocalAccount* AccountTable::Find(std::string_view name) {
  if (find_hint != nullptr) {
    auto it = find_hint->find(FoldUsername(name));
    if (it != find_hint->end() && it->second < accounts.size() && SameUsername(accounts[it->second].name, name)) {
      return &accounts[it->second];
    }
  }
  for (LocalAccount& a : accounts) {
    if (SameUsername(a.name, name)) return &a;
  }
  return nullptr;
}

const LocalAccount* AccountTable::Find(std::string_view name) const {
  // Casting const away is sound because the other overload changes nothing itself and the result
  // is const again.
  return const_cast<AccountTable*>(this)->Find(name);
}

// The index is built from the member `table_`, not from the moved-out parameter, so `table_` has
// to be declared before `first_by_key_`.
TableView::TableView(AccountTable table) : table_(std::move(table)), first_by_key_(IndexOf(table_)) {}

// Shares the index of `before` when both tables hold the same names in the same order. Disabling
// an account or changing its groups therefore costs no new index, while adding, removing, renaming
// or reordering accounts builds one.
TableView::TableView(AccountTable table, const TableView& before) : table_(std::move(table)) {
  const std::vector<LocalAccount>& was = before.table_.accounts;
  const bool same_names =
      std::equal(table_.accounts.begin(), table_.accounts.end(), was.begin(), was.end(),
                 [](const LocalAccount& a, const LocalAccount& b) { return a.name == b.name; });
  first_by_key_ = same_names ? before.first_by_key_ : IndexOf(table_);
}

std::shared_ptr<const TableView::Index> TableView::IndexOf(const AccountTable& table) {
  auto index = std::make_shared<Index>();
  index->reserve(table.accounts.size());
  for (std::size_t i = 0; i < table.accounts.size(); ++i) {
    // emplace keeps an existing entry, so among names with the same folded form the first position
    // stays. Positions rather than pointers are stored, which lets views with different tables
    // share one index.
    index->emplace(FoldUsername(table.accounts[i].name), i);
  }
  return index;
}

const LocalAccount* TableView::Find(std::string_view name) const {
  const std::string key = FoldUsername(name);
  auto it = first_by_key_->find(key);
  if (!index_unsure_) return it == first_by_key_->end() ? nullptr : &table_.accounts[it->second];
  if (it != first_by_key_->end() && it->second < table_.accounts.size() &&
      FoldUsername(table_.accounts[it->second].name) == key) {
    return &table_.accounts[it->second];
  }
  first_by_key_ = IndexOf(table_);
  index_unsure_ = false;
  return Find(name);
}

Result<bool> TableView::ChangeInPlace(const std::function<Result<bool>(AccountTable&)>& change) {
  // The index as it is: a position a change left behind fails its check.
  table_.find_hint = first_by_key_.get();
  Result<bool> changed = change(table_);
  table_.find_hint = nullptr;
  if (changed && *changed) index_unsure_ = true;
  return changed;
}

// Returns the direct groups first, then those reached through nesting, each once. With the account
// in "dev", "dev" nested in "staff" and "staff" in both "users" and "dev", the result is dev,
// staff, users.
std::vector<std::string> AccountTable::GroupsOf(const LocalAccount& account) const {
  std::vector<std::string> out;
  auto seen = [&](const std::string& g) {
    for (const std::string& o : out) {
      if (SameUsername(o, g)) return true;
    }
    return false;
  };
  for (const std::string& g : account.groups) {
    if (!seen(g)) out.push_back(g);
  }
  // Breadth first through the nesting; `out` grows while it is walked.
  for (std::size_t i = 0; i < out.size(); ++i) {
    // `out[i]` is looked up by index each time, because adding a parent can move the strings and
    // would invalidate an iterator or reference.
    for (const auto& [group, parents] : nesting) {
      if (!SameUsername(group, out[i])) continue;
      for (const std::string& p : parents) {
        // Skipping groups already listed is also what ends the walk when the nesting forms a
        // cycle.
        if (!seen(p)) out.push_back(p);
      }
    }
  }
  return out;
}

Result<AccountTable> ParseAccountTable(std::string_view text, const std::string& path) {
  // Other programs write the file: its nesting is bounded before the
  // document is built, since copying and writing it recurse.
  auto doc = utils::ParseJson<ojson>(text);
  if (!doc) return Failf("the local account table '{}' is corrupt ({})", path, doc.error());
  try {
    return TakeTable(*doc);
  } catch (const Corrupt& c) {
    return Failf("the local account table '{}' is corrupt ({})", path, c.what);
  } catch (const nlohmann::json::exception& e) {
    return Failf("the local account table '{}' is corrupt ({})", path, e.what());
  }
}

namespace {

// Builds the document in the key order that SerializePlain writes by hand; a change to keys or
// order here has to be made there too.
ojson TableDocument(const AccountTable& table) {
  ojson doc = ojson::object();
  ojson accounts = ojson::array();
  for (const LocalAccount& a : table.accounts) {
    ojson o = ojson::object();
    o["name"] = a.name;
    o["full_name"] = a.full_name;
    o["enabled"] = a.enabled;
    // An account without a uid gets no "uid" key, and TakeAccount reads that back as unset.
    if (a.uid) o["uid"] = *a.uid;
    o["groups"] = a.groups;
    AppendExtra(o, a.extra);
    accounts.push_back(std::move(o));
  }
  doc["accounts"] = std::move(accounts);
  ojson groups = ojson::object();
  // Assigning by key means a group listed twice keeps its last parents only, one reason
  // SerializePlain declines such a table.
  for (const auto& [group, parents] : table.nesting) groups[group] = parents;
  doc["groups"] = std::move(groups);
  ojson sessions = ojson::array();
  for (const LocalSession& s : table.sessions) {
    ojson o = ojson::object();
    o["id"] = s.id;
    o["user"] = s.user;
    AppendExtra(o, s.extra);
    sessions.push_back(std::move(o));
  }
  doc["sessions"] = std::move(sessions);
  AppendExtra(doc, table.extra);
  return doc;
}

// Appends `s` as a JSON string, escaped as the JSON library escapes it.
// Runs of bytes that need no escape go in whole.
void AppendString(std::string& out, std::string_view s) {
  // The cast matters where char is signed: the bytes of "ë" would be negative and count as control
  // characters. UTF-8 text is written unescaped, as dump does with its ASCII option off.
  auto as_is = [](char ch) { return ch != '"' && ch != '\\' && static_cast<unsigned char>(ch) >= 0x20; };
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::size_t run = i;
    while (run < s.size() && as_is(s[run])) ++run;
    out.append(s.substr(i, run - i));
    if (run == s.size()) break;
    // Moves to the byte that needs an escape; the loop's own step then passes it. For a"b the
    // first round writes a and the escaped quote, and the second starts at b.
    i = run;
    const char ch = s[i];
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04x}", static_cast<unsigned char>(ch));  // another control byte
    }
  }
  out.push_back('"');
}

void AppendNumber(std::string& out, std::uint32_t n) {
  // A 32-bit number has at most 10 digits, so the conversion always fits and `ec` needs no check.
  std::array<char, 16> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), n);
  out.append(digits.data(), end);
}

// A list of strings as the JSON library lays it out at `indent`.
void AppendStrings(std::string& out, const std::vector<std::string>& list, std::string_view indent) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    out += indent;
    out += "  ";
    AppendString(out, list[i]);
    out += i + 1 < list.size() ? ",\n"sv : "\n"sv;
  }
  out += indent;
  out.push_back(']');
}

// The document written directly, for the usual table: no unknown keys, no
// group named twice, every text UTF-8. Nothing for any other table, which
// goes through the JSON library instead.
std::optional<std::string> SerializePlain(const AccountTable& table) {
  auto plain = [](const ojson& extra) { return extra.is_null() || (extra.is_object() && extra.empty()); };
  if (!plain(table.extra)) return std::nullopt;
  std::string out;
  // Only an estimate of the size; longer texts make the string grow.
  out.reserve(64 + table.accounts.size() * 128);
  out += "{\n  \"accounts\": ";
  if (table.accounts.empty()) out += "[]";
  else out += "[\n";
  for (std::size_t i = 0; i < table.accounts.size(); ++i) {
    const LocalAccount& a = table.accounts[i];
    if (!plain(a.extra) || !IsUtf8(a.name) || !IsUtf8(a.full_name)) return std::nullopt;
    for (const std::string& g : a.groups) {
      if (!IsUtf8(g)) return std::nullopt;
    }
    out += "    {\n      \"name\": ";
    AppendString(out, a.name);
    out += ",\n      \"full_name\": ";
    AppendString(out, a.full_name);
    out += a.enabled ? ",\n      \"enabled\": true"sv : ",\n      \"enabled\": false"sv;
    if (a.uid) {
      out += ",\n      \"uid\": "sv;
      AppendNumber(out, *a.uid);
    }
    out += ",\n      \"groups\": ";
    AppendStrings(out, a.groups, "      ");
    // The last account also closes the list, which is why an empty table was completed with []
    // above.
    out += i + 1 < table.accounts.size() ? "\n    },\n"sv : "\n    }\n  ]"sv;
  }
  out += ",\n  \"groups\": ";
  if (table.nesting.empty()) out += "{}";
  else out += "{\n";
  std::set<std::string_view> named;
  for (std::size_t i = 0; i < table.nesting.size(); ++i) {
    const auto& [group, parents] = table.nesting[i];
    // Names are compared byte for byte, as JSON keys are: "Dev" and "dev" count as two groups
    // here. The set holds views into `table`, which does not change during the call.
    if (!named.insert(group).second || !IsUtf8(group)) return std::nullopt;
    for (const std::string& p : parents) {
      if (!IsUtf8(p)) return std::nullopt;
    }
    out += "    ";
    AppendString(out, group);
    out += ": ";
    AppendStrings(out, parents, "    ");
    out += i + 1 < table.nesting.size() ? ",\n" : "\n  }";
  }
  out += ",\n  \"sessions\": ";
  if (table.sessions.empty()) out += "[]";
  else out += "[\n";
  for (std::size_t i = 0; i < table.sessions.size(); ++i) {
    const LocalSession& se = table.sessions[i];
    if (!plain(se.extra) || !IsUtf8(se.user)) return std::nullopt;
    // Doubled braces are fmt's way to write a single one.
    out += fmt::format("    {{\n      \"id\": {},\n      \"user\": ", se.id);
    AppendString(out, se.user);
    out += i + 1 < table.sessions.size() ? "\n    },\n" : "\n    }\n  ]";
  }
  out += "\n}\n";
  return out;
}

// The file's content when it reads back as exactly `table`; nothing when
// some text is not UTF-8 (written with replacement characters, it would
// read back otherwise).
std::optional<std::string> SerializeExactly(const AccountTable& table) {
  if (auto plain = SerializePlain(table)) return plain;
  try {
    // With the strict handler dump throws on invalid UTF-8, which the catch turns into an empty
    // result.
    return TableDocument(table).dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string SerializeAccountTable(const AccountTable& table) {
  if (auto plain = SerializePlain(table)) return *plain;
  // Text that is not UTF-8 is written with replacement characters rather
  // than failing the whole change.
  return TableDocument(table).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// A path given to the store wins; the program data folder is looked up only when there is none.
Result<std::string> FileAccountStore::Path() const {
  if (!path_.empty()) return path_;
  auto base = utils::ProgramDataFolder();
  if (!base) {
    return Fail(WrapF(base.error(), "unable to locate the local account table ({})",
                      base.error()));
  }
  return utils::JoinPath(*base, kAccountTableFile);
}

Result<std::shared_ptr<const TableView>> FileAccountStore::SnapshotAt(const std::string& path) {
  // A corrupt table says so itself; only a failed read is labelled here.
  bool corrupt = false;
  auto table = cache_.Get(path, [&](std::string_view bytes) {
    auto parsed = ParseAccountTable(bytes, path);
    // Set through the reference when parsing fails, so the code after Get can tell a bad table
    // from a file that could not be read and avoid wrapping the former's message twice.
    corrupt = !parsed;
    if (!parsed) return Result<TableView>(Fail(parsed.error()));
    return Result<TableView>(TableView(std::move(*parsed)));
  });
  if (!table && !corrupt) {
    return Fail(WrapF(table.error(), "unable to read the local account table '{}' ({})", path,
                      table.error()));
  }
  return table;
}

Result<std::shared_ptr<const TableView>> FileAccountStore::BatchBase(Batch& batch) {
  if (batch.base) return batch.base;
  auto path = Path();
  if (!path) return Fail(path.error());
  auto base = SnapshotAt(*path);
  if (!base) return Fail(base.error());
  batch.base = *base;
  return batch.base;
}

Result<std::shared_ptr<const TableView>> FileAccountStore::Snapshot() {
  if (Batch* batch = OwnBatch()) {
    if (batch->table) return std::shared_ptr<const TableView>(batch->table);
    return BatchBase(*batch);
  }
  auto path = Path();
  if (!path) return Fail(path.error());
  return SnapshotAt(*path);
}

Result<AccountTable> FileAccountStore::Read() {
  auto view = Snapshot();
  if (!view) return Fail(view.error());
  // Copies the table out of the shared view, so the caller can change the result without affecting
  // other readers.
  return (*view)->Table();
}

Result<std::shared_ptr<const TableView>> FileAccountStore::LockedSnapshot(const std::string& path,
                                                                          utils::FileLock& lock) {
  if (auto r = lock.Lock(path + ".lock"); !r) {
    return Fail(WrapF(r.error(), "unable to lock the local account table '{}' ({})", path, r.error()));
  }
  return SnapshotAt(path);
}

Result<void> FileAccountStore::Update(const Change& change) {
  if (Batch* batch = OwnBatch()) return UpdateInBatch(*batch, change);
  auto path = Path();
  if (!path) return Fail(path.error());
  utils::FileLock lock(lock_wait_);
  auto current = LockedSnapshot(*path, lock);
  if (!current) return Fail(current.error());
  AccountTable table = (*current)->Table();
  auto changed = change(table);
  if (!changed) return Fail(changed.error());
  if (!*changed) return Ok();
  return WriteTable(*path, std::move(table), current->get());
}

Result<void> FileAccountStore::WriteTable(const std::string& path, AccountTable table,
                                          const TableView* before) {
  std::optional<std::string> exact = SerializeExactly(table);
  const std::string text = exact ? *exact : SerializeAccountTable(table);
  // The table keeps its mode and owner (0644 only if it had vanished).
  if (auto r = utils::WriteFile(path, text, 0644); !r) {
    cache_.Forget();
    return Fail(WrapF(r.error(), "unable to write the local account table '{}' ({})", path,
                      r.error()));
  }
  if (!exact) {
    cache_.Forget();
  } else if (before != nullptr) {
    cache_.Put(path, std::make_shared<const TableView>(std::move(table), *before));
  } else {
    cache_.Put(path, std::make_shared<const TableView>(std::move(table)));
  }
  return Ok();
}

FileAccountStore::Batch* FileAccountStore::OwnBatch() {
  std::lock_guard lock(batch_mu_);
  return batch_ && batch_->owner == std::this_thread::get_id() ? &*batch_ : nullptr;
}

void FileAccountStore::BeginBatch() {
  std::unique_lock lock(batch_mu_);
  if (batch_ && batch_->owner == std::this_thread::get_id()) {
    ++batch_->depth;
    return;
  }
  // One batch at a time: another thread's batch is a short span of changes.
  batch_done_.wait(lock, [this] { return !batch_; });
  batch_.emplace();
  batch_->owner = std::this_thread::get_id();
  batch_->depth = 1;
}

Result<void> FileAccountStore::UpdateInBatch(Batch& batch, const Change& change) {
  if (auto base = BatchBase(batch); !base) return Fail(base.error());
  // Copied once; again only when a reader still holds the batch's table.
  if (!batch.table || batch.table.use_count() > 1) {
    const TableView& from = batch.table ? *batch.table : *batch.base;
    batch.table = std::make_shared<TableView>(from.Table(), from);
  }
  auto changed = batch.table->ChangeInPlace(change);
  if (!changed) return Fail(changed.error());
  if (*changed) batch.changes.push_back(change);
  return Ok();
}

Result<void> FileAccountStore::EndBatch() {
  Batch batch;
  {
    std::lock_guard lock(batch_mu_);
    if (!batch_ || batch_->owner != std::this_thread::get_id()) return Ok();
    if (--batch_->depth > 0) return Ok();
    batch = std::move(*batch_);
    batch_.reset();
    batch_done_.notify_all();
  }
  if (batch.changes.empty()) return Ok();
  auto path = Path();
  if (!path) return Fail(path.error());
  utils::FileLock lock(lock_wait_);
  auto current = LockedSnapshot(*path, lock);
  if (!current) return Fail(current.error());
  if (*current == batch.base) {
    AccountTable table = batch.table.use_count() == 1 ? std::move(*batch.table).TakeTable() : batch.table->Table();
    return WriteTable(*path, std::move(table), nullptr);
  }
  // Another program changed the table meanwhile (or the file was read again
  // for being new): the changes again, over its table, finding accounts by
  // its index.
  TableView table((*current)->Table(), **current);
  bool changed = false;
  for (const Change& change : batch.changes) {
    Result<bool> r = table.ChangeInPlace(change);
    if (!r) {
      log.Warning("a held change of the local account table no longer applies ({})", r.error());
      continue;
    }
    changed = changed || *r;
  }
  if (!changed) return Ok();
  return WriteTable(*path, std::move(table).TakeTable(), current->get());
}

// Default for stores that supply only Read: each call copies the table and builds a new index.
Result<std::shared_ptr<const TableView>> AccountStore::Snapshot() {
  auto table = Read();
  if (!table) return Fail(table.error());
  return std::make_shared<const TableView>(std::move(*table));
}

// Returns a copy, so the caller holds no reference into the table once the mutex is released.
Result<AccountTable> MemoryAccountStore::Read() {
  std::lock_guard lock(mu_);
  if (read_error_) return Fail(*read_error_);
  return table_;
}

Result<void> MemoryAccountStore::Update(const Change& change) {
  std::lock_guard lock(mu_);
  if (read_error_) return Fail(*read_error_);
  // Changed in place: every change of the account layer checks before it
  // touches the table, so a failing change leaves it as it was.
  auto changed = change(table_);
  // The returned flag is not needed here: there is no file to write, and the edit is already in
  // place.
  if (!changed) return Fail(changed.error());
  return Ok();
}

// Unlike Read, this answers even while a read error is set.
AccountTable MemoryAccountStore::Table() {
  std::lock_guard lock(mu_);
  return table_;
}

void MemoryAccountStore::SetTable(AccountTable table) {
  std::lock_guard lock(mu_);
  table_ = std::move(table);
}

// While an error is set, Read and Update fail with it and the table stays unchanged by them;
// nullopt clears it.
void MemoryAccountStore::SetReadError(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  read_error_ = std::move(err);
}

}  // namespace orvexa::user::platform
