#include "lib/ipc/client/code_sign_in.h"

#include <chrono>

#include <openssl/crypto.h>

namespace orvexa::ipc {

namespace {

ClientFailure Local(std::string reason) { return ClientFailure{ClientFailure::kLocalFailure, std::move(reason)}; }

// The code's buffer, wiped whole when the sign-in ends.
class CodeBuffer {
 public:
  CodeBuffer() = default;
  CodeBuffer(const CodeBuffer&) = delete;
  CodeBuffer& operator=(const CodeBuffer&) = delete;
  ~CodeBuffer() {
    if (text_.capacity() > 0) OPENSSL_cleanse(text_.data(), text_.capacity());
  }
  std::string& Text() { return text_; }

 private:
  std::string text_;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

void Bound(SigninClient& client, const Deadline& deadline) {
  if (deadline) client.Conn().SetReadDeadline(*deadline);
}

// A new connection and the handshake on it, its reads bounded by `deadline`
// when given (else by what the dial set).
CodeSignIn Handshake(const DialAgent& dial, const std::string& username, std::string_view password,
                     const Deadline& deadline = std::nullopt) {
  CodeSignIn out;
  auto client = dial();
  if (!client) {
    out.result = std::unexpected(Local(client.error().Text()));
    return out;
  }
  out.client = std::move(*client);
  Bound(*out.client, deadline);
  out.result = out.client->Authenticate(username, password);
  return out;
}

}  // namespace

CodeSignIn SignInWithCode(const DialAgent& dial, const std::string& username, std::string_view password,
                          const AskCode& ask_code, const CodeSignInOptions& options) {
  CodeSignIn out = Handshake(dial, username, password);
  if (!out.result || !out.result->NeedsCode()) return out;

  CodeBuffer code;
  if (auto asked = ask_code(code.Text()); !asked) {
    out.result = std::unexpected(asked.error());
    out.step = SignInStep::kAskCode;
    return out;
  }
  // The code's exchange, a second handshake included, has one bound.
  Deadline deadline;
  if (options.code_timeout) deadline = std::chrono::steady_clock::now() + *options.code_timeout;
  Bound(*out.client, deadline);
  ClientResult<void> checked = out.client->VerifyCode(code.Text());
  if (!checked && checked.error().unanswered) {
    // Cut while the code was typed: once more, the code right after the
    // handshake. A sign-in that now needs no code is done without it.
    CodeSignIn again = Handshake(dial, username, password, deadline);
    if (!again.result || !again.result->NeedsCode()) return again;
    checked = again.client->VerifyCode(code.Text());
    out = std::move(again);
  }
  out.step = SignInStep::kCode;
  if (!checked) out.result = std::unexpected(checked.error());
  return out;
}

}  // namespace orvexa::ipc
