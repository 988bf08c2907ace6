// One bounded step of dialing: an asynchronous operation run on the dialing
// thread's io_context until it completes or the dial's one deadline passes.
// Shared by the translation units of this package only.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>

#include "lib/base/error.h"

namespace orvexa::websocket::detail {

using SteadyTime = std::chrono::steady_clock::time_point;
using Handler = std::function<void(boost::beast::error_code)>;

// Where the server is: its host (name or address, no brackets), port and
// "host:port" authority (IPv6 in brackets).
struct Target {
  std::string host;
  std::string port;
  std::string authority;
};

// Runs one asynchronous step until it completes or the deadline passes; on
// time-out cancels it, lets it finish, and returns false.
bool RunStep(boost::asio::io_context& ioc, SteadyTime deadline,
             const std::function<void(Handler)>& start, const std::function<void()>& cancel,
             boost::beast::error_code& ec);

// "<stage>: i/o timeout", wrapping ErrDialTimeout.
Error Timeout(std::string_view stage);

// Runs one step and turns its outcome into the dial's error texts: "<stage>:
// i/o timeout" or "<stage>: <cause>".
Result<void> Step(boost::asio::io_context& ioc, SteadyTime deadline, std::string_view stage,
                  const std::function<void(Handler)>& start, const std::function<void()>& cancel);

}  // namespace orvexa::websocket::detail
