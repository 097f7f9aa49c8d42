// A socket adapter on a cable (feature 0x4): one device in a socket, analog level generators,
// pin drivers on numbered channels and pin-sense inputs, all reached through the cable's
// one-letter parameters. The adapter's wiring (which channel each pin of a die reaches) comes
// from data/adapters.json, the socket's contents from the bench file.
//
// The device in the socket is the cable's chain (at most one device). Its TAP is connected only
// while the socket is powered (outputs on, "x" = 1, with generator 3 inside the device's supply
// range) and "C" names the channels its JTAG pins are wired to; otherwise TDO reads high and
// the TAP sees no clock. A device without JTAG (a serial flash) is named by "device".
//
// Letters (u32 values unless said):
//   set E 255        reset: outputs off, levels 0, pins released, "C" and the sense cleared
//   get b            the adapter id
//   set C            tck << 24 | tdi << 16 | tdo << 8 | tms (channels of the adapter)
//   set z            the device's nominal supply, 1..65535
//   set u            level << 8 | generator (0..3); refused above the generator's maximum
//   set y            wait, microseconds of virtual time
//   set t            timing word (0..65535)
//   set x            0 or 1: generator outputs off or on
//   set D, A         0 or 255: pin drivers off or on
//   set w, v         bank << 16 | 16-bit value, banks 0..7
//   set j            channel << 8 | level (0 or 1)
//   set i            channel << 8 | mode (0 released, 1 driven)
//   set g (buffer)   u32 LE word count n, then n u16 LE words of the channels to sense
//   get c            the number of sensed channels that found no pin
//   get d            the next 16-bit sense word: every channel of the words that found a pin
// Anything refused gives 78 (a channel or generator the adapter lacks, a value out of range, a
// sense read before a sense or past its words, a set of a read-only letter).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/bench.h"

namespace sim {

// The adapter as the bench sees it (read from the adapter database).
struct SocketWiring {
    unsigned id = 0;
    unsigned channels = 0;  // channels 1 .. channels - 1
    std::array<std::uint32_t, 4> levels_max_mv{{14000, 7000, 7000, 7000}};
    std::map<std::string, unsigned> pins;  // the adapter's own pins (upper-case names)
    struct Die {
        std::set<unsigned> channels;           // every channel a seated device of this die touches
        std::map<std::string, unsigned> pins;  // the die's own pins (upper-case names)
        std::vector<unsigned> seats;           // channels that sense a device seated in each place
    };
    std::map<unsigned, Die> dies;

    // The adapter of this id from $TAMSEL_DATA_DIR/adapters.json (else the built-in data
    // directory); nullopt when the database does not have it. A malformed database throws
    // BenchError.
    static std::optional<SocketWiring> find(unsigned id);
    static std::optional<SocketWiring> parse(const nlohmann::json& database, unsigned id);
};

struct SocketConfig {
    unsigned adapter = 0;                // the id "b" reports
    std::string device;                  // device in the socket without JTAG; default: the chain's
    bool backwards = false;              // the device sits turned round
    bool second_device = false;          // another device sits in the socket as well
    unsigned seat = 0;                   // place of the device on adapters that sense seats
    std::vector<std::string> open_pins;  // pins of the device that make no contact
    std::vector<unsigned> extra_contacts;  // channels that answer although no pin is there
    std::optional<std::uint32_t> vcc_mv;   // supply the device needs; default: its data word 2

    static SocketConfig from_json(const nlohmann::json& j, const std::string& what);
};

class SocketAdapter : public ParameterHook {
  public:
    // Throws BenchError when the chain holds more than one device, or a named device differs
    // from the chain's.
    SocketAdapter(Cable& cable, SocketConfig config);

    std::optional<unsigned> set(const std::string& name,
                                const std::vector<std::uint8_t>& bytes) override;
    std::optional<unsigned> get(const std::string& name, std::vector<std::uint8_t>& bytes) override;

    const SocketConfig& config() const { return config_; }
    const std::optional<SocketWiring>& wiring() const { return wiring_; }
    bool outputs_on() const { return outputs_on_; }
    std::uint32_t level_mv(unsigned generator) const { return levels_.at(generator); }
    std::optional<std::uint32_t> jtag_channels() const { return jtag_; }
    // Pin driver of a channel: level and mode as last set (nullopt: never set since reset).
    std::optional<unsigned> pin_level(unsigned channel) const;
    std::optional<unsigned> pin_mode(unsigned channel) const;
    std::uint32_t timing() const { return timing_; }
    std::uint32_t bank_w(unsigned bank) const { return w_.at(bank); }
    std::uint32_t bank_v(unsigned bank) const { return v_.at(bank); }
    bool drivers_on() const { return drivers_; }
    // The device has power inside its supply range.
    bool powered() const;
    bool jtag_connected() const;
    // The database device in the socket (null for an empty socket).
    const DeviceSpec* device() const { return device_ ? &*device_ : nullptr; }
    // Why the last refused parameter was refused.
    const std::string& last_refusal() const { return last_refusal_; }

  private:
    unsigned refuse(const std::string& why);
    void reset();
    void update_connection();
    std::set<unsigned> contacts() const;
    unsigned die_type() const;
    const SocketWiring::Die* die() const;
    bool valid_channel(std::uint32_t c) const;

    Cable& cable_;
    SocketConfig config_;
    std::optional<SocketWiring> wiring_;
    std::optional<DeviceSpec> device_;
    std::uint32_t vcc_mv_ = 0;

    std::array<std::uint32_t, 4> levels_{};
    bool outputs_on_ = false;
    bool drivers_ = false;
    std::optional<std::uint32_t> jtag_;
    std::uint32_t nominal_ = 0;
    std::uint32_t timing_ = 0;
    std::array<std::uint32_t, 8> w_{}, v_{};
    std::map<unsigned, unsigned> pin_level_, pin_mode_;
    std::vector<std::uint16_t> sense_words_;
    std::optional<unsigned> sense_count_;
    std::size_t sense_next_ = 0;
    bool was_powered_ = false;
    std::string last_refusal_;
};

// Puts a socket adapter on the cable (after its chain is built) and makes it the cable's
// parameter hook.
SocketAdapter& install_socket(Cable& cable, SocketConfig config);

}  // namespace sim
