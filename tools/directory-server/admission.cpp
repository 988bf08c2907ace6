// Admission: which upgrade requests become connections. Only an enrolled
// device of its tenant whose handshake carries a good signature over the
// request is let in.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "lib/openssl/ptr.h"
#include "lib/utils/base64.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/sign.h"
#include "tools/directory-server/server_internal.h"

namespace orvexa::directory {

namespace {

// Whether `signature` is the RSA PKCS#1 v1.5 SHA-256 signature of `data`
// by the key of `public_pem`.
bool VerifySignature(const std::string& public_pem, std::string_view data,
                     std::string_view signature) {
  // The BIO reads the PEM text in place without copying it, so public_pem has to outlive the BIO.
  // Text that does not parse as a public key gives false, the same answer as a bad signature.
  openssl::BioPtr bio(BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())));
  if (!bio) return false;
  openssl::PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return false;
  openssl::MdCtxPtr md(EVP_MD_CTX_new());
  // OpenSSL answers 1 for a match, 0 for a mismatch and possibly a negative value for an error.
  // Comparing with 1 keeps an error from counting as true, which a plain truth test would not.
  return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

}  // namespace

// Reads who the client claims to be. Nothing is proven here: the claim counts once Admit has
// checked the signature with the key stored for that uuid.
Result<ClientInfo> DecodeClientInfo(const HandshakeRequest& r) {
  if (r.Count(websocket::kUserInfoHeader) != 1) return Fail("no single client information header");
  auto raw = utils::Base64Decode(r.Header(websocket::kUserInfoHeader));
  if (!raw) return Fail("the client information is not base64");
  json doc = json::parse(*raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("the client information is not JSON");
  ClientInfo info;
  // A field that is absent or not a string is no error at this point. It keeps the default of
  // ClientInfo, and Admit's checks of role, device and tenant then decide on it.
  auto text = [&](const char* key, std::string& out) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) out = it->get<std::string>();
  };
  text("tenant", info.tenant);
  text("role", info.role);
  text("uuid", info.uuid);
  return info;
}

// The answer to an upgrade request: 101 for an enrolled device whose
// signature is good.
int DirectoryServer::Impl::Admit(const HandshakeRequest& r) {
  std::string target = r.target;
  // Without a query, q is npos and substr takes the whole target. The path serves the comparison
  // below, while the full target with its query goes into the signed request.
  std::size_t q = target.find('?');
  std::string path = target.substr(0, q);
  if (r.method != "GET") return Refuse(405, "the upgrade is not a GET");
  if (path != websocket::kWebsocketPath) return Refuse(404, "unknown path " + path);
  auto info = DecodeClientInfo(r);
  if (!info) return Refuse(401, info.error().Text());
  if (info->role != "device") return Refuse(401, "role '" + info->role + "' is not a device");
  if (r.Count(websocket::kSignatureHeader) != 1) return Refuse(401, "no single signature header");
  auto signature = utils::Base64Decode(r.Header(websocket::kSignatureHeader));
  if (!signature) return Refuse(401, "the signature is not base64");

  std::string public_pem;
  {
    // The lock covers the refresh and the lookup. d points into state, so it must not be used
    // after this block; the key is copied out, and the signature is verified with mu released.
    std::lock_guard l(mu);
    if (auto ok = RefreshLocked(); !ok) {
      log.Error("cannot read the state file ({})", ok.error());
      return Refuse(503, "the state file cannot be read");
    }
    const DeviceRecord* d = state.FindDevice(info->uuid);
    if (d == nullptr) return Refuse(401, "unknown device " + info->uuid);
    // The tenant sent by the client must equal the enrolled one, so a known uuid under another
    // tenant is refused before the signature is looked at.
    if (d->tenant != info->tenant) {
      return Refuse(401, "device " + info->uuid + " is not enrolled in tenant " + info->tenant);
    }
    public_pem = d->public_key_pem;
  }
  // The string the agent signs, built by the agent's own rule.
  auto request = websocket::NewRequest("GET", "wss://127.0.0.1" + target);
  if (!request) return Refuse(400, "the target does not parse");
  auto sign_string = websocket::GetSignString(*request);
  if (!sign_string) return Refuse(400, "no sign string");
  if (!VerifySignature(public_pem, *sign_string, *signature)) {
    return Refuse(401, "bad signature of device " + info->uuid);
  }
  log.Info("admitted device {} of tenant {}", info->uuid, info->tenant);
  return 101;
}

// Hands the status back so that a caller can log the reason and answer in a single return
// statement.
int DirectoryServer::Impl::Refuse(int status, const std::string& why) {
  log.Warning("refused a connection with {}: {}", status, why);
  return status;
}

}  // namespace orvexa::directory
