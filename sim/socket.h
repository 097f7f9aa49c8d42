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
//   get <tags>M      a batch of adapter commands (buffer form): the name spells one tag per
//                    command, then "M"; the buffer holds their payloads in order. Tags:
//                    j, i (as above), N (a control word, accepted), L (channel << 8 | count:
//                    that many high-low pulses), y (wait), k and l (group, mask: k sets which
//                    channels of a group the adapter drives, l their levels),
//                    a (n, then n group numbers: reads n input groups). The reply holds one
//                    byte per group read, in order. One round trip per batch; a malformed
//                    batch is refused before any of it runs.
// Channel c is bit c mod 8 of group 3 + c / 8 (c < 40) or 6 + c / 8; groups run from 3 to the
// adapter's highest group, skipping 8 to 10. A channel the adapter drives (every one, until a
// "k" of its group says otherwise, or an "i" releases it) reads back its own level; one it does
// not drive reads what the device in the socket drives on it, else low.
// Anything refused gives 78 (a channel or generator the adapter lacks, a value out of range, a
// sense read before a sense or past its words, a set of a read-only letter).
//
// A device without JTAG that answers letters of its own (a socket "model") gets every letter
// the adapter does not take itself.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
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
        // Serial-data and row-address inputs and the sense outputs of the die: channel and the
        // bit of a data word each carries.
        std::vector<std::pair<unsigned, std::uint32_t>> sdin, rdin, sco;
    };
    std::map<unsigned, Die> dies;
    unsigned highest_group = 0;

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
    std::string model;  // socket model of the device (none: no letters of its own)
    nlohmann::json params = nlohmann::json::object();  // of the model
    nlohmann::json faults = nlohmann::json::object();  // of the model: kind -> argument

    static SocketConfig from_json(const nlohmann::json& j, const std::string& what);
};

class SocketAdapter;

// A device in the socket driven at pin level (its programming pins rather than its TAP). The
// adapter tells it every change of what it sees on a channel and of the supplies, and asks it
// what it drives on a channel. A chain device that implements this is attached by itself.
class SocketPinDevice {
  public:
    virtual ~SocketPinDevice() = default;
    // The level the device sees on a channel changed.
    virtual void socket_pin(const SocketAdapter& socket, unsigned channel, bool level) = 0;
    // The level the device drives on a channel; nullopt when it drives none there.
    virtual std::optional<bool> socket_output(const SocketAdapter& socket, unsigned channel) = 0;
    // Supplies, generator outputs or the reset changed (socket.powered() and level_mv()).
    virtual void socket_power(const SocketAdapter& socket) { (void)socket; }
};

// The model of a device in the socket that is reached through letters of its own.
class SocketDevice {
  public:
    virtual ~SocketDevice() = default;
    virtual std::string model() const = 0;
    // nullopt: not the device's letter; else the zep_ code.
    virtual std::optional<unsigned> set(const std::string& name,
                                        const std::vector<std::uint8_t>& bytes) = 0;
    virtual std::optional<unsigned> get(const std::string& name,
                                        std::vector<std::uint8_t>& bytes) = 0;
    // False for a kind the model does not know; a bad argument throws BenchError.
    virtual bool set_fault(const std::string& /*kind*/, const nlohmann::json& /*arg*/) {
        return false;
    }
    // The socket's power came or went.
    virtual void power_changed(bool /*on*/) {}
    // What the device keeps without power (null: nothing).
    virtual nlohmann::json save_state() const { return nullptr; }
    virtual void load_state(const nlohmann::json& /*state*/) {}
};

using SocketDeviceFactory =
    std::function<std::unique_ptr<SocketDevice>(SocketAdapter&, const nlohmann::json& params)>;
void register_socket_model(const std::string& name, SocketDeviceFactory factory);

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
    // A pin-level device in the socket (replaces the one the chain gave, null detaches).
    void attach(SocketPinDevice* device);
    // The level the device sees on a channel: the adapter's driver when it drives the channel,
    // else low.
    bool seen_level(unsigned channel) const;
    // Die type of the device in the socket (0 when none).
    unsigned socket_die_type() const { return die_type(); }
    std::uint64_t now_ns() const;
    std::uint64_t batches() const { return batches_; }
    // Keeps every batch run from now on (name and payload), for tests that compare sequences.
    void record_batches(bool on) {
        recording_ = on;
        batch_log_.clear();
    }
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& batch_log() const {
        return batch_log_;
    }
    // The socket model of the device (null without one).
    SocketDevice* device_model() const { return device_model_.get(); }
    Cable& cable() { return cable_; }

  private:
    unsigned refuse(const std::string& why);
    void reset();
    void update_connection();
    std::set<unsigned> contacts() const;
    unsigned die_type() const;
    const SocketWiring::Die* die() const;
    bool valid_channel(std::uint32_t c) const;
    bool valid_group(std::uint32_t g) const;
    bool driven(unsigned channel) const;
    // Sets a pin's level or mode and tells the device when what it sees changed.
    void drive(unsigned channel, std::optional<unsigned> level, std::optional<unsigned> mode);
    void notify_power();
    std::optional<unsigned> run_batch(const std::string& name, std::vector<std::uint8_t>& bytes);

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
    std::map<unsigned, std::uint32_t> group_drive_, group_l_;
    SocketPinDevice* pin_device_ = nullptr;
    std::uint64_t batches_ = 0;
    bool recording_ = false;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> batch_log_;
    std::unique_ptr<SocketDevice> device_model_;
};

// Puts a socket adapter on the cable (after its chain is built) and makes it the cable's
// parameter hook.
SocketAdapter& install_socket(Cable& cable, SocketConfig config);

}  // namespace sim
