// Writes the cache file that the name service module reads:
// <folder>/vantorix-nss.cache, root's (the agent's), mode 0644. The module
// opens the file at every look-up, so it is replaced whole (temporary file
// in the same folder, flushed, renamed over it): a reader sees the old
// content or the new one. Bytes equal to the last ones written are not
// written again.
//
// Thread rules: one thread publishes at a time (the owner serializes).
#pragma once

#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/nss/wire/cache_writer.h"

namespace orvexa::nss::agent {

class CachePublisher {
 public:
  explicit CachePublisher(std::string folder);

  // Writes the file for `content` unless it holds these bytes already.
  // Ok(true) when it was written.
  [[nodiscard]] Result<bool> Publish(const wire::CacheContent& content);

  std::string Path() const;

 private:
  const std::string folder_;
  // The bytes last written (nothing before the first write, which always
  // writes, so that the file's mode and owner are set anew at start).
  std::optional<std::string> written_;
};

}  // namespace orvexa::nss::agent
