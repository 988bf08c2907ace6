/*
 * Turns the tenant's state into JSON text and back, looks up its records, and makes the ids,
 * random keys and password verifiers that go into them. StateFile joins these to the disk: Load
 * reads and parses, while Update runs load, change, serialize and write as one step under a lock.
 * Errors travel as Result values, and JSON exceptions are caught in ParseState. Buffers with the
 * file's text are wiped after use, whether or not the step that used them succeeded.
 */
#include "tools/directory-server/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "lib/srp/password.h"
#include "lib/srp/srp.h"
#include "lib/user/platform/username.h"
#include "lib/utils/base64.h"
#include "lib/utils/files.h"
#include "lib/websocket/connection.h"

namespace orvexa::directory {

namespace {

using ojson = nlohmann::ordered_json;

// The hash parameters handed to the sign-in component with every user made
// here: the group and what the derivation hashes as the identity.
constexpr const char* kHashMeta = R"({"group":"5054A2048","identity":"id"})";

// An absent or null key leaves `out` alone, so the defaults of the record structs survive, such as
// version 1 for a user without that key. A value of the wrong type throws, which ParseState turns
// into an error.
template <class T>
void Get(const nlohmann::json& o, const char* key, T& out) {
  auto it = o.find(key);
  if (it != o.end() && !it->is_null()) out = it->get<T>();
}

// `what` names the key in the error message; the undecodable text itself stays out of it, as it
// may be most of a secret.
Result<std::string> DecodeKey(const nlohmann::json& o, const char* key, const char* what) {
  std::string text;
  Get(o, key, text);
  auto bytes = utils::Base64Decode(text);
  if (!bytes) return Failf("the {} in the state file is not base64", what);
  return std::move(*bytes);
}

}  // namespace

// Copies everything but `forbidden`, which the server reports by putting the id in the answer's
// Forbidden list instead.
protocol::UserInfo UserRecord::ToUserInfo() const {
  protocol::UserInfo u;
  u.UserID = id;
  u.Username = username;
  u.DisplayName = display_name;
  u.HashType = hash_type;
  u.HashMeta = hash_meta;
  u.SrpVerifier = srp_verifier;
  u.SrpSalt = srp_salt;
  u.UserStatus = status;
  u.UID = uid;
  u.GID = gid;
  u.TOTPKey = totp_key;
  u.Privilege = privilege;
  u.Version = version;
  return u;
}

namespace {

// The first of `records` that `match` accepts, or null.
template <typename Record, typename Match>
Record* FindFirst(std::vector<Record>& records, Match match) {
  auto it = std::find_if(records.begin(), records.end(), match);
  // The pointer leads into the vector itself, so it is good for changing the record in place, but
  // only until the vector grows or loses elements.
  return it == records.end() ? nullptr : &*it;
}

}  // namespace

// An exact comparison: the same UUID in other letter case is another device here.
DeviceRecord* State::FindDevice(std::string_view uuid) {
  return FindFirst(devices, [&](const DeviceRecord& d) { return d.uuid == uuid; });
}

const DeviceRecord* State::FindDevice(std::string_view uuid) const {
  // Sharing the search through the cast is sound because it modifies nothing, and the result
  // becomes const again on return.
  return const_cast<State*>(this)->FindDevice(uuid);
}

UserRecord* State::FindUserById(std::string_view id) {
  return FindFirst(users, [&](const UserRecord& u) { return u.id == id; });
}

const UserRecord* State::FindUserById(std::string_view id) const {
  return const_cast<State*>(this)->FindUserById(id);
}

UserRecord* State::FindUserByName(std::string_view username) {
  return FindFirst(users, [&](const UserRecord& u) {
    return user::platform::SameUsername(u.username, username);
  });
}

const UserRecord* State::FindUserByName(std::string_view username) const {
  return const_cast<State*>(this)->FindUserByName(username);
}

// The id wins: if one user's id equals another user's name, the first is returned.
UserRecord* State::FindUser(std::string_view id_or_name) {
  if (UserRecord* u = FindUserById(id_or_name)) return u;
  return FindUserByName(id_or_name);
}

// Keeps uuids unique in the list. A replaced record is overwritten whole, status and device key
// included, and keeps its place; a new one goes to the end and may invalidate pointers from the
// Find methods.
void State::PutDevice(DeviceRecord device) {
  if (DeviceRecord* d = FindDevice(device.uuid)) {
    *d = std::move(device);
  } else {
    devices.push_back(std::move(device));
  }
}

// Zero bytes give an empty string without asking the source. OpenSSL takes the length as an int,
// so `n` must fit in one.
Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("the system's random source failed");
  }
  return out;
}

std::string NewUuid() {
  unsigned char b[16] = {};
  if (RAND_bytes(b, sizeof(b)) != 1) {
    // Practically unreachable; a counter keeps the ids distinct regardless.
    static unsigned counter = 0;
    ++counter;
    // Bytes 12 to 15 lie clear of the version and variant bits set below, so the counter reaches
    // the text whole.
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<unsigned char>(counter >> (8 * i));
  }
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
  // binary 10: 0xa7 turns into 0x47 and 0xc5 into 0x85.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
}

Result<State> NewState(std::string tenant) {
  State s;
  s.tenant = std::move(tenant);
  auto key = RandomBytes(kMasterKeySize);
  if (!key) return Fail(key.error());
  s.master_key = std::move(*key);
  return s;
}

// Everything that can fail comes before the first assignment, so on an error the user keeps the
// former password. The id is hashed into the verifier: changing it later makes the password stop
// matching.
Result<void> SetPassword(UserRecord& user, std::string_view password) {
  if (user.id.empty()) return Fail("the user has no id");
  const srp::Group* group = srp::FindGroup(srp::RFC5054Group2048);
  if (group == nullptr) return Fail("the 2048-bit SRP group is missing");
  auto salt = srp::NewSalt();
  if (!salt) return Fail(salt.error());
  srp::BigNum v = srp::MakeVerifier(*group, *salt, user.id, password);
  if (v.IsZero()) return Fail("failed to compute the verifier");
  user.srp_salt = srp::BigNum::FromBytes(*salt).Hex();
  user.srp_verifier = v.Hex();
  user.hash_type = srp::kHashTypeSha256;
  user.hash_meta = kHashMeta;
  return Ok();
}

// Repeats the derivation with the stored salt and the user's id. Both verifiers pass through the
// same Hex conversion, so the comparison does not hang on how the file spells the number.
bool CheckPassword(const UserRecord& user, std::string_view password) {
  const srp::Group* group = srp::FindGroup(srp::RFC5054Group2048);
  if (group == nullptr) return false;
  std::string salt = srp::NumberFromString(user.srp_salt).Bytes();
  return srp::MakeVerifier(*group, salt, user.id, password).Hex() ==
         srp::NumberFromString(user.srp_verifier).Hex();
}

// The ordered JSON type writes the fields in the order they are set here. The returned text
// contains the keys, so wiping it is left to the caller, as Update does.
std::string SerializeState(const State& state) {
  ojson doc = ojson::object();
  doc["format"] = kStateFormat;
  doc["tenant"] = state.tenant;
  // Raw key bytes need not be valid UTF-8, which the JSON library demands when it dumps a string;
  // base64 avoids that, here and for the device keys.
  doc["master_key"] = utils::Base64Encode(state.master_key);
  ojson devices = ojson::array();
  for (const DeviceRecord& d : state.devices) {
    ojson o = ojson::object();
    o["uuid"] = d.uuid;
    o["tenant"] = d.tenant;
    o["status"] = d.status;
    o["hostname"] = d.hostname;
    o["public_key"] = d.public_key_pem;
    o["device_key"] = utils::Base64Encode(d.device_key);
    devices.push_back(std::move(o));
  }
  doc["devices"] = std::move(devices);
  ojson users = ojson::array();
  for (const UserRecord& u : state.users) {
    ojson o = ojson::object();
    o["id"] = u.id;
    o["username"] = u.username;
    o["display_name"] = u.display_name;
    o["hash_type"] = u.hash_type;
    o["hash_meta"] = u.hash_meta;
    o["srp_salt"] = u.srp_salt;
    o["srp_verifier"] = u.srp_verifier;
    o["status"] = u.status;
    o["uid"] = u.uid;
    o["gid"] = u.gid;
    o["totp_key"] = u.totp_key;
    o["privilege"] = u.privilege;
    o["version"] = u.version;
    o["forbidden"] = u.forbidden;
    users.push_back(std::move(o));
  }
  doc["users"] = std::move(users);
  std::string text = doc.dump(2) + "\n";
  // The master key's base64 text passed through `doc`; wipe that copy.
  std::string& mk = doc["master_key"].get_ref<std::string&>();
  // Works through a reference to the string inside `doc`; a copy taken from it would be wiped in
  // its place. OPENSSL_cleanse is used because a plain fill of a dying buffer may be optimized
  // away.
  OPENSSL_cleanse(mk.data(), mk.size());
  return text;
}

Result<State> ParseState(std::string_view text) {
  try {
    nlohmann::json doc = nlohmann::json::parse(text);
    if (!doc.is_object()) return Fail("the state file is not a JSON object");
    // A file without a format key keeps this 0 and is refused below like any other unknown format.
    int format = 0;
    Get(doc, "format", format);
    if (format != kStateFormat) return Failf("unsupported state format {}", format);
    State s;
    Get(doc, "tenant", s.tenant);
    auto mk = DecodeKey(doc, "master_key", "master key");
    if (!mk) return Fail(mk.error());
    s.master_key = std::move(*mk);
    if (auto it = doc.find("devices"); it != doc.end() && it->is_array()) {
      for (const nlohmann::json& o : *it) {
        DeviceRecord d;
        Get(o, "uuid", d.uuid);
        Get(o, "tenant", d.tenant);
        Get(o, "status", d.status);
        Get(o, "hostname", d.hostname);
        Get(o, "public_key", d.public_key_pem);
        auto dk = DecodeKey(o, "device_key", "device key");
        // One undecodable key refuses the whole file. Skipping the device would let the next
        // Update write the state back without it.
        if (!dk) return Fail(dk.error());
        d.device_key = std::move(*dk);
        s.devices.push_back(std::move(d));
      }
    }
    if (auto it = doc.find("users"); it != doc.end() && it->is_array()) {
      for (const nlohmann::json& o : *it) {
        UserRecord u;
        Get(o, "id", u.id);
        Get(o, "username", u.username);
        Get(o, "display_name", u.display_name);
        Get(o, "hash_type", u.hash_type);
        Get(o, "hash_meta", u.hash_meta);
        Get(o, "srp_salt", u.srp_salt);
        Get(o, "srp_verifier", u.srp_verifier);
        Get(o, "status", u.status);
        Get(o, "uid", u.uid);
        Get(o, "gid", u.gid);
        Get(o, "totp_key", u.totp_key);
        Get(o, "privilege", u.privilege);
        Get(o, "version", u.version);
        Get(o, "forbidden", u.forbidden);
        s.users.push_back(std::move(u));
      }
    }
    return s;
  } catch (const nlohmann::json::exception& e) {
    return Failf("the state file is not valid ({})", e.what());
  }
}

Result<State> StateFile::Load() const {
  auto bytes = utils::ReadFileToBytes(path_);
  // Passed on unchanged, so that Update can recognise ErrNotExist.
  if (!bytes) return Fail(bytes.error());
  auto state = ParseState(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (!state) return Fail(WrapF(state.error(), "{}: {}", path_, state.error()));
  return state;
}

// Holds the lock from before the read until after the write, so two writers cannot start from the
// same old state and lose one change. The lock is on a separate file because the state file itself
// is replaced by a rename, and a lock on it would stay with the old inode.
Result<State> StateFile::Update(const Change& change,
                                const std::function<Result<State>()>& create) const {
  utils::FileLock lock;
  if (auto r = lock.Lock(path_ + ".lock"); !r) return Fail(r.error());
  Result<State> state = Load();
  if (!state) {
    // Only a missing file may be started afresh. One that is damaged or unreadable stops the
    // update and is not overwritten with a new tenant.
    if (!Is(state.error(), ErrNotExist) || !create) return Fail(state.error());
    state = create();
    if (!state) return Fail(state.error());
  }
  if (auto r = change(*state); !r) return Fail(r.error());
  std::string text = SerializeState(*state);
  auto written = utils::WriteFile(path_, text, 0600, utils::OldMode::kReplace);
  // Wiped before the write's result is looked at, so a failed write does not skip it.
  OPENSSL_cleanse(text.data(), text.size());
  if (!written) return Fail(written.error());
  return state;
}

// Meant for comparing two stamps. The inode takes part because each write puts a new file in
// place, so a change that keeps the size can still show.
std::string StateFile::Stamp() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return "";
  return fmt::format("{}:{}:{}:{}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace orvexa::directory
