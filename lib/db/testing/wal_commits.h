// How many transactions a store committed: the commit frames of its
// write-ahead log, read from the "-wal" file beside it (each commit is one
// durable write). Counts only since the log last started over, so a test
// compares two counts taken close together.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace orvexa::db::testing {

inline std::uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The commit frames of the log of the store at `db_path` (0 without a log).
inline int WalCommits(const std::string& db_path) {
  std::ifstream in(db_path + "-wal", std::ios::binary);
  const std::string wal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::size_t kHeader = 32;
  constexpr std::size_t kFrameHeader = 24;
  if (wal.size() < kHeader) return 0;
  const std::uint32_t page_size = BigEndian32(wal, 8);
  const std::string salts = wal.substr(16, 8);
  int commits = 0;
  for (std::size_t at = kHeader; at + kFrameHeader + page_size <= wal.size(); at += kFrameHeader + page_size) {
    if (wal.compare(at + 8, 8, salts) != 0) break;  // left from an earlier round of the log
    if (BigEndian32(wal, at + 4) != 0) ++commits;    // the database size after a commit
  }
  return commits;
}

}  // namespace orvexa::db::testing
