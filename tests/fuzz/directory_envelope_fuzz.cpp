// One websocket text message from the directory server, taken as the
// conversation's handler thread takes it: the envelope is read, its log line
// made, its channel routed, and the payload decoded as that channel's handler
// decodes it. The handlers act on what they decode (accounts, device status,
// downloads), so here only their decoding runs, behind a route table with the
// channel names of the service's.
//
// Checked where the code promises it: an accepted envelope keeps its "data"
// as one JSON value and writes back to an envelope that reads the same; an
// accepted payload writes out and reads back equal; the log line of a "user"
// answer shows no secret and that of a "deviceMetaKey" answer no data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/text.h"
#include "lib/crypto/keys.h"
#include "lib/protocol/messages.h"
#include "lib/utils/base64.h"
#include "lib/websocket/conversation.h"

namespace {

using namespace orvexa;

// The key a device of the development server's test tenant seals under (the
// seed "deviceMetaKey-sealed.json" is sealed under it), so that a key that
// opens reaches the end of the unsealing.
constexpr std::string_view kDeviceKey = "orvexa-fuzz-dev1";

void Require(bool ok) {
  if (!ok) std::abort();
}

// Decodes a payload into its type as the handlers do. What is accepted
// writes out and reads back to the same value.
template <class T>
const T* Decode(const std::string& data, T& out) {
  Result<T> msg = protocol::Unmarshal<T>(data);
  if (!msg) return nullptr;
  Result<std::string> text = protocol::Marshal(*msg);
  Require(text.has_value());
  Result<T> again = protocol::Unmarshal<T>(*text);
  Require(again.has_value() && *again == *msg);
  out = std::move(*msg);
  return &out;
}

template <class T>
void DecodeOnly(const std::string& data) {
  T msg;
  (void)Decode(data, msg);
}

// "deviceMetaKey": the key text is base64 of a sealed value, opened under
// the device key.
void DecodeMetaKey(const std::string& data) {
  protocol::DeviceMetaKeyMessage msg;
  if (Decode(data, msg) == nullptr) return;
  Result<std::string> sealed = utils::Base64Decode(msg.Key);
  if (!sealed) return;
  Require(sealed->size() <= msg.Key.size() / 4 * 3);
  Result<std::string> plain = crypto::Decrypt(*sealed, kDeviceKey);
  if (!plain) return;
  Require(plain->size() + crypto::kNonceSize + crypto::kTagSize == sealed->size());
}

// "deviceUpgrade": the self-update compares the announced build number with
// its own.
void DecodeUpgrade(const std::string& data) {
  protocol::DeviceUpgrade msg;
  if (Decode(data, msg) == nullptr) return;
  (void)ParseDecimal(msg.BuildNumber);
}

websocket::MessageRoute DecodingRoutes() {
  websocket::MessageRoute route = websocket::NewMessageRoute();
  route.AddRoute(protocol::kChannelDeviceMetaKey, DecodeMetaKey);
  route.AddRoute(protocol::kChannelDeviceStatus, DecodeOnly<protocol::DeviceStatusMessage>);
  route.AddRoute(protocol::kChannelUser, DecodeOnly<protocol::UserInfos>);
  route.AddRoute(protocol::kChannelUserChangedEvent, DecodeOnly<protocol::UserChangeMessage>);
  route.AddRoute(protocol::kChannelGroupChangedEvent, DecodeOnly<protocol::GroupChangeMessage>);
  route.AddRoute(protocol::kChannelNotifyDevice, DecodeOnly<protocol::NotifyDeviceMessage>);
  route.AddRoute(protocol::kChannelCommand, DecodeOnly<protocol::CommandMessage>);
  route.AddRoute(protocol::kChannelError, DecodeOnly<protocol::ErrorMessage>);
  route.AddRoute(protocol::kChannelDeviceUpgrade, DecodeUpgrade);
  return route;
}

// An accepted envelope's "data" is one JSON value (or absent), and the
// envelope written from it reads back with the same channel and the same
// value, compacted.
void CheckEnvelopeWritesBack(const protocol::Message& msg) {
  Result<protocol::Json> value = protocol::Json();
  if (!msg.Data.empty()) {
    value = protocol::Parse(msg.Data);
    Require(value.has_value());
  }
  Result<std::string> text = protocol::Marshal(msg);
  Require(text.has_value());
  Result<protocol::Message> again = protocol::Unmarshal<protocol::Message>(*text);
  Require(again.has_value());
  Require(again->Channel == msg.Channel || !IsUtf8(msg.Channel));
  Result<protocol::Json> value_again = protocol::Parse(again->Data);
  Require(value_again.has_value() && *value_again == *value);
  Result<std::string> text_again = protocol::Marshal(*again);
  Require(text_again.has_value() && *text_again == *text);
}

// The log line: "[channel] " and the data, but the secrets of a "user"
// answer masked and a "deviceMetaKey" answer's data left out.
void CheckLogLine(const protocol::Message& msg) {
  const std::string line = websocket::filterOutSensitive(msg);
  const std::string head = "[" + msg.Channel + "] ";
  Require(line.starts_with(head));
  const std::string_view rest = std::string_view(line).substr(head.size());
  if (EqualFold(msg.Channel, protocol::kChannelDeviceMetaKey)) {
    Require(rest.empty());
    return;
  }
  if (!EqualFold(msg.Channel, protocol::kChannelUser)) {
    Require(rest == msg.Data);
    return;
  }
  if (rest.empty()) return;
  Result<protocol::UserInfos> shown = protocol::Unmarshal<protocol::UserInfos>(rest);
  Require(shown.has_value());
  for (const protocol::UserInfo& u : shown->Users) {
    for (const std::string* secret :
         {&u.HashMeta, &u.HashType, &u.SrpSalt, &u.SrpVerifier, &u.TOTPKey}) {
      Require(*secret == websocket::kMask);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const websocket::MessageRoute routes = DecodingRoutes();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<protocol::Message> msg = protocol::Unmarshal<protocol::Message>(text);
  if (!msg) return 0;
  CheckEnvelopeWritesBack(*msg);
  CheckLogLine(*msg);
  // An unknown channel ends the conversation; nothing is decoded.
  std::shared_ptr<websocket::MessageHandlerInterface> handler = routes.Route(msg->Channel);
  if (handler) handler->Handle(msg->Data);
  return 0;
}
