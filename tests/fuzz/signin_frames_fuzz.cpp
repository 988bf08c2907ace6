// The sign-in socket's frames as a client's bytes reach the agent: the frame
// reader, the request parsing, the routing and every action's own request
// parsing, on one connection as the server serves it. The handshake behind
// "auth" is replaced by one that always succeeds and adds a layer that
// passes frames unchanged, so "get_random_key" is reached too (the handshake
// has its own target).
//
// Input: byte 0 chooses the reader's frame limit (below 0x80: the agent's
// own; else a small one, so that over-long frames are cheap), byte 1 how the
// rest is split as it arrives (0: in one piece; else pieces of 1 to byte 1
// bytes), and the rest is what the client sends.
//
// Checked: the frames read are the client's bytes cut at each delimiter,
// whatever the split, and the reader ends as the bytes say (the end of the
// stream, or a frame over the limit); every frame but "auth" gets exactly
// one answer, a JSON record with a boolean "success"; the random key is
// answered only on an authenticated connection, as the key itself, and is
// not held once its answer is out.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/keys.h"
#include "lib/crypto/protector.h"
#include "lib/ipc/handler/handlers.h"
#include "lib/ipc/server.h"
#include "lib/ipc/types.h"
#include "lib/ipc/wire/json_fields.h"
#include "lib/logger/logger.h"
#include "lib/utils/base64.h"
#include "lib/utils/flag_watcher.h"
#include "tests/fuzz/testing/fixed_random.h"
#include "tests/fuzz/testing/signin_feed.h"
#include "tests/fuzz/testing/fuzz_support.h"

namespace {

using namespace orvexa;
using ipc::Json;

constexpr std::string_view kRandomKey = "0123456789abcdef0123456789ABCDEF";
constexpr std::string_view kMasterKey = "MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM";

// The layer of an authenticated connection, without encryption.
class ClearLayer final : public ipc::IPipe {
 public:
  Result<std::string> Read(std::string_view data) override { return std::string(data); }
  Result<std::string> Write(std::string_view data) override { return std::string(data); }
};

class AcceptingAuthenticator final : public ipc::Authenticator {
 public:
  Result<ipc::SignedIn> Handshake(std::string_view, ipc::IChannel&, const ipc::PeerCredentials&) override {
    return ipc::SignedIn{.key = std::string(32, 'k')};
  }
  Result<std::unique_ptr<ipc::IPipe>> NewLayer(const std::string&) override {
    return std::unique_ptr<ipc::IPipe>(std::make_unique<ClearLayer>());
  }
};

// The handlers and what they reach, made once.
struct Service {
  utils::FlagWatcher flags;
  std::string sealed_key;
  ipc::Router router;
  AcceptingAuthenticator auth;
  std::shared_ptr<ipc::handler::GetRandomKeyHandler> random_key;
};
Service* g_service = nullptr;

ipc::handler::Deps MakeDeps(Service& s) {
  ipc::handler::Deps d;
  d.random_key_by_master = [&s]() -> Result<std::string> { return s.sealed_key; };
  d.master_decrypt = [](std::string_view sealed) -> Result<std::shared_ptr<crypto::Protector>> {
    auto plain = crypto::Decrypt(sealed, kMasterKey);
    if (!plain) return Fail(plain.error());
    auto key = crypto::NewProtector();
    if (auto set = key->Set(*plain); !set) return Fail(set.error());
    return key;
  };
  d.has_master_key = [] { return true; };
  d.flags = &s.flags;
  // The server connection drops at once, as the flag says.
  d.close_server_connection = [&s] { s.flags.Unset(utils::WebsocketConnected); };
  d.notify_error_fired = [] {};
  d.add_activity = [](const db::ActivityCtx&) {};
  // "set_connected" answers at once when the flag is not already as asked.
  d.set_connected_timeout = Duration::zero();
  return d;
}

// The frames a reader with limit `max` gives for `stream`, and whether it
// then fails (a frame over the limit) rather than reaching the end.
struct Cut {
  std::vector<std::string> frames;
  bool too_long = false;
};
Cut CutFrames(std::string_view stream, std::size_t max) {
  Cut cut;
  const std::string_view delim = ipc::kDelimiter;
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t end = stream.find(delim, at);
    if (end != std::string_view::npos && end + delim.size() - at <= max) {
      cut.frames.emplace_back(stream.substr(at, end - at));
      at = end + delim.size();
      continue;
    }
    if (stream.size() - at >= max) {
      cut.too_long = true;
      return cut;
    }
    cut.frames.emplace_back(stream.substr(at));
    break;
  }
  return cut;
}

// Pieces of 1 to `most` bytes, their sizes from a small generator.
std::vector<std::string> Split(std::string_view stream, unsigned most) {
  if (most == 0) return {std::string(stream)};
  std::vector<std::string> pieces;
  std::uint32_t state = most * 2654435761u + 1;
  while (!stream.empty()) {
    state = state * 1103515245u + 12345u;
    std::size_t n = std::min<std::size_t>(stream.size(), (state >> 16) % most + 1);
    pieces.emplace_back(stream.substr(0, n));
    stream.remove_prefix(n);
  }
  return pieces;
}

// One answer: a record with a boolean "success".
Json CheckedAnswer(const std::string& frame) {
  auto answer = ipc::ParseRecord(frame);
  if (!answer || !answer->contains("success") || !(*answer)["success"].is_boolean()) std::abort();
  return *answer;
}

void CheckRandomKeyAnswer(const Json& answer, bool authed) {
  const Json data = answer.value("data", Json());
  auto field = [&data](const char* key) { return data.is_object() ? data.value(key, Json()) : Json(); };
  if (!authed) {
    if (answer["success"] != false || field("code") != static_cast<int>(ipc::E_AUTH_REQUIREDED)) std::abort();
    return;
  }
  if (answer["success"] == true && field("key") != utils::Base64Encode(kRandomKey)) std::abort();
  if (g_service->random_key->HoldsKey() || g_service->random_key->RefCount() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvexa::fuzz::SilenceLogs();
  fuzz::InstallFixedRandom();
  auto* s = new Service;
  auto sealed = crypto::Encrypt(kRandomKey, kMasterKey);
  if (!sealed) std::abort();
  s->sealed_key = *sealed;
  static const Context never_stopped = Context::Background();
  s->router = ipc::handler::NewRouteTable(never_stopped, MakeDeps(*s));
  s->random_key = std::dynamic_pointer_cast<ipc::handler::GetRandomKeyHandler>(
      s->router.Route("get_random_key")->Handler);
  g_service = s;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  fuzz::RestartFixedRandom();
  orvexa::fuzz::SilenceLogs();  // loggers made since start-up too
  const std::size_t max = data[0] < 0x80 ? ipc::kMaxFrameBuffer : ipc::kDelimiter.size() + (data[0] & 0x7f);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  g_service->flags.Clear();
  g_service->flags.Set({utils::VerifierDbReady, utils::WebsocketConnected});

  fuzz::FedConnection conn(fuzz::ChunksOf(Split(stream, data[1])), max);
  ipc::ChannelPipe channel(conn);
  ipc::ConnectionContext ctx;
  const Cut want = CutFrames(stream, max);
  std::size_t frames = 0;
  while (true) {
    auto frame = channel.Read();
    if (!frame) {
      if (!want.too_long || frames != want.frames.size()) std::abort();
      break;
    }
    if (!frame->has_value()) {
      if (want.too_long || frames != want.frames.size()) std::abort();
      break;
    }
    if (frames >= want.frames.size() || **frame != want.frames[frames]) std::abort();
    ++frames;

    const std::size_t answers = conn.FramesWritten().size();
    const bool authed = ctx.authed;
    ipc::HandleRequest(**frame, ctx, channel, g_service->router, &g_service->auth);
    auto req = ipc::ParseRequest(**frame);
    const bool auth = req && req->action == "auth";
    if (conn.FramesWritten().size() != answers + (auth ? 0 : 1)) std::abort();
    if (auth) {
      if (!ctx.authed) std::abort();
      continue;
    }
    Json answer = CheckedAnswer(conn.FramesWritten().back());
    if (req && req->action == "get_random_key") CheckRandomKeyAnswer(answer, authed);
  }
  return 0;
}
