// The control API under "/_sim/": JSON routes that reach the simulator's test
// hooks (approvals, stored chunks, the request log, faults, the clock,
// accounts, options) for callers that are not in this process. Each route is
// a plain function of the CloudSim and the call; an error answers
// {"error": text}.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api_routes.h"
#include "ormavel/cloudsim/cloud_sim.h"

namespace ormavel::cloudsim {

struct ControlRoute {
  std::string method;
  std::string pattern;  // full path, "/_sim/..."
  std::function<ApiAnswer(CloudSim&, const ApiCall&)> serve;
};

const std::vector<ControlRoute>& control_routes();

// {"error": text} with `status`.
ApiAnswer control_error(unsigned status, std::string_view text);

// A socket bound to a loopback address is reached only from this machine, so
// the control API answers there; bound anywhere else it answers 403.
bool control_open_on(std::string_view bind_address);

}  // namespace ormavel::cloudsim
