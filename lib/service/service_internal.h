// Shared inside the service core only.
#pragma once

#include <optional>
#include <string>

#include "lib/auto_update/worker.h"
#include "lib/service/log.h"
#include "lib/user/linux/text/new_account_ids.h"
#include "lib/system/system.h"

namespace orvexa::service {

// The inventory the reports read.
system::Manager& Inventory();

// Where the "deviceUpgrade" handler hands announcements: the self-update's
// worker while the service runs (started by the start-up, ended by the
// stop); before and after, an announcement is dropped.
auto_update::Announcements& Upgrades();

// The sign-in socket's path: the settings' pipe_address, else the
// platform's (ipc::PipeAddress).
std::string SigninSocketAddress();

// Publishes the name service cache at once (an account was just made), when
// the name service runs.
void RefreshNameService();
// The ids that the name service's look-ups gave the directory user `name`
// before a first sign-in, if they did and the name service runs.
std::optional<user::linux_accounts::NewAccountIds> ServedIds(const std::string& name);

}  // namespace orvexa::service
