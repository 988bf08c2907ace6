// A value made from one file's content, kept while the file keeps its stamp
// (files.h), so that readers of a file that rarely changes do not parse it
// again at every use, and still see every change another program makes.
//
// Thread rules: every member may be called from any thread; one mutex
// guards the kept value, and a reader keeps the value it got for as long as
// it likes (it is shared and never changed).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/utils/files.h"

namespace orvexa::utils {

template <class T>
class FileCache {
 public:
  using Make = std::function<Result<T>(std::string_view bytes)>;

  // A file changed within `racy_window` of its reading is read again at the
  // next use (see IsRacy).
  explicit FileCache(std::chrono::milliseconds racy_window = kRacyStampWindow)
      : racy_window_(racy_window) {}

  // The value for the file's current state: the kept one while the file at
  // `path` has the stamp it had when that value was made; else `make` over
  // a fresh read, which is then kept. Read and `make` failures are returned
  // as they are and keep nothing.
  Result<std::shared_ptr<const T>> Get(const std::string& path, const Make& make) {
    std::lock_guard lock(mu_);
    if (value_ && path == path_) {
      auto now = StampOf(path);
      if (now && *now == stamp_) return value_;
    }
    auto read = ReadFileStamped(path);
    if (!read) return Fail(read.error());
    auto made = make(read->bytes);
    if (!made) return Fail(made.error());
    auto value = std::make_shared<const T>(std::move(*made));
    if (IsRacy(read->stamp, racy_window_)) {
      value_.reset();
      return value;
    }
    Keep(path, read->stamp, value);
    return value;
  }

  // Keeps `value` as what the file at `path` holds now (after this process
  // wrote it, under a lock that writers honour: so kept even though the
  // stamp is new); forgets when the file cannot be stamped.
  void Put(const std::string& path, std::shared_ptr<const T> value) {
    std::lock_guard lock(mu_);
    auto now = StampOf(path);
    if (!now) {
      value_.reset();
      return;
    }
    Keep(path, *now, std::move(value));
  }

  void Forget() {
    std::lock_guard lock(mu_);
    value_.reset();
  }

 private:
  void Keep(const std::string& path, const FileStamp& stamp, std::shared_ptr<const T> value) {
    path_ = path;
    stamp_ = stamp;
    value_ = std::move(value);
  }

  const std::chrono::milliseconds racy_window_;
  std::mutex mu_;
  std::string path_;
  FileStamp stamp_;
  std::shared_ptr<const T> value_;
};

}  // namespace orvexa::utils
