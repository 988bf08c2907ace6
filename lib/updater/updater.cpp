#include "lib/updater/updater.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <utility>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/bellman_ford_shortest_paths.hpp>
#include <openssl/crypto.h>

#include "lib/crypto/keys.h"
#include "lib/db/verifier_db.h"
#include "lib/logger/logger.h"
#include "lib/updater/log.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"

namespace orvexa::updater {

namespace {

// This name is the only link between an edge and its code: the edge {2, 3} becomes "Updater_2_3",
// and FindStep must know exactly that spelling.
std::string StepName(int from, int to) { return fmt::format("Updater_{}_{}", from, to); }

// The fewest-step chain of versions from `from` to `to` over `edges`
// (every arc costs 1), or an empty list when none leads there.
std::vector<int> ShortestPath(const std::vector<UpdaterEdge>& edges, int from, int to) {
  // The graph numbers its vertices from 0, while versions may be any integers, so each version
  // gets the next free index when first seen. Edges {1,2} and {2,3} give 1->0, 2->1, 3->2;
  // `versions` maps an index back to its version.
  std::map<int, std::size_t> index;
  std::vector<int> versions;
  auto node = [&](int v) {
    auto [it, added] = index.emplace(v, versions.size());
    if (added) versions.push_back(v);
    return it->second;
  };
  using Graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS, boost::no_property,
                                      boost::property<boost::edge_weight_t, int>>;
  std::vector<std::pair<std::size_t, std::size_t>> arcs;
  for (const auto& e : edges) {
    std::size_t a = node(e.from);
    std::size_t b = node(e.to);
    arcs.emplace_back(a, b);
  }
  // Must come before the index[...] lookups below: operator[] would insert an unknown version with
  // index 0 and so confuse it with another vertex.
  if (!index.contains(from) || !index.contains(to)) return {};

  Graph graph(versions.size());
  for (auto [a, b] : arcs) boost::add_edge(a, b, 1, graph);

  // No root vertex is passed to Boost, so it takes both arrays as they are. They must start with
  // every distance at the maximum, every vertex as its own parent, and only the source at 0.
  const std::size_t n = versions.size();
  const int inf = std::numeric_limits<int>::max();
  std::vector<int> distance(n, inf);
  std::vector<std::size_t> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  distance[index[from]] = 0;
  bool ok = boost::bellman_ford_shortest_paths(
      graph, static_cast<int>(n),
      boost::weight_map(boost::get(boost::edge_weight, graph))
          .distance_map(distance.data())
          .predecessor_map(parent.data()));
  std::size_t target = index[to];
  // A target still at the maximum was never reached from the source.
  if (!ok || distance[target] == inf) return {};

  std::vector<int> path;
  // Walks the parents back from the target and inserts at the front, so the list ends up in
  // running order: [4], [3,4], [1,3,4]. A vertex that is its own parent before the source is met,
  // or a list longer than the number of vertices, ends the walk with no path instead of looping.
  for (std::size_t v = target;; v = parent[v]) {
    path.insert(path.begin(), versions[v]);
    if (v == index[from]) break;
    if (parent[v] == v || path.size() > n) return {};
  }
  return path;
}

// Opens the verifier store when its file exists: the opening sets up every
// table the store lacks. A store made later has them from the start.
Result<void> AddMissingVerifierTables() {
  auto path = db::GetVerifierDbPath();
  if (!path) return Fail(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) return Ok();
  db::verifierDb store;
  return store.InitWithPath(nullptr, *path);
}

// OPENSSL_cleanse is used because a plain memset before clear() could be optimised away. It covers
// only the bytes of this string, so each copy of a secret needs its own call.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

Result<void> Update(IUpdater& updater) {
  const std::string type = updater.TypeName();
  log.Info("Start to update {}", type);
  int to = updater.getToVersion();
  auto from = updater.getFromVersion();
  if (!from) return Fail(from.error());
  if (*from == to) {
    log.Info("Already Up-to-date");
    return Ok();
  }

  std::vector<int> path;
  // A stored version above the target is never searched, so a downgrade ends in ERROR_NO_PATH even
  // where an edge leads back.
  if (*from < to) path = ShortestPath(updater.getEdges(), *from, to);
  if (path.size() < 2) {
    log.Error("Failed to find update path from {} to {}", *from, to);
    return Fail(ERROR_NO_PATH);
  }

  // Steps are looked up one at a time, so a missing function is noticed only after the earlier
  // steps have run. The path {1,2,3} runs Updater_1_2, then Updater_2_3.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    std::string name = StepName(path[i], path[i + 1]);
    UpdateStep step = updater.FindStep(name);
    if (!step) {
      log.Error("Cannot find function of {}", name);
      return Fail(ERROR_NO_EDGE_FUNCTION);
    }
    if (auto r = step(); !r) {
      log.Error("{} failed, {}", name, r.error());
      return Fail(ERROR_UPDATE_EDGE_FAILED.WithCause(r.error()));
    }
  }

  if (auto r = updater.SetVersion(to); !r) return r;
  log.Info("Update {} success from {} to {}", type, *from, to);
  return Ok();
}

Result<int> ReadVersionFile(const std::string& name) {
  auto path = utils::GetDataFolder(name);
  if (!path) return Fail(path.error());
  auto content = utils::ReadFileToBytes(*path);
  if (!content) return Fail(content.error());
  std::int64_t n = 0;
  // The range is checked on the 64-bit value, before the cast to int could change it.
  if (!utils::ParseDecimalInt(*content, n) || n < std::numeric_limits<int>::min() ||
      n > std::numeric_limits<int>::max()) {
    return Failf("invalid version number in {}", name);
  }
  return static_cast<int>(n);
}

Result<void> WriteVersionFile(const std::string& name, int version) {
  auto path = utils::GetDataFolder(name);
  if (!path) return Fail(path.error());
  return utils::WriteFile(*path, std::to_string(version), 0600);
}

// ---- ConfigUpdater ----------------------------------------------------------

Result<int> ConfigUpdater::getFromVersion() { return ReadVersionFile(kConfigVersionFile); }

Result<void> ConfigUpdater::SetVersion(int version) {
  return WriteVersionFile(kConfigVersionFile, version);
}

// Keep in step with getEdges(): an edge without a branch here fails with ERROR_NO_EDGE_FUNCTION.
// The returned functions hold `this` and must not outlive the updater.
UpdateStep ConfigUpdater::FindStep(std::string_view name) {
  if (name == "Updater_1_2") return [this] { return Updater_1_2(); };
  if (name == "Updater_2_3") return [this] { return Updater_2_3(); };
  return {};
}

// Does no work but is still needed as a link: without it a state at version 1 would have no chain
// to 3.
Result<void> ConfigUpdater::Updater_1_2() {
  log.Info("Do Updater_1_2");
  return Ok();
}

Result<void> ConfigUpdater::Updater_2_3() {
  log.Info("Do Updater_2_3");
  auto key2 = utils::GetDataFolder("key2");
  if (!key2) return Fail(key2.error());
  auto k2 = utils::GetDataFolder(crypto::kKey2File);
  if (!k2) return Fail(k2.error());

  // 1. The device key file gets its new name. An earlier run that stopped
  //    after the rename left `k2` without `key2`: that part is done.
  if (::rename(key2->c_str(), k2->c_str()) != 0) {
    // errno is saved first because the calls that follow may overwrite it. ENOENT is excused only
    // when `k2` exists; with both files absent the step fails.
    int err = errno;
    if (!(err == ENOENT && utils::IsFileExist(*k2))) {
      return Fail(Error(fmt::format("rename {} {}: {}", *key2, *k2, ErrnoError(err).Text()))
                      .WithCause(ErrnoError(err)));
    }
    log.Info("key2 already renamed to k2");
  }

  // 2. The signing key, plain up to this version.
  auto path = utils::GetDataFolder(crypto::kPrivateKeyFile);
  if (!path) return Fail(path.error());
  auto content = utils::ReadFileToBytes(*path);
  if (!content) return Fail(content.error());
  std::string text = std::move(*content);

  // 3. Sealed under the device key, unless an earlier run already did it:
  //    sealing the sealed file again would lose the signing key.
  auto device_key = crypto::GetKey2();
  if (!device_key) {
    Wipe(text);
    return Fail(device_key.error());
  }
  // Trial decryption decides which state the file is in: if it opens, an earlier run sealed it; if
  // not, the text is taken as plain and sealed below.
  auto opened = crypto::Decrypt(text, *device_key);
  Wipe(*device_key);
  if (opened) {
    Wipe(*opened);
    Wipe(text);
    log.Info("private.key is already sealed");
    return Ok();
  }
  // The result is kept in a variable so that the plain text is wiped on failure as well as on
  // success.
  auto sealed = crypto::SetPrivateKey(text);
  Wipe(text);
  return sealed;
}

// ---- VerifierdbUpdater ------------------------------------------------------

Result<int> VerifierdbUpdater::getFromVersion() {
  auto path = utils::GetDataFolder(kVerifierdbVersionFile);
  if (!path) return Fail(path.error());
  struct stat st {};
  // Only ENOENT counts as a missing file. Update() then sees equal versions and returns without
  // creating one; other stat errors fall through to the read, which reports them.
  if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) return getToVersion();
  return ReadVersionFile(kVerifierdbVersionFile);
}

Result<void> VerifierdbUpdater::SetVersion(int version) {
  return WriteVersionFile(kVerifierdbVersionFile, version);
}

UpdateStep VerifierdbUpdater::FindStep(std::string_view name) {
  if (name == "Updater_1_2") return [this] { return Updater_1_2(); };
  if (name == "Updater_2_3") return [this] { return Updater_2_3(); };
  if (name == "Updater_3_4") return [this] { return Updater_3_4(); };
  return {};
}

Result<void> VerifierdbUpdater::Updater_1_2() {
  log.Info("Do Updater_1_2");
  return Ok();
}

Result<void> VerifierdbUpdater::Updater_2_3() {
  log.Info("Do Updater_2_3");
  return AddMissingVerifierTables();
}

Result<void> VerifierdbUpdater::Updater_3_4() {
  log.Info("Do Updater_3_4");
  return AddMissingVerifierTables();
}

}  // namespace orvexa::updater
