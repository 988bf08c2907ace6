// Everything that travels between the agent and the directory server over
// the websocket: the envelope, the channel names, every payload and the
// values the agent compares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/protocol/json.h"
#include "lib/base/error.h"

namespace orvexa::protocol {

// --- Channels ---

// From the agent to the server.
inline constexpr const char* kChannelDeviceMetaKey = "deviceMetaKey";
inline constexpr const char* kChannelDeviceStatus = "deviceStatus";
inline constexpr const char* kChannelSystemInfo = "systemInfo";
inline constexpr const char* kChannelSystemStatus = "systemStatus";
inline constexpr const char* kChannelUser = "user";
inline constexpr const char* kChannelLog = "log";
inline constexpr const char* kChannelDeviceLog = "deviceLog";

// From the server to the agent ("deviceMetaKey", "deviceStatus" and "user"
// answer the requests of the same name).
inline constexpr const char* kChannelUserChangedEvent = "userChangedEvent";
inline constexpr const char* kChannelGroupChangedEvent = "groupChangedEvent";
inline constexpr const char* kChannelNotifyDevice = "notifyDevice";
inline constexpr const char* kChannelCommand = "command";
inline constexpr const char* kChannelError = "error";
inline constexpr const char* kChannelDeviceUpgrade = "deviceUpgrade";

// --- Values the agent compares (byte-exact) ---

// DeviceStatusMessage.Status
inline constexpr const char* kDeviceStatusUpdated = "updated";
// Letter case is ignored for keys only, so a status of "Non-Updated" does not equal this value.
inline constexpr const char* kDeviceStatusNonUpdated = "non-updated";
inline constexpr const char* kDeviceStatusConsoleRemoved = "console-removed";

// NotifyDeviceMessage.Action
inline constexpr const char* kNotifyActionFullSync = "fullsync";
inline constexpr const char* kNotifyActionApprove = "approve";
inline constexpr const char* kNotifyActionRemove = "remove";

// ErrorMessage.Code
inline constexpr std::int64_t kErrorCodeDeviceRemoved = 3;
// The codes have the type of ErrorMessage.Code. A message without a code reads as 0, which equals
// neither of them.
inline constexpr std::int64_t kErrorCodeDeviceUuidDuplicated = 4;

// GetUsers.IDType, UserInfos.IDType
inline constexpr const char* kIDTypeID = "ID";
inline constexpr const char* kIDTypeUsername = "Username";

// UserInfo.UserStatus
inline constexpr const char* kUserStatusActive = "Active";
// A user read without a "userStatus" has an empty string there, which equals none of these values.
inline constexpr const char* kUserStatusDisabled = "Disabled";
inline constexpr const char* kUserStatusStaged = "Staged";
inline constexpr const char* kUserStatusPasswordPending = "PasswordPending";
inline constexpr const char* kUserStatusPasswordExpired = "PasswordExpired";

// UserInfo.Privilege
inline constexpr const char* kPrivilegeAdministrator = "administrator";
inline constexpr const char* kPrivilegeSudo = "sudo";
inline constexpr const char* kPrivilegeGeneral = "general";
inline constexpr const char* kPrivilegeLocalAdmin = "local_admin";

// --- The envelope ---

// One websocket text message: {"channel":..., "data":...}. `Data` is the raw
// JSON text of the payload, handed to the channel's handler unchanged; it is
// empty when the key is missing and "null" for a null.
struct Message {
  // Empty when the key is missing or null; any other value that is not a string fails the read.
  // When the key is repeated, the last string wins.
  std::string Channel;
  // An empty Data is written as null and reads back as the text "null", so such a message does not
  // compare equal after a round trip.
  std::string Data;
  // Compares Data as text, so {"a":1} and {"a": 1} differ although they mean the same.
  bool operator==(const Message&) const = default;
};

// The compact envelope: "channel" first, then "data" (checked, compacted,
// "null" when empty).
template <>
Result<std::string> Marshal<Message>(const Message& m);

// Reads an envelope leniently (any key order, unknown keys ignored, keys
// matched without regard to letter case when none matches exactly); "data"
// keeps the exact bytes it had in `text`.
template <>
Result<Message> Unmarshal<Message>(std::string_view text);

// The envelope of `payload` on `channel`.
template <class T>
Result<std::string> MarshalEnvelope(std::string_view channel, const T& payload) {
  // The payload becomes text first, and the envelope then checks and compacts that text again. A
  // GetDeviceStatus on kChannelDeviceStatus gives {"channel":"deviceStatus","data":{}}.
  Result<std::string> data = Marshal(payload);
  if (!data) return Fail(data.error());
  return Marshal(Message{std::string(channel), std::move(*data)});
}

// --- Payloads, agent to server ---

// "deviceMetaKey" request: {}.
struct GetDeviceMetaKey {
  // This name is what makes the struct a Record, so that Put and Get treat it as an object; it
  // also appears in read errors.
  static constexpr const char* kTypeName = "GetDeviceMetaKey";
  // S is deduced as const when writing and as mutable when reading, so one list serves both
  // directions. With no fields listed, writing gives {} and reading accepts any object.
  template <class S, class V>
  static void Fields(S&, V&&) {}
  bool operator==(const GetDeviceMetaKey&) const = default;
};

// "deviceStatus" request: {}.
struct GetDeviceStatus {
  static constexpr const char* kTypeName = "GetDeviceStatus";
  template <class S, class V>
  static void Fields(S&, V&&) {}
  bool operator==(const GetDeviceStatus&) const = default;
};

struct SystemInfo {
  static constexpr const char* kTypeName = "SystemInfo";
  std::string Platform;
  std::string Hostname;
  std::string AgentVersion;
  std::string AgentAPIVersion;
  std::string CPUBrand;
  // A count above 2147483647 is a read error and is never cut down to fit.
  std::int32_t CPUPhysicalCores = 0;
  std::int32_t CPULogicalCores = 0;
  std::int64_t Memory = 0;
  std::string UUID;
  std::string SerialNumber;
  std::string OS;
  std::string OSVersion;
  std::string Arch;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    // The order of these calls is the key order on the wire; the order of the members above has no
    // effect on it.
    v("platform", s.Platform);
    v("hostname", s.Hostname);
    v("agentVersion", s.AgentVersion);
    // Reading also accepts "agentAPIVersion", as letter case is folded; writing uses this
    // spelling.
    v("agentApiVersion", s.AgentAPIVersion);
    v("cpuBrand", s.CPUBrand);
    v("cpuPhysicalCores", s.CPUPhysicalCores);
    v("cpuLogicalCores", s.CPULogicalCores);
    v("memory", s.Memory);
    v("uuid", s.UUID);
    v("serialNumber", s.SerialNumber);
    v("os", s.OS);
    v("osVersion", s.OSVersion);
    v("arch", s.Arch);
  }
  // A new member is compared without further work, but it travels only once Fields lists it too.
  bool operator==(const SystemInfo&) const = default;
};

struct SystemStatus {
  static constexpr const char* kTypeName = "SystemStatus";
  std::int64_t Uptime = 0;  // time of the last boot, seconds since 1970 UTC
  // Reading checks only that the storage figures fit 64 bits: a negative number or a usage above
  // the total is accepted.
  std::int64_t StorageTotal = 0;
  std::int64_t StorageUsage = 0;
  // A missing key reads as false, so it cannot be told from a disk reported as not encrypted.
  bool DiskEncrypted = false;
  std::string PrimaryIP;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    // The value is a moment, not a duration: with 1000 here and a clock at 4600, the machine has
    // been up for 3600 seconds.
    v("uptime", s.Uptime);
    v("storageTotal", s.StorageTotal);
    v("storageUsage", s.StorageUsage);
    v("diskEncrypted", s.DiskEncrypted);
    v("primaryIp", s.PrimaryIP);
  }
  bool operator==(const SystemStatus&) const = default;
};

struct GetSingleUser {
  static constexpr const char* kTypeName = "GetSingleUser";
  std::string ID;
  // Still written when it is 0, so the receiver sees "version":0 and not a missing key.
  std::int64_t Version = 0;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("id", s.ID);
    v("version", s.Version);
  }
  bool operator==(const GetSingleUser&) const = default;
};

// "user" request.
struct GetUsers {
  static constexpr const char* kTypeName = "GetUsers";
  // An empty list is written as [] and not as null, because Put starts from an empty array.
  std::vector<GetSingleUser> Users;
  // Applies to the whole list. An element has no id type of its own, so one request cannot mix ids
  // and usernames.
  std::string IDType;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("users", s.Users);
    v("idType", s.IDType);
  }
  bool operator==(const GetUsers&) const = default;
};

// One element of the "log" list.
struct ActivityMessage {
  // To send the list, pass a std::vector of these to MarshalEnvelope, which makes "data" an array.
  // Reading such a list names the type "[]ActivityMessage" in errors about the top-level value.
  static constexpr const char* kTypeName = "ActivityMessage";
  std::string Level;
  // Finer than SystemStatus.Uptime by a factor of 1000: 5000 here is the same moment as 5 there.
  std::int64_t Timestamp = 0;  // milliseconds since 1970 UTC
  std::string Actor;
  std::string Event;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("level", s.Level);
    v("timestamp", s.Timestamp);
    v("actor", s.Actor);
    v("event", s.Event);
  }
  bool operator==(const ActivityMessage&) const = default;
};

struct DeviceLogMessage {
  static constexpr const char* kTypeName = "DeviceLogMessage";
  std::string File;
  // Invalid UTF-8 in a log line is replaced when the message is written and does not make it fail.
  // On reading, a null element stays in the list as an empty string, so ["a",null] gives two
  // entries.
  std::vector<std::string> Logs;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("file", s.File);
    v("logs", s.Logs);
  }
  bool operator==(const DeviceLogMessage&) const = default;
};

// --- Payloads, server to agent ---

struct DeviceMetaKeyMessage {
  static constexpr const char* kTypeName = "DeviceMetaKeyMessage";
  // Reading accepts any string, even an empty one; decoding the base64 is left to the code that
  // uses the key.
  std::string Key;  // sealed master key, base64
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("key", s.Key);
  }
  bool operator==(const DeviceMetaKeyMessage&) const = default;
};

struct DeviceStatusMessage {
  static constexpr const char* kTypeName = "DeviceStatusMessage";
  // Unknown values are read without an error, and a missing key gives an empty string, so a
  // comparison needs a branch for neither of the known states.
  std::string Status;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("status", s.Status);
  }
  bool operator==(const DeviceStatusMessage&) const = default;
};

// One user of a "user" answer; the fields match the local user record one
// to one.
struct UserInfo {
  static constexpr const char* kTypeName = "UserInfo";
  std::string UserID;
  std::string Username;
  std::string DisplayName;
  std::string HashType;
  std::string HashMeta;
  std::string SrpVerifier;
  std::string SrpSalt;
  std::string UserStatus;
  // Missing, null and an explicit 0 all read as 0, which is root's id on Unix; the struct alone
  // cannot tell them apart.
  std::int64_t UID = 0;
  std::int64_t GID = 0;
  std::string TOTPKey;
  std::string Privilege;
  std::int64_t Version = 0;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    // The key differs from the member name. Errors use the key, so a wrong kind here is reported
    // for "UserInfo.id".
    v("id", s.UserID);
    v("username", s.Username);
    v("displayName", s.DisplayName);
    v("hashType", s.HashType);
    v("hashMeta", s.HashMeta);
    v("srpVerifier", s.SrpVerifier);
    v("srpSalt", s.SrpSalt);
    v("userStatus", s.UserStatus);
    v("uid", s.UID);
    v("gid", s.GID);
    v("totpKey", s.TOTPKey);
    v("privilege", s.Privilege);
    v("version", s.Version);
  }
  bool operator==(const UserInfo&) const = default;
};

// "user" answer.
struct UserInfos {
  static constexpr const char* kTypeName = "UserInfos";
  std::vector<std::string> NotFound;
  std::vector<std::string> Forbidden;
  // One wrong value in one user fails the whole answer: FromJson returns the first error and none
  // of the users read so far.
  std::vector<UserInfo> Users;
  std::string IDType;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    // If the key is repeated, the later list replaces the earlier one, because reading a list
    // clears it first.
    v("notFound", s.NotFound);
    v("forbidden", s.Forbidden);
    v("users", s.Users);
    v("idType", s.IDType);
  }
  bool operator==(const UserInfos&) const = default;
};

struct UserChangeMessage {
  static constexpr const char* kTypeName = "UserChangeMessage";
  std::string UserID;
  std::string Username;
  std::string Event;
  // A string, so structured content has to arrive as JSON text inside the string; a plain object
  // here is a type error.
  std::string Meta;
  std::int64_t Version = 0;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("id", s.UserID);
    v("username", s.Username);
    v("event", s.Event);
    v("meta", s.Meta);
    v("version", s.Version);
  }
  bool operator==(const UserChangeMessage&) const = default;
};

// Unlike UserChangeMessage this has no id or name field, so whatever identifies the group has to
// be in Event or Meta.
struct GroupChangeMessage {
  static constexpr const char* kTypeName = "GroupChangeMessage";
  std::string Event;
  std::string Meta;
  std::int64_t Version = 0;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("event", s.Event);
    v("meta", s.Meta);
    v("version", s.Version);
  }
  bool operator==(const GroupChangeMessage&) const = default;
};

struct NotifyDeviceMessage {
  static constexpr const char* kTypeName = "NotifyDeviceMessage";
  std::string Action;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("action", s.Action);
  }
  bool operator==(const NotifyDeviceMessage&) const = default;
};

// Accepted and parsed; no command is carried out.
struct CommandMessage {
  static constexpr const char* kTypeName = "CommandMessage";
  std::string UUID;
  std::string Script;
  std::string Action;
  std::int64_t Timestamp = 0;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("uuid", s.UUID);
    // Kinds are checked here as in other payloads: a script of 5 fails with "cannot unmarshal
    // number 5 into field CommandMessage.script of type string".
    v("script", s.Script);
    v("action", s.Action);
    v("timestamp", s.Timestamp);
  }
  bool operator==(const CommandMessage&) const = default;
};

struct ErrorMessage {
  static constexpr const char* kTypeName = "ErrorMessage";
  std::int64_t Code = 0;
  // Inside this struct the member hides the envelope type of the same name, which needs its
  // namespace here.
  std::string Message;
  std::int64_t Timestamp = 0;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("code", s.Code);
    v("message", s.Message);
    v("timestamp", s.Timestamp);
  }
  bool operator==(const ErrorMessage&) const = default;
};

struct DeviceUpgrade {
  static constexpr const char* kTypeName = "DeviceUpgrade";
  // The version parts are strings, so "major":2 without quotes is a read error. Convert them
  // before ordering versions, as "10" sorts before "9" as text.
  std::string Major;
  std::string Minor;
  std::string Hotfix;
  std::string BuildNumber;
  std::string Url;
  std::string Checksum;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("major", s.Major);
    v("minor", s.Minor);
    v("hotfix", s.Hotfix);
    // Spelled with an underscore, unlike the other payload keys. Folding changes letters only, so
    // "buildNumber" would be ignored as unknown and leave BuildNumber empty.
    v("build_number", s.BuildNumber);
    v("url", s.Url);
    v("checksum", s.Checksum);
  }
  bool operator==(const DeviceUpgrade&) const = default;
};

}  // namespace orvexa::protocol
