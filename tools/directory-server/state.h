// The development directory's tenant state, kept in one JSON file that the
// directory server and the installer share: the tenant, its master key, the
// enrolled devices (signing key, device key, standing) and the directory
// users with their SRP records.
//
// The file holds secrets (the master key, the device keys) and is written
// with mode 0600, whole (temporary file, flush, rename), under an exclusive
// flock of "<file>.lock"; readers see only whole states.
//
//   {"format": 1, "tenant": "orvexa-dev", "master_key": "<base64>",
//    "devices": [{"uuid": "...", "tenant": "...", "status": "staged",
//                 "hostname": "...", "public_key": "-----BEGIN PUBLIC KEY-----...",
//                 "device_key": "<base64>"}],
//    "users": [{"id": "...", "username": "alice", "display_name": "Alice Doe",
//               "hash_type": "srp6a-sha256", "hash_meta": "...", "srp_salt": "<hex>",
//               "srp_verifier": "<hex>", "status": "Active", "uid": 0, "gid": 0,
//               "totp_key": "", "privilege": "general", "version": 1,
//               "forbidden": false}]}
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/protocol/messages.h"
#include "lib/base/error.h"

namespace orvexa::directory {

inline constexpr int kStateFormat = 1;
inline constexpr const char* kDefaultTenant = "orvexa-dev";
// Master key length: AES-256.
inline constexpr std::size_t kMasterKeySize = 32;
// Device key length: AES-128, as long as the derived device key.
inline constexpr std::size_t kDeviceKeySize = 16;

// What the server answers on "deviceStatus" for a device waiting for
// approval, an approved one and a removed one.
inline constexpr const char* kServerStatusStaged = "staged";
inline constexpr const char* kServerStatusApproved = "updated";
inline constexpr const char* kServerStatusRemoved = "console-removed";

struct DeviceRecord {
  std::string uuid;            // lower-case BIOS UUID: the device's identity
  std::string tenant;
  std::string status = kServerStatusStaged;  // the word answered on "deviceStatus"
  std::string hostname;
  std::string public_key_pem;  // verifies the handshake signature
  std::string device_key;      // raw bytes; seals the master key for this device
};

struct UserRecord {
  std::string id;
  std::string username;
  std::string display_name;
  std::string hash_type;
  std::string hash_meta;
  std::string srp_salt;      // hexadecimal
  std::string srp_verifier;  // hexadecimal
  std::string status = protocol::kUserStatusActive;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::string totp_key;  // base32 (RFC 6238's key of one-time codes); empty: none
  std::string privilege = protocol::kPrivilegeGeneral;
  std::int64_t version = 1;
  bool forbidden = false;  // known, but may not use the tenant's devices

  protocol::UserInfo ToUserInfo() const;
};

struct State {
  std::string tenant;
  std::string master_key;  // raw bytes
  std::vector<DeviceRecord> devices;
  std::vector<UserRecord> users;

  DeviceRecord* FindDevice(std::string_view uuid);
  const DeviceRecord* FindDevice(std::string_view uuid) const;
  UserRecord* FindUserById(std::string_view id);
  const UserRecord* FindUserById(std::string_view id) const;
  // Names compare as account names do (without regard to letter case).
  UserRecord* FindUserByName(std::string_view username);
  const UserRecord* FindUserByName(std::string_view username) const;
  // A user by id, else by name.
  UserRecord* FindUser(std::string_view id_or_name);
  // Adds or replaces (by uuid) a device.
  void PutDevice(DeviceRecord device);
};

// A new tenant with a fresh master key.
Result<State> NewState(std::string tenant);

// The file's JSON text, and back.
std::string SerializeState(const State& state);
Result<State> ParseState(std::string_view text);

// Gives the user a fresh salt and the verifier of `password`, with the
// derivation the sign-in client uses (the user's id is the identity, so `id`
// must be set first).
Result<void> SetPassword(UserRecord& user, std::string_view password);

// A random version 4 UUID text.
std::string NewUuid();
// `n` bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(std::size_t n);

// Whether the password of `user` is `password` (recomputes the verifier).
bool CheckPassword(const UserRecord& user, std::string_view password);

class StateFile {
 public:
  explicit StateFile(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // Reads the file; ErrNotExist (as the cause) when there is none.
  Result<State> Load() const;
  // Under the file's lock: reads it (or, when there is none, starts from
  // `create()`; with no `create` a missing file is an error), applies
  // `change` and writes the result whole. Returns the state written. A
  // failing change writes nothing.
  using Change = std::function<Result<void>(State&)>;
  Result<State> Update(const Change& change,
                       const std::function<Result<State>()>& create = nullptr) const;

  // Identifies the file's current content (inode, size, modification time);
  // empty when it cannot be read.
  std::string Stamp() const;

 private:
  std::string path_;
};

}  // namespace orvexa::directory
