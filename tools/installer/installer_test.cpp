#include "tools/installer/installer.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/crypto/keys.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/protocol/messages.h"
#include "lib/user/platform/account_table.h"
#include "lib/user/testing/machine_account_ids.h"
#include "lib/utils/base64.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "lib/utils/testing/temp_dir.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/sign.h"
#include "tools/tls_server/pki.h"
#include "tools/directory-server/server.h"
#include "tools/directory-server/state.h"

namespace orvexa::installer {
namespace {

using orvexa::testing::DataFolderSandbox;
using orvexa::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct ProgramRun {
  int status = -1;
  std::string out;     // standard output
  std::string err;     // standard error
  std::string output;  // both
  // The last line of the standard output.
  std::string LastLine() const {
    std::string text = out;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  }
};

std::string ReadAllFrom(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Runs the installer program with PROGRAMDATA set to `program_data`. Its
// outputs are short: the error output waits in its pipe while the standard
// output is read.
ProgramRun Installer(const std::string& program_data, const std::vector<std::string>& args) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0) return {};
  if (::pipe(err_pipe) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    ::setenv("PROGRAMDATA", program_data.c_str(), 1);
    std::string bin = ORVEXA_INSTALL_BIN;
    std::vector<std::string> copy = args;
    std::vector<char*> argv{bin.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProgramRun run;
  run.out = ReadAllFrom(out_pipe[0]);
  run.err = ReadAllFrom(err_pipe[0]);
  run.output = run.out + run.err;
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A missing file gives a marker text instead of an error, so a comparison fails with a readable
// message.
std::string ReadFile(const std::string& path) {
  auto bytes = utils::ReadFileToBytes(path);
  return bytes ? *bytes : "<unreadable>";
}

// The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those also
// fails the comparison with 0600 or 0700. A file that can't be examined gives 0, which matches
// neither.
mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The `value` of every type-1 row of the random key store.
std::vector<std::string> MasterRows(const std::string& path) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // Opening read-only keeps SQLite from creating a missing database; the caller then sees an empty
  // list and fails its check for one row.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite can hand out a handle even when opening fails, and it still has to be closed. Closing
    // a null handle does nothing.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT value FROM random WHERE type = 1", -1, &stmt, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // The value is binary and may hold zero bytes, so its length comes from SQLite. It is copied
      // at once because the column pointer is valid only until the next step.
      rows.emplace_back(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                        static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
  }
  // Finalize comes before close, since sqlite3_close refuses a connection that still has open
  // statements. A null statement is accepted here.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Gives entries such as "table random", sorted by the name and not by the kind, so "index
// user_name_idx" follows "table user". SQLite's internal objects are left out.
std::vector<std::string> SchemaNames(const std::string& path) {
  std::vector<std::string> names;
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE "
                         "'sqlite_%' ORDER BY name",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return names;
}

// Points the agent's readers at `program_data` for the life of the object.
class AgentView {
 public:
  explicit AgentView(const std::string& program_data) {
    ::setenv("PROGRAMDATA", program_data.c_str(), 1);
    // Configuration values are cached in the process; without the reset, a value read from an
    // earlier test's folder could be returned for this one.
    utils::ResetConfigCache();
  }
  ~AgentView() {
    ::unsetenv("PROGRAMDATA");
    utils::ResetConfigCache();
    // The master key is process-wide too. Forgetting it makes the next test load its own instead
    // of passing with this one.
    crypto::ResetMasterKeyForTest();
  }
};

// GoogleTest builds a new fixture for each test, so every test begins with an empty temporary
// folder and no state file.
class InstallerProgramTest : public ::testing::Test {
 protected:
  // An empty name gives the data folder itself, which the mode check uses.
  std::string DataFile(const std::string& name) const {
    return program_data_ + "/Quorvane/OrvexaAgent/" + name;
  }
  // The periods 5 and 7 differ from the defaults 3600 and 43200, so finding them in the files
  // proves that the options were used. The three users cover a full name alone, a group with an
  // empty full name, and a disabled account.
  std::vector<std::string> BaseArgs() const {
    return {"--state", state_,
            "--domain", "127.0.0.1:8443",
            "--tenant", "acme",
            "--report-status-period", "5",
            "--sync-period", "7",
            "--local-user", "alice:Alice Doe",
            "--local-user", "bob::Administrators",
            "--local-user", "carol:Carol C:Users,disabled",
            "--session", "alice"};
  }

  // Must stay ahead of the two paths: members are initialized in the order of declaration, and
  // both paths are built from it.
  TempDir dir_;
  std::string program_data_ = dir_ / "programdata";
  std::string state_ = dir_ / "state.json";
  user::MachineAccountIds account_ids_;
};

TEST_F(InstallerProgramTest, InstallsWhatTheAgentsOwnReadersAccept) {
  ProgramRun run = Installer(program_data_, BaseArgs());
  ASSERT_EQ(run.status, 0) << run.output;
  auto state = directory::StateFile(state_).Load();
  ASSERT_TRUE(state) << state.error().Text();
  ASSERT_EQ(state->devices.size(), 1u);
  const directory::DeviceRecord& device = state->devices[0];
  EXPECT_EQ(state->tenant, "acme");
  EXPECT_EQ(device.tenant, "acme");
  EXPECT_EQ(device.status, "staged");
  EXPECT_THAT(run.output, HasSubstr(device.uuid));

  AgentView view(program_data_);
  // Configuration and status items, byte for byte.
  const std::pair<const char*, const char*> items[] = {
      {"tenant", "acme"},          {"domain", "127.0.0.1:8443"},
      {"report_status_period", "5"}, {"2way_sync_period", "7"},
      {"config_version", "3"},     {"verifierdb_version", "2"},
      {"device_status", "init"}, {"account_backend", "table"},
  };
  for (const auto& [name, value] : items) EXPECT_EQ(ReadFile(DataFile(name)), value) << name;
  // The first start connects; the last line says how the agent starts.
  EXPECT_THAT(run.out, HasSubstr("(device status init)"));
  EXPECT_THAT(run.LastLine(), ::testing::StartsWith("next: "));
  EXPECT_THAT(run.LastLine(), HasSubstr("orvexactl status`"));
  EXPECT_THAT(run.LastLine(), Not(HasSubstr("waits")));

  // What the enrolment made outside the data folder, for the purge.
  EXPECT_EQ(ReadFile(DataFile("enrolment_made")),
            "folder " + program_data_ + "/TrustedPeople\n"
            "file " + program_data_ + "/local-accounts.json\n");
  EXPECT_EQ(ReadFile(DataFile("k2")), device.device_key);
  EXPECT_EQ(ReadFile(DataFile("key2_prefix")).size(), crypto::kKey2PrefixLen);
  EXPECT_EQ(ReadFile(DataFile("key2_suffix")).size(), crypto::kKey2SuffixLen);

  // Every file with a secret is private.
  for (const char* name : {"tenant", "domain", "k2", "key2_prefix", "key2_suffix", "private.key",
                           "random.db", "device_status", "device_signature", "config_version",
                           "enrolment_made"}) {
    EXPECT_EQ(Mode(DataFile(name)), 0600u) << name;
  }
  EXPECT_EQ(Mode(state_), 0600u);
  EXPECT_EQ(Mode(DataFile("")), 0700u);
  EXPECT_TRUE(utils::IsDirExist(DataFile("data")));
  EXPECT_TRUE(utils::IsDirExist(DataFile("log")));

  // The signing key opens and signs what the directory verifies.
  auto key = crypto::GetPrivateKey();
  ASSERT_TRUE(key) << key.error().Text();
  auto sig = websocket::RsaSignWithSha256(*key, "GET /ws/v1/websocket  ");
  ASSERT_TRUE(sig) << sig.error().Text();
  EXPECT_TRUE(websocket::testing::VerifyRsaSha256(
      device.public_key_pem, "GET /ws/v1/websocket  ", utils::Base64Encode(*sig)));

  // The signature file reads and names this machine.
  auto stored = device_uuid::LoadFromFile(DataFile("device_signature"));
  ASSERT_TRUE(stored) << stored.error().Text();
  device_uuid::DeviceSignature now;
  ASSERT_TRUE(device_uuid::CollectDeviceSignature(now));
  EXPECT_EQ(stored->BiosUuid, device.uuid);
  EXPECT_FALSE(device_uuid::CompareSignature(*stored, now));

  // The random key store has the agent's schema and one type-1 row that
  // opens under the master key the directory sends.
  EXPECT_THAT(SchemaNames(DataFile("random.db")),
              ElementsAre("table random", "table user", "index user_name_idx"));
  std::vector<std::string> rows = MasterRows(DataFile("random.db"));
  ASSERT_EQ(rows.size(), 1u);
  auto sealed_master = crypto::Encrypt(state->master_key, device.device_key);
  ASSERT_TRUE(sealed_master);
  ASSERT_TRUE(crypto::DecryptMasterKey(utils::Base64Encode(*sealed_master)));
  db::randomDb random_store;  // the agent's own reader
  ASSERT_TRUE(random_store.InitWithPath(DataFile("random.db")));
  auto sealed_random = random_store.RandomKeyByMaster();
  ASSERT_TRUE(sealed_random) << sealed_random.error().Text();
  EXPECT_EQ(*sealed_random, rows[0]);
  auto random_key = crypto::MasterDecrypt(*sealed_random);
  ASSERT_TRUE(random_key) << random_key.error().Text();
  ASSERT_TRUE((*random_key)->AllowAccess());
  EXPECT_EQ((*random_key)->Bytes().size(), kRandomKeySize);
  ASSERT_TRUE((*random_key)->DenyAccess());

  // The local account table parses as the agent reads it.
  user::platform::FileAccountStore store;
  auto table = store.Read();
  ASSERT_TRUE(table) << table.error().Text();
  std::vector<std::string> names;
  for (const auto& a : table->accounts) names.push_back(a.name);
  EXPECT_THAT(names, ElementsAre("Administrator", "vantorixaccount", "alice", "bob", "carol"));
  const auto* admin = table->Find("administrator");
  ASSERT_NE(admin, nullptr);
  EXPECT_FALSE(admin->enabled);
  EXPECT_EQ(admin->uid, kBuiltinAdministratorUid);
  EXPECT_THAT(admin->groups, ElementsAre("Administrators"));
  EXPECT_EQ(table->Find("vantorixaccount")->uid, kServiceAccountUid);
  EXPECT_EQ(table->Find("alice")->full_name, "Alice Doe");
  EXPECT_EQ(table->Find("alice")->uid, kFirstLocalUid);
  EXPECT_THAT(table->Find("bob")->groups, ElementsAre("Administrators"));
  EXPECT_FALSE(table->Find("carol")->enabled);
  EXPECT_THAT(table->Find("carol")->groups, ElementsAre("Users"));
  ASSERT_EQ(table->sessions.size(), 1u);
  EXPECT_EQ(table->sessions[0].user, "alice");

  // The service account's file-encryption certificate.
  std::string pem = ReadFile(program_data_ + "/TrustedPeople/vantorixaccount.pem");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn));
  EXPECT_STREQ(cn, "vantorixaccount");
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  bool efs = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    char oid[64] = {};
    OBJ_obj2txt(oid, sizeof(oid), sk_ASN1_OBJECT_value(eku, i), 1);
    efs = efs || std::string(oid) == kFileEncryptionUsage;
  }
  EXTENDED_KEY_USAGE_free(eku);
  X509_free(cert);
  EXPECT_TRUE(efs);
}

TEST_F(InstallerProgramTest, RefusesToOverwriteUnlessForced) {
  ASSERT_EQ(Installer(program_data_, BaseArgs()).status, 0);
  std::string key = ReadFile(DataFile("private.key"));
  auto first = directory::StateFile(state_).Load();
  ASSERT_TRUE(first);

  ProgramRun again = Installer(program_data_, BaseArgs());
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.output, HasSubstr("--force"));
  EXPECT_EQ(ReadFile(DataFile("private.key")), key);

  const std::string made = ReadFile(DataFile("enrolment_made"));
  std::vector<std::string> forced = BaseArgs();
  forced.push_back("--force");
  forced.insert(forced.end(), {"--server-status", "approved", "--device-status", "newly_installed"});
  ProgramRun run = Installer(program_data_, forced);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("kept the existing local account alice"));
  EXPECT_NE(ReadFile(DataFile("private.key")), key);
  EXPECT_EQ(ReadFile(DataFile("device_status")), "newly_installed");
  EXPECT_THAT(run.LastLine(), HasSubstr("with device status newly_installed it reports this machine once"));
  // The replaced installation's record is kept: the things it made are the
  // purge's to remove all the same.
  EXPECT_EQ(ReadFile(DataFile("enrolment_made")), made);
  auto state = directory::StateFile(state_).Load();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->devices.size(), 1u);  // the same device, enrolled anew
  EXPECT_EQ(state->devices[0].status, "updated");
  EXPECT_NE(state->devices[0].public_key_pem, first->devices[0].public_key_pem);
  EXPECT_EQ(state->master_key, first->master_key);

  AgentView view(program_data_);
  auto table = user::platform::FileAccountStore().Read();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->accounts.size(), 5u);  // nothing doubled
  EXPECT_EQ(table->sessions.size(), 2u);  // one more session of alice
}

// --help answers on the standard output; a usage error is told on the
// error output with exit status 2.
TEST_F(InstallerProgramTest, HelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;  // "" for no output
    std::string err_has;  // "" for no error output
  } cases[] = {
      {{"--help"}, 0, "usage: orvexa-install", ""},
      {{"-h"}, 0, "--device-status WORD", ""},
      {{"--state", state_, "--help"}, 0, "exit status: 0 enrolled", ""},
      {{"--bogus", "x"}, 2, "", "orvexa-install: unknown option --bogus"},
      {{"--state", state_, "--domain", "x", "--device-status", "rebooted"}, 2, "",
       "unknown device status rebooted"},
      {{"--domain"}, 2, "", "incomplete option --domain"},
      {{"--state", state_, "--domain", "x", "--second-factor", "sms"}, 2, "",
       "--second-factor takes totp, totp_required or off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    ProgramRun run = Installer(program_data_, c.args);
    EXPECT_EQ(run.status, c.status);
    if (c.out_has.empty()) {
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_THAT(run.out, HasSubstr(c.out_has));
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_THAT(run.err, HasSubstr(c.err_has));
      EXPECT_THAT(run.err, HasSubstr("usage: orvexa-install"));
    }
  }
  EXPECT_FALSE(utils::IsFileExist(DataFile("device_status")));
}

// The second factor setting is written only when asked for: without the
// item sign-ins need no code.
TEST_F(InstallerProgramTest, WritesTheSecondFactorSettingOnlyWhenAskedFor) {
  const char* settings[] = {"", "totp", "totp_required", "off"};
  for (const char* setting : settings) {
    SCOPED_TRACE(setting);
    std::vector<std::string> args = {"--state", state_, "--domain", "127.0.0.1:1", "--force"};
    if (*setting != '\0') args.insert(args.end(), {"--second-factor", setting});
    ProgramRun run = Installer(program_data_, args);
    ASSERT_EQ(run.status, 0) << run.output;
    if (*setting == '\0') {
      EXPECT_FALSE(utils::IsFileExist(DataFile("signin_second_factor")));
    } else {
      EXPECT_EQ(ReadFile(DataFile("signin_second_factor")), setting);
      EXPECT_EQ(Mode(DataFile("signin_second_factor")), 0600u);
    }
  }
}

// Status 2 stands for a malformed command line, status 1 for a well-formed request that the
// installer turns down.
TEST_F(InstallerProgramTest, UsageErrorsAndATenantMismatchWriteNothing) {
  // Fails because neither a state file nor a directory is named.
  EXPECT_EQ(Installer(program_data_, {"--domain", "x"}).status, 2);
  EXPECT_EQ(Installer(program_data_, {"--state", state_, "--domain", "x", "--sync-period", "0"})
                .status,
            2);
  EXPECT_EQ(Installer(program_data_, {"--state", state_, "--domain", "x", "--local-user", ""})
                .status,
            2);
  // The machine's own accounts are not the installer's to make.
  for (const char* option : {"--local-user", "--session"}) {
    ProgramRun system = Installer(program_data_, {"--state", state_, "--domain", "x", "--accounts",
                                                  "system", option, "alice"});
    EXPECT_EQ(system.status, 1) << option;
    EXPECT_THAT(system.output, HasSubstr("--local-user and --session cannot be used")) << option;
  }
  EXPECT_EQ(Installer(program_data_, {"--state", state_, "--domain", "x", "--accounts", "ldap"}).status, 2);
  EXPECT_FALSE(utils::IsFileExist(DataFile("account_backend")));
  // Creates a state file for the tenant "other" and changes nothing else in it, so that the "acme"
  // in BaseArgs conflicts with it.
  ASSERT_TRUE(directory::StateFile(state_).Update([](directory::State&) { return Ok(); },
                                                  [] { return directory::NewState("other"); }));
  ProgramRun run = Installer(program_data_, BaseArgs());
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, HasSubstr("tenant is 'other'"));
  EXPECT_FALSE(utils::IsFileExist(DataFile("private.key")));
  EXPECT_FALSE(utils::IsFileExist(program_data_ + "/local-accounts.json"));
}

TEST_F(InstallerProgramTest, TheInstalledAgentConnectsToTheDirectoryAndOpensItsKeys) {
  directory::ServerOptions server_options;
  server_options.dir = dir_ / "directory";
  auto server = directory::DirectoryServer::Start(server_options);
  ASSERT_TRUE(server) << server.error().Text();
  // Neither domain nor tenant is passed, so the installer has to take them from the running
  // server's directory; the domain is compared with the server's below.
  ProgramRun run = Installer(program_data_, {"--directory", server_options.dir});
  ASSERT_EQ(run.status, 0) << run.output;

  AgentView view(program_data_);
  // What the agent reads before it connects.
  auto tenant = utils::GetConfig(utils::kConfigTenant);
  auto domain = utils::GetConfig(utils::kConfigDomain);
  auto key = crypto::GetPrivateKey();
  device_uuid::DeviceSignature signature;
  ASSERT_TRUE(tenant && domain && key);
  ASSERT_TRUE(device_uuid::CollectDeviceSignature(signature));
  EXPECT_EQ(*domain, (*server)->Domain());

  websocket::DialOptions dial;
  // The development server's certificate is verified against the CA file that the server itself
  // provides.
  dial.extra_ca_file = (*server)->CaFile();
  // The device presents the uuid collected from the machine, not one read from the state file, so
  // this connects only if the installer enrolled that same uuid.
  auto conn = websocket::GetConnection(signature.BiosUuid, *tenant, *domain, *key, dial);
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE((*conn)->WriteMessage(websocket::TextMessage,
                                    R"({"channel":"deviceMetaKey","data":{}})"));
  auto answer = (*conn)->ReadMessage();
  ASSERT_TRUE(answer) << answer.error().Text();
  // Decoding takes two steps: the envelope first, then the message carried in its Data field.
  auto envelope = protocol::Unmarshal<protocol::Message>(answer->data);
  ASSERT_TRUE(envelope);
  auto meta = protocol::Unmarshal<protocol::DeviceMetaKeyMessage>(envelope->Data);
  ASSERT_TRUE(meta);
  ASSERT_TRUE(crypto::DecryptMasterKey(meta->Key));
  std::vector<std::string> rows = MasterRows(DataFile("random.db"));
  ASSERT_EQ(rows.size(), 1u);
  // Succeeds only if the installer sealed the random key under the same master key that the server
  // has just sent.
  auto random_key = crypto::MasterDecrypt(rows[0]);
  ASSERT_TRUE(random_key) << random_key.error().Text();

  // The verifier store is made new in the installed "data" folder: the
  // service account's certificate is found and its uid granted access.
  db::verifierDb verifiers;
  auto opened = verifiers.InitWithPath(**random_key, DataFile("data/verifier.db"));
  ASSERT_TRUE(opened) << opened.error().Text();
}

// --- In process ---

TEST(ParseLocalUserTest, Forms) {
  struct Case {
    const char* spec;
    bool ok;
    const char* name;
    const char* full_name;
    std::vector<std::string> groups;
    bool enabled;
  };
  // Fields are split at colons, three at most, so "a:b:c:d" is an error, as is an empty name. An
  // empty second field leaves the full name empty. In "dave:D:disabled" no group remains once the
  // flag is taken out, so the default "Users" applies.
  const Case cases[] = {
      {"alice", true, "alice", "", {"Users"}, true},
      {"alice:Alice Doe", true, "alice", "Alice Doe", {"Users"}, true},
      {"bob::Administrators", true, "bob", "", {"Administrators"}, true},
      {"carol:C:Users,Helpdesk,disabled", true, "carol", "C", {"Users", "Helpdesk"}, true},
      {"dave:D:disabled", true, "dave", "D", {"Users"}, false},
      {"", false, "", "", {}, true},
      {":Nobody", false, "", "", {}, true},
      {"a:b:c:d", false, "", "", {}, true},
  };
  for (const Case& c : cases) {
    auto spec = ParseLocalUser(c.spec);
    ASSERT_EQ(static_cast<bool>(spec), c.ok) << c.spec;
    // A rejected spec holds no value, so its fields must not be read.
    if (!spec) continue;
    EXPECT_EQ(spec->name, c.name) << c.spec;
    EXPECT_EQ(spec->full_name, c.full_name) << c.spec;
    EXPECT_EQ(spec->groups, c.groups) << c.spec;
    if (std::string(c.spec).find("disabled") != std::string::npos) {
      EXPECT_FALSE(spec->enabled) << c.spec;
    }
  }
}

TEST(InstallTest, RefusesAnUnknownSecondFactorSettingBeforeAnythingIsWritten) {
  DataFolderSandbox sandbox;
  TempDir dir;
  InstallOptions opts;
  opts.state_path = dir / "state.json";
  opts.domain = "127.0.0.1:1";
  opts.second_factor = "TOTP";
  auto report = Install(opts);
  ASSERT_FALSE(report);
  EXPECT_THAT(report.error().Text(), HasSubstr("unknown second factor setting 'TOTP'"));
  EXPECT_FALSE(utils::IsFileExist(opts.state_path));
  EXPECT_FALSE(InstallationExists(sandbox.DataFolder()));
}

TEST(InstallTest, KeepsTheMachinesAccountsAndRefusesSessionsOfUnknownAccounts) {
  DataFolderSandbox sandbox;
  TempDir dir;
  std::string accounts = sandbox.ProgramData() + "/local-accounts.json";
  ASSERT_TRUE(utils::WriteFile(accounts,
                               R"({"accounts":[{"name":"Alice","full_name":"Old","enabled":true,)"
                               R"("uid":1001,"groups":["Users"],"color":"blue"}],)"
                               R"("groups":{},"sessions":[{"id":4,"user":"Alice"}]})",
                               0644));
  InstallOptions opts;
  opts.state_path = dir / "state.json";
  opts.domain = "127.0.0.1:1";
  opts.local_users = {{"alice", "New", {"Users"}, true, std::nullopt},
                      {"erin", "", {"Users"}, true, std::nullopt}};
  opts.sessions = {"ALICE", "erin"};
  auto report = Install(opts);
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_EQ(report->tenant, "orvexa-dev");
  EXPECT_EQ(report->device_status, "init");
  EXPECT_THAT(report->notes, ElementsAre("kept the existing local account alice"));
  // The table was there before: it is not the enrolment's.
  EXPECT_THAT(report->made, ElementsAre("folder " + sandbox.ProgramData() + "/TrustedPeople"));

  auto table = user::platform::FileAccountStore().Read();
  ASSERT_TRUE(table);
  const auto* alice = table->Find("alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->full_name, "Old");
  EXPECT_EQ(alice->extra["color"], "blue");  // unknown keys survive
  EXPECT_EQ(table->Find("erin")->uid, 1002u);  // 1001 is taken
  ASSERT_EQ(table->sessions.size(), 3u);
  EXPECT_EQ(table->sessions[1].id, 5);
  EXPECT_EQ(table->sessions[1].user, "Alice");

  opts.force = true;
  opts.sessions = {"nobody"};
  auto failed = Install(opts);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), HasSubstr("nobody"));
  // Without its signature the half-made installation is not started
  // (the unit's conditions); the record of what was made is there.
  EXPECT_TRUE(utils::IsFileExist(sandbox.DataFolder() + "/private.key"));
  EXPECT_FALSE(utils::IsFileExist(sandbox.DataFolder() + "/device_signature"));
  EXPECT_EQ(ReadFile(sandbox.DataFolder() + "/enrolment_made"),
            "folder " + sandbox.ProgramData() + "/TrustedPeople\n");
}

// What the last line says, from a fixture of the machine's systemd places.
TEST(WhatHappensNextTest, SaysHowTheAgentStartsAndWhetherItWaits) {
  TempDir root;
  SystemdPlaces places;
  places.running_marker = root / "run/systemd/system";
  places.unit_folders = {root / "etc/systemd/system", root / "lib/systemd/system"};
  places.watched_data_folder = "/var/lib/Quorvane/OrvexaAgent";
  InstallReport watched;
  watched.program_data = "/var/lib";
  watched.data_folder = "/var/lib/Quorvane/OrvexaAgent";
  InstallReport replaced = watched;
  replaced.replaced = true;
  InstallReport elsewhere;
  elsewhere.program_data = "/tmp/pd";
  elsewhere.data_folder = "/tmp/pd/Quorvane/OrvexaAgent";

  struct Case {
    const char* name;
    bool systemd;
    std::vector<std::string> units;  // below the root
    const InstallReport* report;
    const char* status;
    std::string want;
  } cases[] = {
      {"systemd, units installed", true,
       {"lib/systemd/system/vantorix-service.service", "lib/systemd/system/vantorix-service.path"}, &watched,
       "init", "next: the agent starts now through vantorix-service.path; check it with `orvexactl status`"},
      {"units in /etc", true,
       {"etc/systemd/system/vantorix-service.service", "etc/systemd/system/vantorix-service.path"}, &watched,
       "approved", "next: the agent starts now through vantorix-service.path; check it with `orvexactl status`"},
      {"systemd, waiting for the restart", true,
       {"lib/systemd/system/vantorix-service.service", "lib/systemd/system/vantorix-service.path"}, &watched,
       "newly_installed",
       "next: the agent starts now through vantorix-service.path; with device status newly_installed it "
       "reports this machine once and then waits for `systemctl restart vantorix-service`; check it with "
       "`orvexactl status`"},
      {"no systemd", false,
       {"lib/systemd/system/vantorix-service.service", "lib/systemd/system/vantorix-service.path"}, &watched,
       "init",
       "next: systemd does not run this machine: start the agent as root with `vantorix-service` and check "
       "it with `orvexactl status`"},
      {"no systemd, waiting", false, {}, &watched, "reboot_needed",
       "next: systemd does not run this machine: start the agent as root with `vantorix-service` and check "
       "it with `orvexactl status`; with device status reboot_needed it reports this machine once and then "
       "waits for its restart"},
      {"the path unit missing", true, {"lib/systemd/system/vantorix-service.service"}, &watched, "init",
       "next: the unit vantorix-service is not installed: start the agent as root with `vantorix-service` "
       "and check it with `orvexactl status`"},
      {"a replaced installation", true,
       {"lib/systemd/system/vantorix-service.service", "lib/systemd/system/vantorix-service.path"}, &replaced,
       "init",
       "next: the agent starts now through vantorix-service.path (an agent that runs already goes on with the "
       "replaced installation: systemctl restart vantorix-service); check it with `orvexactl status`"},
      {"another data folder", true,
       {"lib/systemd/system/vantorix-service.service", "lib/systemd/system/vantorix-service.path"},
       &elsewhere, "init",
       "next: vantorix-service.path watches another data folder: start the agent as root with "
       "`PROGRAMDATA=/tmp/pd vantorix-service` and check it with `PROGRAMDATA=/tmp/pd orvexactl status`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root.Path() + "/run");
    std::filesystem::remove_all(root.Path() + "/etc");
    std::filesystem::remove_all(root.Path() + "/lib");
    if (c.systemd) std::filesystem::create_directories(places.running_marker);
    for (const std::string& unit : c.units) {
      std::filesystem::create_directories(std::filesystem::path(root / unit).parent_path());
      ASSERT_TRUE(utils::WriteFile(root / unit, "[Unit]\n", 0644));
    }
    StartOutlook outlook = ProbeStartOutlook(*c.report, places);
    EXPECT_EQ(WhatHappensNext(c.status, outlook), c.want);
  }
}

}  // namespace
}  // namespace orvexa::installer
