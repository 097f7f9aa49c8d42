// Shared pieces of the scan-layer and JTAG-algorithm tests: settings isolation, a recording
// message sink, chain elements over database devices, and bench events by kind.
#pragma once

#include <gtest/gtest.h>
#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <murla/msg.h>
#include <zofos/cfg.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/bench.h"
#include "support/bench_fixture.h"

namespace scan_test {

struct POSTED {
    unsigned number;
    std::string id;
    std::string text;
};

// Collects every posted message while it lives.
class MESSAGE_LOG {
  public:
    MESSAGE_LOG() {
        MSG_INDEX::get_default_index().clear();
        m_previous = msg_set_sink([this](const MSG_BASE& m) {
            posted.push_back({m.number(), m.id(), m.text()});
        });
    }
    ~MESSAGE_LOG() { msg_set_sink(m_previous); }
    MESSAGE_LOG(const MESSAGE_LOG&) = delete;
    MESSAGE_LOG& operator=(const MESSAGE_LOG&) = delete;

    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& p : posted) {
            out.push_back(p.id);
        }
        return out;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& p : posted) {
            out.push_back(p.text);
        }
        return out;
    }

    std::vector<POSTED> posted;

  private:
    MSG_SINK m_previous;
};

// Elements over database devices, positions set, owned by the test.
class ELEMENTS {
  public:
    explicit ELEMENTS(const std::vector<std::string>& devices, uint32_t op_mask = 0x8F) {
        for (const auto& name : devices) {
            PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(name);
            EXPECT_NE(device, nullptr) << name << ": " << PGM_DEVICE_INDEX::load_error();
            m_owned.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(device));
            m_owned.back()->set_position(static_cast<unsigned>(vector.size()));
            m_owned.back()->set_operation_mask(op_mask);
            vector.push_back(m_owned.back().get());
        }
    }
    PGM_CHAIN_ELEMENT& operator[](std::size_t i) { return *vector[i]; }

    std::vector<PGM_CHAIN_ELEMENT*> vector;

  private:
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> m_owned;
};

inline std::vector<sim::Event> events_of(sim::Bench& bench, sim::EventKind kind) {
    std::vector<sim::Event> out;
    for (const auto& e : bench.log().events()) {
        if (e.kind == kind) {
            out.push_back(e);
        }
    }
    return out;
}

// Bench tests of the engine: no developer settings are read, messages are recorded.
class ENGINE_BENCH_TEST : public tamsel::testing::BenchTest {
  protected:
    CFG_SCOPED_OVERRIDE m_settings;
    MESSAGE_LOG m_messages;
};

}  // namespace scan_test
