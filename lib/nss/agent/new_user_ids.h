// The uid and gid that the look-up socket serves for a directory user who
// has no account yet: those that the account made at the first sign-in will
// get (ChooseNewAccountIds over the data-folder item "uid_range"), with the
// ids taken that the account's creation counts as taken (user::TakenFileIds:
// /etc/passwd, /etc/group, the subordinate ids) and the table's uids and
// "gid" keys.
//
// Thread rules: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "lib/base/error.h"
#include "lib/nss/agent/cache_source.h"
#include "lib/nss/agent/system_files.h"
#include "lib/user/context/user_ctx.h"
#include "lib/user/linux/text/new_account_ids.h"

namespace orvexa::nss::agent {

class NewUserIds {
 public:
  explicit NewUserIds(std::shared_ptr<SystemAccountFiles> system, ConfigReader config = nullptr);

  // The ids for `user` beside the table's `accounts`. Fails when the
  // machine's files cannot be read or the range is full.
  [[nodiscard]] Result<user::linux_accounts::NewAccountIds> Choose(const user::context::UserCtx& user,
                                                                   const LocalAccounts& accounts);
  // Whether `uid` and `gid` are still nobody's (an answer kept since it was
  // chosen); false when the machine's files cannot be read.
  [[nodiscard]] bool StillFree(std::uint32_t uid, std::uint32_t gid, const LocalAccounts& accounts);

 private:
  // The item's range; the default when it is missing, unreadable or bad (the
  // two last logged once).
  user::linux_accounts::IdRange Range();
  // The ids taken now: the files' (passwd, group, subuid, subgid) and the
  // table's.
  Result<user::linux_accounts::TakenIds> Taken(const LocalAccounts& accounts);

  std::shared_ptr<SystemAccountFiles> system_;
  ConfigReader config_;
  std::atomic<bool> range_problem_logged_{false};
};

}  // namespace orvexa::nss::agent
