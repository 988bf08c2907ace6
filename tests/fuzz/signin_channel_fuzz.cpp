// The AES-GCM records of an authenticated sign-in connection, as the agent
// opens them: records sealed by a client with the session key, and random,
// truncated, tampered, spliced, replayed and over-long ones, each opened by
// the agent's layer on its own, then all of them, one frame each, through
// the frame reader and the layer as the server reads them.
//
// Input: a list of steps, each a step byte and its arguments (see Step);
// what runs out reads as zero.
//
// Checked: a record opens exactly when it is byte for byte one the client
// sealed with the key (a replay opens again: the layer keeps no record of
// nonces), and then gives that record's message; the same holds for every
// frame the server's reader passes through the layer, and the reader stops
// at the first frame that does not open.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ipc/wire/channel.h"
#include "lib/ipc/wire/encrypted_channel.h"
#include "lib/logger/logger.h"
#include "tests/fuzz/testing/signin_feed.h"
#include "tests/fuzz/testing/fuzz_support.h"

namespace {

using namespace orvexa;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";  // AES-256

// The client's nonces: a counter, so each input seals the same records.
std::uint64_t g_nonce_counter = 0;
Result<void> CountedNonce(unsigned char* buf, std::size_t len) {
  std::memset(buf, 0, len);
  ++g_nonce_counter;
  std::memcpy(buf, &g_nonce_counter, std::min(len, sizeof(g_nonce_counter)));
  return Ok();
}

// Reads the input front to back; what runs out reads as zero.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t Short() {
    const std::uint8_t high = Byte();
    return static_cast<std::uint16_t>(high << 8 | Byte());
  }
  std::string Bytes(std::size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_) + at_, n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct Sealed {
  std::string record;
  std::string message;
};

// The record one step makes: sealed by the client, or made from the input
// and the sealed records.
std::string Step(Input& in, ipc::EncryptedChannel& client, std::vector<Sealed>& sealed) {
  const std::uint8_t op = in.Byte() % 8;
  if (op == 0 || sealed.empty()) {
    std::string message = in.Bytes(in.Byte());
    auto record = client.Write(message);
    if (!record || record->size() != ipc::kGcmNonceSize + message.size() + ipc::kGcmTagSize) std::abort();
    sealed.push_back({*record, message});
    return *record;
  }
  const Sealed& some = sealed[in.Byte() % sealed.size()];
  std::string record = some.record;
  switch (op) {
    case 1:  // a record from the input
      return in.Bytes(in.Short());
    case 2:  // a replay
      return record;
    case 3: {  // one bit flipped
      const std::size_t at = in.Short() % record.size();
      record[at] = static_cast<char>(record[at] ^ (1 << (in.Byte() % 8)));
      return record;
    }
    case 4:  // truncated
      return record.substr(0, in.Short() % record.size());
    case 5:  // bytes added at the end
      return record + in.Bytes(in.Byte() + 1u);
    case 6: {  // the nonce of one record with the body of another
      const Sealed& other = sealed[in.Byte() % sealed.size()];
      return record.substr(0, ipc::kGcmNonceSize) + other.record.substr(ipc::kGcmNonceSize);
    }
    default: {  // long: a pattern of up to 512 KiB, beyond the frame limit
      const std::size_t length = static_cast<std::size_t>(in.Short()) * 8;
      const char fill = static_cast<char>(in.Byte());
      return std::string(length, fill);
    }
  }
}

// The message of the sealed record equal to `record`, if any.
const Sealed* FindSealed(const std::vector<Sealed>& sealed, std::string_view record) {
  for (const Sealed& s : sealed) {
    if (s.record == record) return &s;
  }
  return nullptr;
}

// Opened exactly when sealed, as the message sealed.
void CheckOpened(const Result<std::string>& opened, const std::vector<Sealed>& sealed,
                 std::string_view record) {
  const Sealed* s = FindSealed(sealed, record);
  if (opened.has_value() != (s != nullptr)) std::abort();
  if (opened && *opened != s->message) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvexa::fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_nonce_counter = 0;
  auto client = ipc::NewEncryptedChannel(kKey, CountedNonce);
  auto agent = ipc::NewEncryptedChannel(kKey);
  if (!client || !agent) std::abort();

  Input in(data, size);
  std::vector<Sealed> sealed;
  std::vector<std::string> records;
  std::size_t total = 0;
  for (int steps = 0; !in.Empty() && steps < 64 && total < (std::size_t{1} << 20); ++steps) {
    records.push_back(Step(in, **client, sealed));
    total += records.back().size();
    CheckOpened((*agent)->Read(records.back()), sealed, records.back());
  }

  // The same records, one frame each, through the server's reader and a
  // fresh layer.
  std::string stream;
  for (const auto& r : records) stream += r + std::string(ipc::kDelimiter);
  fuzz::FedConnection conn(fuzz::ChunksOf({stream}));
  ipc::ChannelPipe channel(conn);
  auto layer = ipc::NewEncryptedChannel(kKey);
  if (!layer) std::abort();
  channel.AddPipe(std::move(*layer));
  while (true) {
    const std::size_t before = conn.FramesRead().size();
    auto message = channel.Read();
    // The end of the stream, or a frame the reader refused before the layer.
    if (conn.FramesRead().size() == before) break;
    Result<std::string> opened = Fail("not opened");
    if (message) opened = **message;
    CheckOpened(opened, sealed, conn.FramesRead().back());
    if (!message) break;
  }
  return 0;
}
