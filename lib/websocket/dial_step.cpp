// Bounded dial steps.

#include "lib/websocket/dial_step.h"

#include "lib/websocket/connection.h"

namespace orvexa::websocket::detail {

bool RunStep(boost::asio::io_context& ioc, SteadyTime deadline,
             const std::function<void(Handler)>& start, const std::function<void()>& cancel,
             boost::beast::error_code& ec) {
  bool done = false;
  start([&](boost::beast::error_code e) {
    ec = e;
    done = true;
  });
  // An io_context that ran out of work stays stopped, and run_until would then return at once, so
  // it is restarted before each use.
  ioc.restart();
  ioc.run_until(deadline);
  if (done) return true;
  cancel();
  ioc.restart();
  // The handler refers to locals of this frame and to the caller's ec, so the cancelled operation
  // has to finish before this function returns.
  ioc.run();
  return false;
}

Error Timeout(std::string_view stage) {
  return WrapF(ErrDialTimeout, "{}: {}", stage, ErrDialTimeout);
}

Result<void> Step(boost::asio::io_context& ioc, SteadyTime deadline, std::string_view stage,
                  const std::function<void(Handler)>& start, const std::function<void()>& cancel) {
  boost::beast::error_code ec;
  if (!RunStep(ioc, deadline, start, cancel, ec)) return Fail(Timeout(stage));
  if (ec) return Failf("{}: {}", stage, ec.message());
  return Ok();
}

}  // namespace orvexa::websocket::detail
