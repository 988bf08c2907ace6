// The sign-in service end to end: real socket, real stores, real login
// manager (answered by a stand-in for the server connection), and the
// orvexa-signin client program.
#include <fcntl.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/ipc/handler/testing/signin_env.h"
#include "lib/ipc/client/signin_client.h"
#include "lib/utils/base64.h"

// POSIX leaves this declaration to the program; RunSignin copies the environment from it.
extern char** environ;

namespace orvexa::ipc::handler {
namespace {

using namespace std::chrono_literals;
using testing::DirectoryUser;
using testing::SigninEnv;
using ::testing::HasSubstr;

constexpr const char* kPassword = "s3cret-Passw0rd";

// Uses EXPECT because ASSERT works only in functions returning void; a failed connect is recorded
// and gives null.
std::unique_ptr<SigninClient> Connect(SigninEnv& env) {
  auto c = SigninClient::Connect(env.Address());
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return c ? std::move(*c) : nullptr;
}

// Polls every 10 ms for about 5 s, with one last check at the end. Needed for state the service
// changes just after the client has its answer, such as the count AfterHandle lowers.
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class SigninServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_->Ok());
    env_->Server().Add(DirectoryUser("u-1001", "alice", kPassword));
    env_->Server().Add(DirectoryUser("u-1002", "bob", kPassword, "Disabled"));
  }
  // Built with the fixture object, which gtest creates anew for each test, so no users, flags or
  // stored records carry over.
  std::unique_ptr<SigninEnv> env_ = std::make_unique<SigninEnv>();
};

TEST_F(SigninServiceTest, SignInAndFetchTheRandomKey) {
  auto c = Connect(*env_);
  auto master = c->Call("check_master_key", nullptr);
  ASSERT_TRUE(master);
  EXPECT_EQ(master->dump(), R"({"ready":true})");
  auto server = c->Call("check_websocket_connected", nullptr);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->dump(), R"({"ready":true})");

  auto before = c->GetRandomKey("alice");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().code, E_AUTH_REQUIREDED);

  // The directory finds alice for "Alice" too; only her exact name signs in.
  auto folded = c->Authenticate("Alice", kPassword);
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().code, E_NO_PERMISSION);
  auto info = c->Authenticate("alice", kPassword);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->user_id, "u-1001");
  auto key = c->GetRandomKey("alice");
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key, env_->RandomKey());
  // The answer went through the stores like the server's answer does.
  EXPECT_TRUE(env_->Verifiers().GetByUserID("u-1001"));
  EXPECT_EQ(env_->Server().requests.load(), 2);

  // Wiped once the answer was written; the next request loads it again.
  auto handler = env_->RandomKeyHandler();
  EXPECT_TRUE(Eventually([&] { return handler->RefCount() == 0 && !handler->HoldsKey(); }));
  EXPECT_EQ(*c->GetRandomKey("alice"), env_->RandomKey());
}

TEST_F(SigninServiceTest, StatusAndUnknownUsers) {
  auto c = Connect(*env_);
  auto disabled = c->Authenticate("bob", kPassword);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().code, E_USER_DISABLED);
  EXPECT_EQ(disabled.error().reason, "user disabled");
  // Runs on the connection whose sign-in was just refused, so a failed handshake can be followed
  // by another. A disabled user is told so, while an unknown one gets only the general reason.
  auto unknown = c->Authenticate("mallory", kPassword);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, E_NO_PERMISSION);
  EXPECT_EQ(unknown.error().reason, "request server failed");
}

TEST_F(SigninServiceTest, ServerDownFallsBackToTheStoresWhileTheyAreReady) {
  env_->Server().Store(DirectoryUser("u-1003", "carol", kPassword));
  env_->Flags().Unset(utils::WebsocketConnected);
  auto c = Connect(*env_);
  auto folded = c->Authenticate("CAROL", kPassword);  // the stores find carol, who is not CAROL
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().code, E_NO_PERMISSION);
  auto info = c->Authenticate("carol", kPassword);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->user_id, "u-1003");
  EXPECT_EQ(*c->GetRandomKey("carol"), env_->RandomKey());
  EXPECT_EQ(env_->Server().requests.load(), 0);

  auto absent = Connect(*env_)->Authenticate("alice", kPassword);  // never stored
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code, E_CONNECTION_ERROR);

  env_->Flags().Unset(utils::VerifierDbReady);
  auto not_ready = Connect(*env_)->Authenticate("carol", kPassword);
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().code, E_CONNECTION_ERROR);
  EXPECT_EQ(not_ready.error().reason, "request server failed");
}

TEST(SigninServiceKeyTest, OverlappingRequestsShareOneLoad) {
  std::atomic<int> loads{0};
  // The store is the environment's; no request comes before it is built.
  std::atomic<SigninEnv*> built{nullptr};
  Deps deps;
  // Counts each load and passes it on to the real store. The function must be in the deps before
  // the environment exists, hence the pointer that is filled in later.
  deps.random_key_by_master = [&loads, &built] {
    ++loads;
    return built.load()->Randoms().RandomKeyByMaster();
  };
  SigninEnv env(deps);
  built = &env;
  ASSERT_TRUE(env.Ok());
  env.Server().Add(DirectoryUser("u-1001", "alice", kPassword));
  auto handler = env.RandomKeyHandler();

  // Client A asks again and again without reading: its connection thread
  // ends up blocked writing an answer, between Handle and AfterHandle.
  auto a = Connect(env);
  ASSERT_TRUE(a->Authenticate("alice", kPassword));
  const std::string request = R"({"action":"get_random_key","data":{"username":"alice"}})";
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  // The unread answers fill the socket buffers until the service blocks writing; it then stops
  // reading, and WriteFrame here blocks in turn. A frame is counted only once it is fully written.
  std::thread writer([&] {
    while (!stop) {
      if (!a->WriteFrame(request)) break;
      ++sent;
    }
  });
  // On a failed assertion: unblock the writer and wait for it.
  struct Joiner {
    std::thread& t;
    std::atomic<bool>& stop;
    SigninClient& c;
    // Runs before writer, stop and the client are destroyed, since joiner is declared after them.
    // Destroying a thread that is still joinable would end the whole test program.
    ~Joiner() {
      if (!t.joinable()) return;
      // The flag alone is not enough: the writer may be stuck inside WriteFrame, and shutting the
      // socket down makes that write fail. On the normal path the thread is already joined and
      // nothing happens here.
      stop = true;
      ::shutdown(c.Conn().Fd(), SHUT_RDWR);
      t.join();
    }
  } joiner{writer, stop, *a};
  bool blocked = false;
  for (int i = 0; i < 300 && !blocked; ++i) {
    int before = loads;
    std::this_thread::sleep_for(100ms);
    // Blocked means one request holds the key and no load happened for 100 ms. While answers still
    // flow, each finished request takes the count to 0 and the next one loads again, so the number
    // would climb. The loop allows 300 rounds, about 30 s.
    blocked = handler->RefCount() == 1 && handler->HoldsKey() && loads == before && before > 0;
  }
  ASSERT_TRUE(blocked) << "the first connection never blocked";
  stop = true;
  const int loads_before = loads;

  // Client B's request overlaps A's: it is answered from the loaded key.
  auto b = Connect(env);
  ASSERT_TRUE(b->Authenticate("alice", kPassword));
  auto key = b->GetRandomKey("alice");
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key, env.RandomKey());
  // A's stuck request keeps the count at 1, so B raises it to 2 and finds the key in place; a
  // second load would show up here.
  EXPECT_EQ(loads.load(), loads_before);
  // B's AfterHandle runs once its answer is written, so maybe only after B
  // has read it; A's hold stays.
  EXPECT_TRUE(Eventually([&] { return handler->RefCount() == 1; }));
  EXPECT_TRUE(handler->HoldsKey());

  // A reads every answer; after the last one the key is gone.
  int received = 0;
  std::string want = utils::Base64Encode(env.RandomKey());
  // Reads only while an answer is known to be due, so ReadFrame cannot wait for one that never
  // comes. The writer may still finish a last frame: with 40 received and 40 sent, the join may
  // leave sent at 41, and the loop then reads one more before it ends.
  while (true) {
    if (received == sent && !writer.joinable()) break;
    if (received == sent) {
      writer.join();
      continue;
    }
    auto frame = a->ReadFrame();
    // The result can hold an empty optional, which counts as a failure here just as an error does.
    ASSERT_TRUE(frame && frame->has_value());
    ASSERT_THAT(**frame, HasSubstr(want));
    ++received;
  }
  // AfterHandle runs just after the last answer was written.
  EXPECT_TRUE(Eventually([&] { return handler->RefCount() == 0 && !handler->HoldsKey(); }));
}

TEST_F(SigninServiceTest, SetConnectedCutsAndRestoresTheServerConnection) {
  // The server connection loop: connects whenever the mock flag allows it.
  std::jthread loop([&flags = env_->Flags()](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Never clears WebsocketConnected, so the drop that set_connected waits for has to come from
      // the close. The jthread is stopped and joined when the test body ends, while the fixture's
      // flags still exist.
      if (!flags.Get(utils::DisconnectedMock)) flags.Set(utils::WebsocketConnected);
      std::this_thread::sleep_for(20ms);
    }
  });
  auto c = Connect(*env_);
  auto cut = c->Call("set_connected", Json{{"connected", false}});
  ASSERT_TRUE(cut) << cut.error().Text();
  EXPECT_EQ(env_->Server().closes.load(), 1);
  EXPECT_EQ(c->Call("check_websocket_connected", nullptr)->dump(), R"({"ready":false})");
  // Time for about five rounds of the loop, which would have reconnected by now if the mock flag
  // did not hold it off.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(c->Call("check_websocket_connected", nullptr)->dump(), R"({"ready":false})");

  auto back = c->Call("set_connected", Json{{"connected", true}});
  ASSERT_TRUE(back) << back.error().Text();
  // No polling needed: set_connected answers only after it has seen the flag come up.
  EXPECT_EQ(c->Call("check_websocket_connected", nullptr)->dump(), R"({"ready":true})");
}

TEST_F(SigninServiceTest, ActivitiesAndSignInChecks) {
  db::activityDb activities;
  ASSERT_TRUE(activities.InitWithPath(env_->DataFile("activity.db")));
  // Captures a local by reference, so the recorder must be removed before this test returns.
  SetActivityRecorder([&activities](const db::ActivityCtx& r) { (void)activities.InsertActivityCache({r}); });
  auto c = Connect(*env_);
  auto added = c->Call("add_activity", Json{{"level", 2},
                                            {"log_time", 1634173503123},
                                            {"actor", "alice"},
                                            {"event", "user_login_failed"},
                                            {"display_args", {"alice", "PC1"}}});
  // Removed ahead of the next ASSERT, which returns at once on failure and would leave the
  // recorder pointing at a destroyed database.
  SetActivityRecorder(nullptr);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->dump(), "{}");
  // The limit of 10 is above the one record expected, so a duplicate would show in the size.
  auto cached = activities.ListActivityCache(10);
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->size(), 1u);
  EXPECT_EQ((*cached)[0].Event, "user_login_failed");
  EXPECT_EQ((*cached)[0].LogTime.time_since_epoch(), std::chrono::milliseconds(1634173503123));
  EXPECT_THAT((*cached)[0].DisplayArgs, ::testing::ElementsAre("alice", "PC1"));

  // display_args is a plain string where a list is expected. The refusal leaves the connection
  // usable, as the next call shows.
  auto refused = c->Call("add_activity", Json{{"display_args", "alice"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(c->Call("check_login", Json{{"process_id", 4242}}));
}

// --- the client program ---

struct ProgramRun {
  // Stays -1 if the program could not be started or did not exit by itself.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the client program to its end and collects its exit code and both outputs. The password is
// handed over in the environment, not as an argument; an empty one leaves the variable unset.
ProgramRun RunSignin(const std::vector<std::string>& args, const std::string& password = "") {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    // A value inherited from the caller's shell must not decide the outcome. The "=" in the prefix
    // keeps variables with longer names.
    if (std::string_view(*e).starts_with("ORVEXA_SIGNIN_PASSWORD=")) continue;
    env_strings.emplace_back(*e);
  }
  if (!password.empty()) env_strings.push_back("ORVEXA_SIGNIN_PASSWORD=" + password);
  // Pointers are taken only once the strings are complete: a growing vector moves its strings, and
  // short ones keep their text inside the object.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings = {ORVEXA_SIGNIN_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2];
  int err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made on 1 and 2 below
  // do not carry the flag and stay open.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // A program that tries to read input gets end of file at once instead of waiting on the test's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  // Once the child is started, the parent also closes its own write ends: the reads below see end
  // of file only when no write end is left open.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  ProgramRun run;
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    ADD_FAILURE() << "cannot start " << argv[0];
    return run;
  }
  auto drain = [](int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  };
  // Both pipes are read at the same time. Read one after the other, a child filling the second
  // pipe would block while the parent waits for the first to end.
  std::thread err_reader([&] { run.err = drain(err[0]); });
  run.out = drain(out[0]);
  err_reader.join();
  // Reaped after the pipes are drained; waiting first could hang on a child blocked on a full
  // pipe.
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // The exit code means something only after a normal exit; death by a signal gives -1, which no
  // test expects.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

TEST_F(SigninServiceTest, ClientProgramSignsInPrintsTheKeyAndTheStatus) {
  ProgramRun status = RunSignin({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "master key ready: yes\nserver connection ready: yes\n");

  ProgramRun key = RunSignin({"get-random-key", "alice"}, kPassword);
  EXPECT_EQ(key.status, 0) << key.err;
  EXPECT_EQ(key.out, utils::Base64Encode(env_->RandomKey()) + "\n");
  EXPECT_THAT(key.err, HasSubstr("signed in as alice (user id u-1001)"));

  ProgramRun wrong = RunSignin({"get-random-key", "alice"}, "not-the-password");
  EXPECT_EQ(wrong.status, 1);
  // Standard output stays empty on failure, so a caller reading the key from it cannot mistake an
  // error for one.
  EXPECT_EQ(wrong.out, "");
  EXPECT_THAT(wrong.err, HasSubstr("error: code 3: challenge failed"));

  ProgramRun disabled = RunSignin({"auth", "bob"}, kPassword);
  EXPECT_EQ(disabled.status, 1);
  EXPECT_THAT(disabled.err, HasSubstr("error: code 8: user disabled"));

  ProgramRun guest = RunSignin({"auth", "Guest"}, kPassword);
  EXPECT_EQ(guest.status, 1);
  EXPECT_THAT(guest.err, HasSubstr("error: code 5: request server failed"));

  ProgramRun login = RunSignin({"check-login", "77"});
  EXPECT_EQ(login.status, 0) << login.err;

  ProgramRun usage = RunSignin({"set-connected", "maybe"});
  // Bad arguments exit with 2, while a failed request or connection exits with 1.
  EXPECT_EQ(usage.status, 2);

  // Both answers turn to "no", yet the program still exits with 0: asking for the status worked.
  env_->Flags().Unset(utils::WebsocketConnected);
  env_->DropMasterKey();
  ProgramRun down = RunSignin({"--socket", env_->Address(), "status"});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out, "master key ready: no\nserver connection ready: no\n");

  // No socket exists at this path, so the run fails on connecting, before any request.
  ProgramRun nobody = RunSignin({"--socket", env_->PipeDir() + "/nothing-here", "status"});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_THAT(nobody.err, HasSubstr("cannot connect"));
}

}  // namespace
}  // namespace orvexa::ipc::handler
