// Programming adapters: the socket adapters a socket cable can carry (data/adapters.json), each
// with its pins and the channels they reach, and per die type the pins of the device in its
// socket. The engine finds the adapter of a cable by the id the cable reports.
//
// Channels: an adapter has channels 1 .. channel count - 1. A pin "has a channel" when its
// channel is 1 or more; get_pin_to_channel answers -1 for a pin the adapter does not have.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct PGMIO_CHANNEL_PIN_PAIR {
    std::string pin;
    int channel = -1;
};

// A channel and the bit of a data word (serial and row inputs) or of a channel group (outputs)
// it carries.
struct PGMIO_CHANNEL_MASK {
    int channel = -1;
    uint32_t mask = 0;
};

// What the adapter offers for one die type.
struct PGMIO_ADAPTER_DIE {
    unsigned die_type = 0;
    std::vector<unsigned> pin_counts;  // packages of the die the socket takes
    std::vector<PGMIO_CHANNEL_PIN_PAIR> p2c;
    std::vector<PGMIO_CHANNEL_MASK> sdin, rdin, sco;
    std::vector<int> rdo_sdo;
    bool has_pin_lists = false;  // sdin, rdin, sco and rdo_sdo were given
};

class PGMIO_ADAPTER_MAPPING {
  public:
    static constexpr unsigned MAX_CHANNELS = 2048;  // the sense bitmap's 128 words

    unsigned get_adapter_id() const { return m_id; }
    const std::string& get_name() const { return m_name; }
    unsigned get_channel_count() const { return m_channels; }
    // The highest channel group of the adapter (the first byte of the original mapping).
    unsigned get_highest_channel_group() const { return m_highest_group; }

    // Channel of one of the adapter's own pins (any case of the name), -1 when it has none.
    int get_pin_to_channel(const std::string& pin) const;
    bool is_device_supported(unsigned die_type, unsigned n_pins) const;
    bool is_die_type_supported(unsigned die_type) const;
    // The adapter's own pins, in database order.
    const std::vector<PGMIO_CHANNEL_PIN_PAIR>* get_channel_pin_list() const { return &m_pins; }
    // Null when the adapter does not take the die type.
    const std::vector<PGMIO_CHANNEL_PIN_PAIR>* get_p2c_list(unsigned die_type) const;
    // Null when the die type is not taken or the adapter has no such list for it.
    const std::vector<PGMIO_CHANNEL_MASK>* get_sdin_list(unsigned die_type) const;
    const std::vector<PGMIO_CHANNEL_MASK>* get_rdin_list(unsigned die_type) const;
    const std::vector<PGMIO_CHANNEL_MASK>* get_sco_list(unsigned die_type) const;
    const std::vector<int>* get_rdo_sdo_list(unsigned die_type) const;
    const PGMIO_ADAPTER_DIE* get_die(unsigned die_type) const;

    unsigned m_id = 0;
    std::string m_name;
    unsigned m_channels = 0;
    unsigned m_highest_group = 0;
    std::vector<PGMIO_CHANNEL_PIN_PAIR> m_pins;
    std::vector<PGMIO_ADAPTER_DIE> m_dies;
};

// The adapter database of the process. Sessions (begin ... end) bracket every use; the first
// begin loads the database, which then stays for the process so that mappings handed out stay
// valid.
class PGMIO_ADAPTER_MANAGER {
  public:
    static PGMIO_ADAPTER_MANAGER* get_instance();

    // Opens a session (sessions nest); false when the database cannot be loaded (see
    // get_load_error), the session is still counted so that end stays paired.
    bool begin();
    void end();
    unsigned get_session_count() const { return m_sessions; }
    // The adapter with this id; null when unknown, when no session is open or when the
    // database did not load.
    const PGMIO_ADAPTER_MAPPING* get_adapter_info(unsigned adapter_id) const;
    const std::string& get_load_error() const { return m_load_error; }

    // $TAMSEL_DATA_DIR/adapters.json, else the built-in data directory.
    static std::string default_path();
    // Parses a database; false with a reason naming the source and the entry.
    static bool load_database_text(const std::string& text, const std::string& source,
                                   std::vector<PGMIO_ADAPTER_MAPPING>* adapters,
                                   std::string* error);
    static bool load_database_file(const std::string& path,
                                   std::vector<PGMIO_ADAPTER_MAPPING>* adapters,
                                   std::string* error);

  private:
    PGMIO_ADAPTER_MANAGER() = default;
    bool m_loaded = false;
    std::string m_load_error;
    std::vector<PGMIO_ADAPTER_MAPPING> m_adapters;
    unsigned m_sessions = 0;
};
