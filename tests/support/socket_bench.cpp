/*
 * Builds a bench with one cable and a socket adapter, and turns the parameter events of a bench
 * into text that tests can compare. The adapter is installed after the chain has been filled.
 * socket_of dereferences the socket of cable 0 and is therefore only for benches that have one.
 */
#include "support/socket_bench.h"

namespace tamsel::testing {

std::shared_ptr<sim::Bench> make_socket_bench(unsigned adapter, const std::string& device,
                                              const char* model, sim::SocketConfig config) {
    auto b = std::make_shared<sim::Bench>();
    sim::CableConfig cfg;
    cfg.name = "SocketCable";
    cfg.features = 0x4;
    sim::Cable& c = b->add_cable(cfg);
    // A name with a model goes on the JTAG chain, a name without one into the socket
    // configuration. An empty name does neither, and config.device stays as the caller passed it.
    if (!device.empty() && model != nullptr) {
        c.add_device(device, model);
    } else if (!device.empty()) {
        config.device = device;
    }
    config.adapter = adapter;
    sim::install_socket(c, std::move(config));
    return b;
}

sim::SocketAdapter& socket_of(sim::Bench& bench) {
    return *bench.cable(0).socket;
}

std::vector<std::string> parameter_sets(const sim::Bench& bench) {
    std::vector<std::string> out;
    for (const sim::Event& e : bench.log().events()) {
        if (e.kind != sim::EventKind::Parameter) {
            continue;
        }
        // An event X of length 4 and value 7 becomes "X=7", one of length 16 becomes "X=<16
        // bytes>".
        out.push_back(
            e.name + "=" +
            (e.length == 4 ? std::to_string(e.value) : "<" + std::to_string(e.length) + " bytes>"));
    }
    return out;
}

}  // namespace tamsel::testing
