// Versioned upgrades of local state.
//
// Each kind of versioned state (the configuration and key files, the
// verifier store) keeps its version number in a file of the data folder and
// offers upgrade steps from one version to another. Update() finds the
// shortest chain of steps from the stored version to the version this agent
// is built for, runs the steps in order and records the new version.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace orvexa::updater {

inline const Error ERROR_NO_PATH = Error::Named("Updater find no path");
inline const Error ERROR_NO_EDGE_FUNCTION = Error::Named("No corresponding edge function");
inline const Error ERROR_UPDATE_EDGE_FAILED = Error::Named("Update edge failed");

// Versions this agent is built for.
inline constexpr int ConfigVersion = 3;
inline constexpr int VerifierdbVersion = 4;

// Version files in the data folder.
inline constexpr const char* kConfigVersionFile = "config_version";
inline constexpr const char* kVerifierdbVersionFile = "verifierdb_version";

// One available step.
struct UpdaterEdge {
  int from = 0;
  int to = 0;
};

using UpdateStep = std::function<Result<void>()>;

class IUpdater {
 public:
  virtual ~IUpdater() = default;
  // "ConfigUpdater", "VerifierdbUpdater", ...: the name in the log lines.
  virtual std::string TypeName() const = 0;
  // The version this agent is built for.
  virtual int getToVersion() = 0;
  // The stored version.
  virtual Result<int> getFromVersion() = 0;
  // The steps that exist.
  virtual std::vector<UpdaterEdge> getEdges() = 0;
  // Records `version` as stored.
  virtual Result<void> SetVersion(int version) = 0;
  // The step named "Updater_<from>_<to>", or an empty function.
  virtual UpdateStep FindStep(std::string_view name) = 0;
};

// Brings the updater's state to its target version. Errors: the failure to
// read the stored version; ERROR_NO_PATH; ERROR_NO_EDGE_FUNCTION;
// ERROR_UPDATE_EDGE_FAILED (carrying the step's error as its cause); the
// failure of SetVersion. Steps already run are not undone, and the stored
// version changes only after every step succeeded.
Result<void> Update(IUpdater& updater);

// Reads a version file: its whole content as a decimal number, not trimmed.
Result<int> ReadVersionFile(const std::string& name);
// Writes a version file whole (mode 0600), decimal text without line end.
Result<void> WriteVersionFile(const std::string& name, int version);

// The layout of the configuration and key files (`config_version`).
class ConfigUpdater : public IUpdater {
 public:
  std::string TypeName() const override { return "ConfigUpdater"; }
  int getToVersion() override { return ConfigVersion; }
  Result<int> getFromVersion() override;
  std::vector<UpdaterEdge> getEdges() override { return {{1, 2}, {2, 3}}; }
  Result<void> SetVersion(int version) override;
  UpdateStep FindStep(std::string_view name) override;

  // Changes nothing.
  Result<void> Updater_1_2();
  // Renames `key2` to `k2` and seals the plain `private.key` under the
  // device key. Safe to run again after an interruption: a rename already
  // done (`k2` present, `key2` absent) counts as done, and a `private.key`
  // that already opens under the device key is left as it is.
  Result<void> Updater_2_3();
};

// The verifier store (`verifierdb_version`); a missing file means the
// store is at the target version.
class VerifierdbUpdater : public IUpdater {
 public:
  std::string TypeName() const override { return "VerifierdbUpdater"; }
  int getToVersion() override { return VerifierdbVersion; }
  Result<int> getFromVersion() override;
  std::vector<UpdaterEdge> getEdges() override { return {{1, 2}, {2, 3}, {3, 4}}; }
  Result<void> SetVersion(int version) override;
  UpdateStep FindStep(std::string_view name) override;

  // Changes nothing.
  Result<void> Updater_1_2();
  // Adds the table of pending renames to the store (when the store file
  // exists: a store made later has it from the start).
  Result<void> Updater_2_3();
  // Adds the table of the last accepted one-time code steps, the same way.
  Result<void> Updater_3_4();
};

}  // namespace orvexa::updater
