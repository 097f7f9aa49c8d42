// Benches with a socket cable: one cable (persistent id 1, feature 0x4) whose socket adapter
// holds one device, and the parameter sets the bench recorded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/bench.h"
#include "sim/socket.h"

namespace tamsel::testing {

// The socket of adapter `adapter` holding the database device `device` ("" for an empty
// socket). With a model the device is the cable's chain (a JTAG device); without one (null) it
// sits in the socket only, as a serial flash does.
std::shared_ptr<sim::Bench> make_socket_bench(unsigned adapter, const std::string& device,
                                              const char* model = "generic",
                                              sim::SocketConfig config = {});

sim::SocketAdapter& socket_of(sim::Bench& bench);

// Every parameter set of the bench's event log, as "name=value" with the value in decimal
// ("name=<n bytes>" for a buffer).
std::vector<std::string> parameter_sets(const sim::Bench& bench);

}  // namespace tamsel::testing
