// The directory server's start and stop, its tenant state file and its
// information file; the parts it is made of are listed in server_internal.h.

#include "tools/directory-server/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>

#include "lib/logger/logger.h"
#include "lib/utils/files.h"
#include "lib/websocket/connection.h"
#include "tools/directory-server/server_internal.h"

namespace orvexa::directory {

Result<State> DirectoryServer::Impl::Create() const {
  return NewState(opts.tenant);
}

// Reloads the state when the file changed (under `mu`).
Result<void> DirectoryServer::Impl::RefreshLocked() {
  // Taken before the load. If the file changes in between, the older stamp is remembered, and the
  // next call sees a difference and loads again.
  std::string now = file->Stamp();
  // An empty `stamp` means nothing has been loaded yet.
  if (!stamp.empty() && now == stamp) return Ok();
  auto loaded = file->Load();
  // `state` and `stamp` are left as they were, so the next call tries again.
  if (!loaded) return Fail(loaded.error());
  state = std::move(*loaded);
  stamp = now;
  return Ok();
}

// Applies a change to the state file first and to memory second. `mutate_mu` is held throughout,
// so changes run one at a time, while `mu` is taken only after the file update so that readers of
// `state` need not wait for it. A caller must not hold `mu`.
Result<State> DirectoryServer::Impl::Mutate(const directory::StateFile::Change& change) {
  std::lock_guard m(mutate_mu);
  auto written = file->Update(change, [this] { return Create(); });
  // A failed update leaves the state in memory untouched.
  if (!written) return Fail(written.error());
  std::lock_guard l(mu);
  state = *written;
  // Keeps RefreshLocked from loading again what was just written.
  stamp = file->Stamp();
  return written;
}

Result<void> DirectoryServer::Impl::WriteInfo() {
  json info{{"domain", "127.0.0.1:" + std::to_string(ws->Port())},
            {"port", ws->Port()},
            {"control_port", control->Port()},
            {"control_url", "http://127.0.0.1:" + std::to_string(control->Port()) +
                                kControlPath},
            {"token", token},
            {"ca_file", ca_path},
            {"state_file", state_path},
            {"packages_dir", packages_dir},
            {"pid", ::getpid()}};
  std::string text = info.dump(2) + "\n";
  // Replaced whole, so a reader never sees half of it.
  auto written = utils::WriteFile(info_path, text, 0600, utils::OldMode::kReplace);
  if (written) info_written = true;
  return written;
}

DirectoryServer::DirectoryServer() : impl_(std::make_unique<Impl>()) {}

DirectoryServer::~DirectoryServer() { Stop(); }

Result<std::unique_ptr<DirectoryServer>> DirectoryServer::Start(ServerOptions options) {
  std::unique_ptr<DirectoryServer> server(new DirectoryServer());
  Impl& impl = *server->impl_;
  impl.opts = std::move(options);
  if (impl.opts.dir.empty()) return Fail("the server needs a folder");
  std::error_code ec;
  std::filesystem::create_directories(impl.opts.dir, ec);
  if (ec) return Failf("cannot create {} ({})", impl.opts.dir, ec.message());
  ::chmod(impl.opts.dir.c_str(), 0700);
  impl.state_path = impl.opts.state_path.empty()
                        ? utils::JoinPath(impl.opts.dir, kStateFileName)
                        : impl.opts.state_path;
  impl.info_path = utils::JoinPath(impl.opts.dir, kInfoFileName);
  impl.file = std::make_unique<directory::StateFile>(impl.state_path);
  // Makes the state file when there is none, and checks that it reads. The
  // tenant is taken from this copy: once the control port is open, `state`
  // is read only under `mu`.
  auto first = impl.Mutate([](State&) { return Ok(); });
  if (!first) return Fail(first.error());
  const std::string tenant = first->tenant;

  auto token = RandomBytes(24);
  if (!token) return Fail(token.error());
  for (unsigned char ch : *token) impl.token += fmt::format("{:02x}", ch);

  auto tls = KeptTlsIdentity(impl.opts);
  if (!tls) return Fail(tls.error());
  impl.ca_path = tls->ca_path;
  impl.packages_dir = utils::JoinPath(impl.opts.dir, kPackagesDirName);

  const std::string ports_path = utils::JoinPath(impl.opts.dir, kPortsFileName);
  auto kept = ReadPorts(ports_path);
  if (!kept) return Fail(kept.error());
  const KeptPorts wanted{impl.opts.port != 0 ? impl.opts.port : kept->port,
                         impl.opts.control_port != 0 ? impl.opts.control_port
                                                     : kept->control_port};
  // A remembered port that cannot be had is not swapped for another: the
  // agents dial the websocket port they know.
  auto taken = [&](const std::string& cause, bool remembered, const char* option) {
    if (!remembered) return Error(cause);
    return Errorf("{}; the port is remembered in {}{}: stop what holds it, or move the "
                  "directory with {}",
                  cause, ports_path,
                  std::string_view(option) == "--port" ? " and the enrolled agents dial it" : "",
                  option);
  };

  websocket::testing::ServerOptions ws_options;
  ws_options.cert_pem = std::move(tls->cert_pem);
  ws_options.key_pem = std::move(tls->key_pem);
  ws_options.check = [&impl](const HandshakeRequest& r) { return impl.Admit(r); };
  ws_options.serve_file = [&impl](const HandshakeRequest& r) { return impl.ServePackage(r); };
  ws_options.port = wanted.port;
  try {
    impl.ws = std::make_unique<TestServer>(std::move(ws_options));
  } catch (const boost::system::system_error& e) {
    return Fail(taken(fmt::format("cannot listen on 127.0.0.1:{} for the websocket ({})",
                                  wanted.port, e.code().message()),
                      impl.opts.port == 0 && wanted.port != 0, "--port"));
  } catch (const std::exception& e) {
    return Failf("cannot start the websocket server ({})", e.what());
  }

  auto control = ControlServer::Start(wanted.control_port, impl.token,
                                      [&impl](const json& c) { return impl.Execute(c); });
  if (!control) {
    return Fail(taken(control.error().Text(),
                      impl.opts.control_port == 0 && wanted.control_port != 0,
                      "--control-port"));
  }
  {
    // The control port takes commands from here on, and "info" reads this.
    std::lock_guard l(impl.mu);
    impl.control = std::move(*control);
  }
  if (const KeptPorts now{impl.ws->Port(), impl.control->Port()}; now != *kept) {
    if (auto r = WritePorts(ports_path, now); !r) return Fail(r.error());
  }
  impl.acceptor = std::thread([&impl] { impl.AcceptLoop(); });
  if (auto r = impl.WriteInfo(); !r) return Fail(r.error());
  log.Info("directory server for tenant {} at wss://{}{}, control port {}", tenant,
           server->Domain(), websocket::kWebsocketPath, impl.control->Port());
  return server;
}

std::string DirectoryServer::Domain() const {
  return "127.0.0.1:" + std::to_string(impl_->ws->Port());
}
int DirectoryServer::Port() const { return impl_->ws->Port(); }
int DirectoryServer::ControlPort() const { return impl_->control->Port(); }
const std::string& DirectoryServer::Token() const { return impl_->token; }
std::string DirectoryServer::CaFile() const { return impl_->ca_path; }
std::string DirectoryServer::PackagesDir() const { return impl_->packages_dir; }
std::string DirectoryServer::StateFile() const { return impl_->state_path; }
std::string DirectoryServer::InfoFile() const { return impl_->info_path; }

// Runs a command inside the process through the same function as the control port, without HTTP or
// the token.
json DirectoryServer::Execute(const json& command) { return impl_->Execute(command); }

void DirectoryServer::Stop() {
  Impl& impl = *impl_;
  {
    std::lock_guard l(impl.mu);
    if (impl.stopped) return;
    impl.stopped = true;
    impl.stopping = true;
  }
  impl.cv.notify_all();
  if (impl.control) impl.control->Stop();
  impl.accepting = false;
  if (impl.acceptor.joinable()) impl.acceptor.join();
  std::vector<std::shared_ptr<Impl::Session>> sessions;
  {
    std::lock_guard l(impl.mu);
    sessions.swap(impl.sessions);
  }
  for (auto& s : sessions) s->ws->Close();
  for (auto& s : sessions) {
    if (s->thread.joinable()) s->thread.join();
  }
  impl.ws.reset();
  // Only its own: a start that failed (another server holds the folder's
  // ports) leaves that server's file alone.
  if (impl.info_written) {
    ::unlink(impl.info_path.c_str());
    log.Info("directory server stopped");
  }
}

}  // namespace orvexa::directory
