#include "lib/nss/agent/cache_publisher.h"

#include <utility>

#include "lib/nss/wire/cache_format.h"
#include "lib/utils/files.h"

namespace orvexa::nss::agent {

namespace {

// Every process may read it; only its owner, root, may change it (the
// module refuses it otherwise).
constexpr mode_t kCacheMode = 0644;

}  // namespace

CachePublisher::CachePublisher(std::string folder) : folder_(std::move(folder)) {}

std::string CachePublisher::Path() const { return utils::JoinPath(folder_, wire::kCacheFileName); }

Result<bool> CachePublisher::Publish(const wire::CacheContent& content) {
  std::string bytes = wire::EncodeCache(content);
  if (written_ && *written_ == bytes) return false;
  if (auto r = utils::WriteFile(Path(), bytes, kCacheMode, utils::OldMode::kReplace); !r) {
    // The file may hold the new bytes or the old: write at the next call.
    written_.reset();
    return Fail(r.error());
  }
  written_ = std::move(bytes);
  return true;
}

}  // namespace orvexa::nss::agent
