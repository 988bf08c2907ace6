// Test support: HTTPS file servers whose certificate authority the process
// trusts as the agent would, through SSL_CERT_FILE alone (SSL_CERT_DIR names
// an empty folder), with no proxy in the way.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/auto_update/testing/https_file_server.h"
#include "lib/utils/testing/scoped_env.h"
#include "lib/utils/testing/temp_dir.h"
#include "tools/tls_server/pki.h"

namespace orvexa::auto_update::testing {

class TrustedHttps {
 public:
  TrustedHttps() { std::ofstream(dir_ / "ca.pem") << trusted_.CertPem(); }

  // A server with a certificate for 127.0.0.1 (or the given names) from the
  // trusted authority, or from one nobody trusts.
  std::unique_ptr<HttpsFileServer> Serve(std::map<std::string, Page> pages, bool trusted = true,
                                         const std::vector<std::string>& dns_names = {},
                                         const std::vector<std::string>& addresses = {"127.0.0.1"}) {
    const websocket::testing::TestCA& ca = trusted ? trusted_ : untrusted_;
    websocket::testing::TestCA::Issued issued = ca.IssueServer(dns_names, addresses);
    return std::make_unique<HttpsFileServer>(issued.cert_pem, issued.key_pem, std::move(pages));
  }

 private:
  orvexa::testing::TempDir dir_;
  websocket::testing::TestCA trusted_{"self-update"};
  websocket::testing::TestCA untrusted_{"stranger"};
  orvexa::testing::ScopedEnv cert_file_{"SSL_CERT_FILE", dir_ / "ca.pem"};
  orvexa::testing::ScopedEnv cert_dir_{"SSL_CERT_DIR", dir_.Path()};
  orvexa::testing::ScopedEnv proxies_[6] = {{"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                           {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                           {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
};

}  // namespace orvexa::auto_update::testing
