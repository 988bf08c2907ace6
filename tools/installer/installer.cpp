#include "tools/installer/installer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/base/fd.h"
#include "lib/crypto/keys.h"
#include "lib/crypto/wipe.h"
#include "lib/db/random_db.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/openssl/ptr.h"
#include "lib/user/backend.h"
#include "lib/user/linux/account_files.h"
#include "lib/user/platform/account_table.h"
#include "lib/user/platform/user_platform.h"
#include "lib/user/platform/username.h"
#include "lib/utils/base64.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/utils/run_program.h"
#include "lib/websocket/connection.h"
#include "tools/directory-server/state.h"

namespace orvexa::installer::detail {

// One row of the random key store's `random` table.
struct RandomRow {
  std::string userid;
  std::string value;  // sealed
};

}  // namespace orvexa::installer::detail

// Lets a row be printed without its sealed value: a row with userid `device:1` comes out as
// `{device:1 ***}`.
template <>
struct fmt::formatter<orvexa::installer::detail::RandomRow> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvexa::installer::detail::RandomRow& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(fmt::format("{{{} ***}}", r.userid), ctx);
  }
};

namespace orvexa::installer {

namespace {

namespace fs = std::filesystem;
using user::platform::AccountTable;
using user::platform::LocalAccount;
using user::platform::LocalSession;

// Files whose presence marks an installation.
constexpr const char* kInstallationMarks[] = {
    "tenant", "domain", "k2", "key2", "private.key", "device_signature", "device_status",
    "config_version", "random.db"};

using crypto::Wipe;

// Wipes the string it refers to when the scope ends, early error returns included. It must be
// declared after that string, so that it is destroyed first and the reference is still good.
struct Wiper {
  std::string& s;
  ~Wiper() { Wipe(s); }
};

Result<std::string> RandomText(std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto bytes = directory::RandomBytes(n);
  if (!bytes) return Fail(bytes.error());
  std::string out;
  // The size less one leaves out the literal's closing zero, giving 62 characters. Byte 200 maps
  // to 200 % 62 = 14, the letter O.
  for (unsigned char b : *bytes) out.push_back(kAlphabet[b % (sizeof(kAlphabet) - 1)]);
  return out;
}

// Writes a secret file whole with mode 0600 (also when it existed before).
Result<void> WriteSecret(const std::string& path, std::string_view content) {
  return utils::WriteFile(path, content, 0600, utils::OldMode::kReplace);
}

// The mode is set by a separate chmod because the umask narrows what create_directories makes, and
// a directory that exists already would keep its old mode. Parents created on the way do not get
// `mode`.
Result<void> MakeDir(const std::string& path, mode_t mode) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Failf("cannot create {} ({})", path, ec.message());
  if (::chmod(path.c_str(), mode) != 0) return Fail(PathError("chmod", path, errno));
  return Ok();
}

struct SigningKey {
  std::string pkcs1_base64;  // the signing key text the agent reads
  std::string public_pem;
};

// Gives the private half as base64 of the DER encoding and the public half as PEM. The caller owns
// the private text and has to wipe it, as Install does.
Result<SigningKey> MakeSigningKey(int bits) {
  openssl::PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) return Failf("cannot make an RSA key ({})", openssl::ErrorText());
  unsigned char* der = nullptr;
  // With `der` null, OpenSSL allocates the buffer itself and points `der` at it.
  int len = i2d_PrivateKey(key.get(), &der);  // PKCS#1 RSAPrivateKey for an RSA key
  if (len <= 0) return Failf("cannot encode the RSA key ({})", openssl::ErrorText());
  SigningKey out;
  {
    // The inner block ends the life of the raw key bytes as soon as the base64 text is made.
    openssl::SecretBytes pkcs1(der, static_cast<std::size_t>(len));
    out.pkcs1_base64 = utils::Base64Encode(
        std::string_view(reinterpret_cast<const char*>(pkcs1.data()), pkcs1.size()));
  }
  openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
    // On this path nobody receives `out`, so the private text is wiped here.
    Wipe(out.pkcs1_base64);
    return Failf("cannot encode the public key ({})", openssl::ErrorText());
  }
  out.public_pem = openssl::MemBioText(bio.get());
  return out;
}

// A self-signed certificate for `account` with the file-encryption usage.
Result<std::string> MakeFileEncryptionCert(const std::string& account) {
  openssl::PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) return Failf("cannot make the certificate key ({})", openssl::ErrorText());
  openssl::X509Ptr cert(X509_new());
  if (!cert) return Fail("cannot make a certificate");
  // The field counts from zero: 2 stands for X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  // The top bit of the first byte is cleared below, for instance 0x9c becomes 0x1c. The DER
  // integer then needs no extra zero byte in front to stay positive.
  auto serial = directory::RandomBytes(16);
  if (!serial) return Fail(serial.error());
  (*serial)[0] = static_cast<char>((*serial)[0] & 0x7f);
  openssl::BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(serial->data()),
                             static_cast<int>(serial->size()), nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // Starts an hour in the past, so a machine whose clock runs slightly behind does not find the
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(account.c_str()), -1, -1, 0);
  // The issuer equals the subject because the certificate signs itself. The call copies the name,
  // so it must come after the CN has been added.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate serves as its own issuer and subject here. The "hash" identifier below is
  // computed from the public key found through this context, so the key has to be set before.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, std::string> exts[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,keyEncipherment"},
      {NID_ext_key_usage, kFileEncryptionUsage},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& [nid, value] : exts) {
    openssl::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    if (ext == nullptr) return Failf("cannot add a certificate extension ({})", openssl::ErrorText());
    X509_add_ext(cert.get(), ext.get(), -1);
  }
  // Signing comes last, since the signature covers all the fields and extensions set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return Failf("cannot sign the certificate ({})", openssl::ErrorText());
  }
  openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
    return Failf("cannot encode the certificate ({})", openssl::ErrorText());
  }
  return openssl::MemBioText(bio.get());
}

// The random key store, made by the agent's own store code, with the random
// key sealed under the master key in its type-1 row.
Result<void> CreateRandomDb(const std::string& path, const std::string& row_id,
                            const std::string& master_key) {
  // The file exists with mode 0600 before SQLite writes anything into it.
  UniqueFd made(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
  // O_EXCL makes this fail when the file exists, so an older key store is not written into.
  if (!made) return Fail(PathError("create", path, errno));

  auto random_key = directory::RandomBytes(kRandomKeySize);
  if (!random_key) return Fail(random_key.error());
  auto sealed = crypto::Encrypt(*random_key, master_key);
  // Wiped before the check, so a failed encryption does not leave the plain key in memory. From
  // here on the key exists just in its sealed form.
  Wipe(*random_key);
  if (!sealed) return Fail(sealed.error());

  db::randomDb store;
  if (auto r = store.InitWithPath(path); !r) return r;
  detail::RandomRow row{row_id, std::move(*sealed)};
  // The binder fills the four placeholders in the order of the column list. The sealed value is
  // bound as a blob because its bytes can contain zeros and need not be text.
  return store.ExecSql<detail::RandomRow>(
      {row}, "INSERT INTO random (userid, value, type, algo) VALUES (?,?,?,?)",
      [](db::Stmt& s, const detail::RandomRow& r) -> Result<void> {
        if (auto b = s.BindText(1, r.userid); !b) return b;
        if (auto b = s.BindBlob(2, r.value); !b) return b;
        if (auto b = s.BindInt(3, db::EncMaster); !b) return b;
        if (auto b = s.BindText(4, kRandomKeyAlgo); !b) return b;
        return s.Exec();
      });
}

Result<void> WriteByRename(const std::string& path, std::string_view content, mode_t mode) {
  return utils::WriteFile(path, content, mode, utils::OldMode::kReplace);
}

// Adds the built-in administrator, the service account, the given users and
// their sessions to the local account table (made when missing). Accounts
// that exist already are kept as they are.
Result<void> UpdateAccountTable(const std::string& path, const InstallOptions& options,
                                std::vector<std::string>& notes) {
  utils::FileLock lock;
  // Taken before the table is read and held through the write at the end, so another update under
  // the same lock cannot slip in between. It sits on a file of its own, as the table is replaced
  // and not edited in place.
  if (auto r = lock.Lock(path + ".lock", 0644); !r) return r;
  AccountTable table;
  if (utils::IsFileExist(path)) {
    auto bytes = utils::ReadFileToBytes(path);
    if (!bytes) return Fail(bytes.error());
    auto parsed = user::platform::ParseAccountTable(*bytes, path);
    // An unreadable or malformed table stops the installation; it is not replaced by a fresh one.
    if (!parsed) return Fail(parsed.error());
    table = std::move(*parsed);
  }
  // Collects the uids already given out, for the conflict check and the search for a free one.
  // Accounts without a uid do not count.
  std::set<std::uint32_t> used;
  for (const LocalAccount& a : table.accounts) {
    if (a.uid) used.insert(*a.uid);
  }
  // The name is checked first, so an existing account is kept even when the wanted uid or groups
  // differ from it. Next, an explicit uid that is taken is an error, while an account without one
  // gets the lowest free uid from kFirstLocalUid up: with the first two taken, it gets the third.
  auto add = [&](LocalAccount account) -> Result<void> {
    if (table.Find(account.name) != nullptr) {
      notes.push_back("kept the existing local account " + account.name);
      return Ok();
    }
    if (account.uid && used.contains(*account.uid)) {
      return Failf("uid {} of {} is taken", *account.uid, account.name);
    }
    if (!account.uid) {
      std::uint32_t uid = kFirstLocalUid;
      while (used.contains(uid)) ++uid;
      account.uid = uid;
    }
    used.insert(*account.uid);
    table.accounts.push_back(std::move(account));
    return Ok();
  };
  using user::platform::kAdministratorsGroup;
  using user::platform::kUsersGroup;
  // The accounts with fixed uids come first, so that no automatically numbered user can take
  // theirs. The requested users follow in the given order, and an explicit uid fails if an earlier
  // one has already received it.
  std::vector<LocalAccount> wanted = {
      {.name = kBuiltinAdministrator, .full_name = "", .enabled = false,
       .uid = kBuiltinAdministratorUid, .groups = {kAdministratorsGroup}, .extra = {}},
      {.name = kServiceAccount, .full_name = "", .enabled = true, .uid = kServiceAccountUid,
       .groups = {kUsersGroup}, .extra = {}},
  };
  for (const LocalUserSpec& spec : options.local_users) {
    wanted.push_back({.name = spec.name, .full_name = spec.full_name, .enabled = spec.enabled,
                      .uid = spec.uid, .groups = spec.groups, .extra = {}});
  }
  for (LocalAccount& account : wanted) {
    // Returning here leaves the file untouched, since the table is written once, at the very end.
    if (auto r = add(std::move(account)); !r) return r;
  }
  std::int64_t next_id = 1;
  // Ids continue after the highest in use, so gaps are not refilled: with sessions 3 and 7 the
  // next is 8. An empty table starts at 1.
  for (const LocalSession& s : table.sessions) next_id = std::max(next_id, s.id + 1);
  for (const std::string& name : options.sessions) {
    // Looked up after the accounts were added, so a session may belong to a user made in this same
    // call.
    const LocalAccount* a = table.Find(name);
    if (a == nullptr) return Failf("no local account {} to open a session for", name);
    LocalSession s;
    s.id = next_id++;
    // Takes the name from the table and not from the option, so session and account are spelled
    // alike.
    s.user = a->name;
    table.sessions.push_back(std::move(s));
  }
  return WriteByRename(path, user::platform::SerializeAccountTable(table), 0644);
}

// The agent's service account as a system account of the machine (no home,
// no login shell), made with useradd when the machine has none. True when it
// was made here.
Result<bool> EnsureSystemServiceAccount(std::vector<std::string>& notes) {
  auto users = user::linux_accounts::ReadPasswd("/etc/passwd");
  if (!users) return Fail(WrapF(users.error(), "cannot read the machine's accounts ({})", users.error()));
  for (const auto& u : *users) {
    if (u.name == kServiceAccount) return false;
  }
  utils::ProgramRun run;
  run.argv = {"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
              "--comment", user::platform::kAccountComment, "--", kServiceAccount};
  auto outcome = utils::RunProgram(run);
  if (!outcome) return Fail(WrapF(outcome.error(), "cannot make the service account ({})", outcome.error()));
  if (!outcome->Succeeded()) {
    return Failf("cannot make the service account (useradd failed: {})", outcome->Describe());
  }
  notes.push_back(fmt::format("made the system account '{}'", kServiceAccount));
  return true;
}

// The lines of an earlier enrolment's record; none when it kept no record.
Result<std::vector<std::string>> ReadMadeRecord(const std::string& path) {
  std::vector<std::string> lines;
  auto text = utils::ReadFileToBytes(path);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return lines;
    return Fail(WrapF(text.error(), "cannot read what the earlier enrolment made ({})", text.error()));
  }
  std::stringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The record of what the enrolment made outside the data folder
// (enrolment_made). It is written whole after every thing it adds, so that
// an enrolment that fails half way still names what it left behind.
class MadeRecord {
 public:
  MadeRecord(std::string path, std::vector<std::string> lines)
      : path_(std::move(path)), lines_(std::move(lines)) {}

  [[nodiscard]] Result<void> Write() const {
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return WriteSecret(path_, text);
  }
  // "account NAME", "folder PATH" or "file PATH".
  [[nodiscard]] Result<void> Add(const std::string& kind, const std::string& what) {
    std::string line = kind + " " + what;
    if (std::find(lines_.begin(), lines_.end(), line) != lines_.end()) return Ok();
    lines_.push_back(std::move(line));
    return Write();
  }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::string path_;
  std::vector<std::string> lines_;
};

}  // namespace

// Splits at colons: `bob:Bob Doe:staff,disabled` gives the name bob, the full name Bob Doe, the
// group staff and a disabled account. Parts left out keep the defaults of LocalUserSpec.
Result<LocalUserSpec> ParseLocalUser(const std::string& spec) {
  LocalUserSpec out;
  std::vector<std::string> parts;
  std::stringstream ss(spec);
  // A closing colon adds no empty part, so `bob:` reads the same as `bob`, while `bob::staff` has
  // an empty middle part and thus an empty full name.
  for (std::string p; std::getline(ss, p, ':');) parts.push_back(p);
  if (parts.empty() || parts[0].empty() || parts.size() > 3) {
    return Failf("a local user is name[:full name[:groups]], not '{}'", spec);
  }
  out.name = parts[0];
  if (parts.size() > 1) out.full_name = parts[1];
  if (parts.size() > 2) {
    out.groups.clear();
    std::stringstream gs(parts[2]);
    for (std::string g; std::getline(gs, g, ',');) {
      // The word is a switch and not a group, so no group of that name can be given this way.
      if (g == "disabled") {
        out.enabled = false;
      } else if (!g.empty()) {
        out.groups.push_back(g);
      }
    }
    // Reached with no group named, as in `bob::disabled`: the account then belongs to the ordinary
    // users group.
    if (out.groups.empty()) out.groups = {user::platform::kUsersGroup};
  }
  return out;
}

bool IsSecondFactorSetting(const std::string& word) {
  const utils::SecondFactorSetting setting = utils::ParseSecondFactor(word);
  return setting != utils::SecondFactorSetting::kInvalid && utils::SecondFactorName(setting) == word;
}

// A single mark is enough, so an installation that broke off half-way counts as one too.
bool InstallationExists(const std::string& data_folder) {
  for (const char* name : kInstallationMarks) {
    if (utils::IsFileExist(utils::JoinPath(data_folder, name))) return true;
  }
  return false;
}

Result<InstallReport> Install(const InstallOptions& options) {
  if (options.state_path.empty()) return Fail("the directory's state file is not named");
  if (options.domain.empty()) return Fail("the directory server's domain is not named");
  if (options.report_status_period < 1 || options.sync_period < 1) {
    return Fail("the periods must be positive numbers of seconds");
  }
  const bool system_accounts = options.accounts == user::kBackendSystem;
  if (!system_accounts && options.accounts != user::kBackendTable) {
    return Failf("unknown account backend '{}' (expected 'system' or 'table')", options.accounts);
  }
  if (!options.second_factor.empty() && !IsSecondFactorSetting(options.second_factor)) {
    return Failf("unknown second factor setting '{}' (expected 'totp', 'totp_required' or 'off')",
                 options.second_factor);
  }
  if (system_accounts && (!options.local_users.empty() || !options.sessions.empty())) {
    return Fail("with the system account backend the machine's accounts and sessions are its own: "
                "--local-user and --session cannot be used");
  }
  auto program_data = utils::ProgramDataFolder();
  if (!program_data) return Fail(program_data.error());
  auto data_folder = utils::GetDataFolder();
  if (!data_folder) return Fail(data_folder.error());
  InstallReport report;
  report.program_data = *program_data;
  report.data_folder = *data_folder;
  report.domain = options.domain;
  report.device_status = options.device_status;

  // What an installation that is replaced made stays recorded: the purge
  // removes it all the same.
  std::vector<std::string> earlier_made;
  if (InstallationExists(*data_folder)) {
    if (!options.force) {
      return Failf("an installation exists in {} (use --force to replace it)", *data_folder);
    }
    auto earlier = ReadMadeRecord(utils::JoinPath(*data_folder, kEnrolmentMadeFile));
    if (!earlier) return Fail(earlier.error());
    earlier_made = std::move(*earlier);
    std::error_code ec;
    fs::remove_all(*data_folder, ec);
    if (ec) return Failf("cannot remove the old installation ({})", ec.message());
    report.notes.push_back("replaced the installation in " + *data_folder);
    report.replaced = true;
  }

  // Everything that can fail without side effects comes first.
  device_uuid::DeviceSignature signature;
  if (auto r = device_uuid::CollectDeviceSignature(signature); !r) {
    return Fail(WrapF(r.error(), "cannot collect the device signature ({})", r.error()));
  }
  report.device_uuid = signature.BiosUuid;
  auto signing = MakeSigningKey(options.rsa_bits);
  if (!signing) return Fail(signing.error());
  Wiper wipe_signing{signing->pkcs1_base64};
  auto device_key = directory::RandomBytes(directory::kDeviceKeySize);
  if (!device_key) return Fail(device_key.error());
  Wiper wipe_device_key{*device_key};
  auto prefix = RandomText(crypto::kKey2PrefixLen);
  auto suffix = RandomText(crypto::kKey2SuffixLen);
  if (!prefix || !suffix) return Fail("the system's random source failed");
  char host[256] = {};
  ::gethostname(host, sizeof(host) - 1);

  // Enrolment: the directory learns the device, the installation learns the
  // tenant and its master key.
  std::string master_key;
  Wiper wipe_master{master_key};
  directory::StateFile state_file(options.state_path);
  auto enrolled = state_file.Update(
      [&](directory::State& s) -> Result<void> {
        if (!options.tenant.empty() && s.tenant != options.tenant) {
          return Failf("the directory's tenant is '{}', not '{}'", s.tenant, options.tenant);
        }
        directory::DeviceRecord d;
        d.uuid = signature.BiosUuid;
        d.tenant = s.tenant;
        d.status = options.server_status;
        d.hostname = host;
        d.public_key_pem = signing->public_pem;
        d.device_key = *device_key;
        s.PutDevice(std::move(d));
        report.tenant = s.tenant;
        master_key = s.master_key;
        return Ok();
      },
      [&] {
        return directory::NewState(options.tenant.empty() ? directory::kDefaultTenant
                                                          : options.tenant);
      });
  if (!enrolled) return Fail(enrolled.error());
  // The state returned holds the master key too.
  Wipe(enrolled->master_key);
  for (auto& d : enrolled->devices) Wipe(d.device_key);

  auto at = [&](const std::string& name) { return utils::JoinPath(*data_folder, name); };
  // The folder holds the machine's keys: root's alone, as the package makes it.
  if (auto r = MakeDir(*data_folder, 0700); !r) return Fail(r.error());
  if (auto r = MakeDir(at("data"), 0700); !r) return Fail(r.error());
  if (auto r = MakeDir(at("log"), 0755); !r) return Fail(r.error());
  MadeRecord made(at(kEnrolmentMadeFile), std::move(earlier_made));
  if (auto r = made.Write(); !r) return Fail(r.error());

  const std::pair<std::string, std::string> items[] = {
      {utils::kConfigTenant, report.tenant},
      {utils::kConfigDomain, options.domain},
      {utils::kConfigReportStatusPeriod, std::to_string(options.report_status_period)},
      {utils::kConfig2WaySyncPeriod, std::to_string(options.sync_period)},
      {crypto::kKey2File, *device_key},
      {crypto::kKey2PrefixItem, *prefix},
      {crypto::kKey2SuffixItem, *suffix},
      {"config_version", "3"},
      {"verifierdb_version", "2"},
      {utils::kDeviceStatusFile, options.device_status},
      {user::kConfigAccountBackend, options.accounts},
  };
  for (const auto& [name, content] : items) {
    if (auto r = WriteSecret(at(name), content); !r) return Fail(r.error());
  }
  // Without the item sign-ins need no code.
  if (!options.second_factor.empty()) {
    if (auto r = WriteSecret(at(utils::kConfigSigninSecondFactor), options.second_factor); !r) {
      return Fail(r.error());
    }
  }
  // Sealed under the device key just written.
  if (auto r = crypto::SetPrivateKey(signing->pkcs1_base64); !r) return Fail(r.error());
  if (auto r = CreateRandomDb(at("random.db"), "device:" + signature.BiosUuid, master_key); !r) {
    return Fail(r.error());
  }

  std::string trusted = utils::JoinPath(*program_data, kTrustedPeopleFolder);
  const bool trusted_existed = utils::IsDirExist(trusted);
  if (auto r = MakeDir(trusted, 0755); !r) return Fail(r.error());
  if (!trusted_existed) {
    if (auto r = made.Add("folder", trusted); !r) return Fail(r.error());
  }
  auto cert = MakeFileEncryptionCert(kServiceAccount);
  if (!cert) return Fail(cert.error());
  if (auto r = WriteByRename(utils::JoinPath(trusted, kServiceCertFile), *cert, 0644); !r) {
    return Fail(r.error());
  }

  if (system_accounts) {
    auto account_made = EnsureSystemServiceAccount(report.notes);
    if (!account_made) return Fail(account_made.error());
    if (*account_made) {
      if (auto r = made.Add("account", kServiceAccount); !r) return Fail(r.error());
    }
  } else {
    std::string accounts = utils::JoinPath(*program_data, user::platform::kAccountTableFile);
    const bool table_existed = utils::IsFileExist(accounts);
    auto updated = UpdateAccountTable(accounts, options, report.notes);
    // Recorded also when the update failed after making the table.
    if (!table_existed && utils::IsFileExist(accounts)) {
      if (auto r = made.Add("file", accounts); !r) return Fail(r.error());
    }
    if (!updated) return Fail(updated.error());
  }

  // The signature comes last: the service starts once the signing key and
  // the signature are both there (vantorix-service.path and the unit's
  // conditions), and by then so is everything else its first start uses.
  if (auto r = device_uuid::SaveToFile(at(device_uuid::kDeviceSignatureFile), signature); !r) {
    return Fail(r.error());
  }
  report.made = made.Lines();
  return report;
}

StartOutlook ProbeStartOutlook(const InstallReport& report, const SystemdPlaces& places) {
  auto installed = [&](const std::string& unit) {
    return std::any_of(places.unit_folders.begin(), places.unit_folders.end(),
                       [&](const std::string& folder) {
                         return utils::IsFileExist(utils::JoinPath(folder, unit));
                       });
  };
  StartOutlook outlook;
  outlook.systemd = utils::IsDirExist(places.running_marker);
  outlook.unit_installed = installed("vantorix-service.service") && installed("vantorix-service.path");
  outlook.watched_folder = report.data_folder == places.watched_data_folder;
  outlook.program_data = report.program_data;
  outlook.replaced = report.replaced;
  return outlook;
}

std::string WhatHappensNext(const std::string& device_status, const StartOutlook& outlook) {
  const bool waits = utils::WaitsForRestart(device_status);
  if (outlook.systemd && outlook.unit_installed && outlook.watched_folder) {
    if (waits) {
      return fmt::format(
          "next: the agent starts now through vantorix-service.path; with device status {} it reports "
          "this machine once and then waits for `systemctl restart vantorix-service`; check it with "
          "`orvexactl status`",
          device_status);
    }
    if (outlook.replaced) {
      return "next: the agent starts now through vantorix-service.path (an agent that runs already goes on "
             "with the replaced installation: systemctl restart vantorix-service); check it with "
             "`orvexactl status`";
    }
    return "next: the agent starts now through vantorix-service.path; check it with `orvexactl status`";
  }
  std::string why;
  if (!outlook.systemd) {
    why = "systemd does not run this machine";
  } else if (!outlook.unit_installed) {
    why = "the unit vantorix-service is not installed";
  } else {
    why = "vantorix-service.path watches another data folder";
  }
  const std::string env = outlook.watched_folder ? "" : "PROGRAMDATA=" + outlook.program_data + " ";
  std::string line = fmt::format(
      "next: {}: start the agent as root with `{}vantorix-service` and check it with `{}orvexactl status`",
      why, env, env);
  if (waits) {
    line += fmt::format("; with device status {} it reports this machine once and then waits for its restart",
                        device_status);
  }
  return line;
}

}  // namespace orvexa::installer
