// In-socket programming: the adapter objects of a socket cable. An adapter object wraps the
// cable's one-letter parameters for one set-up: it identifies the adapter and checks it against
// the device in the socket, senses the socket for presence, orientation and pin contact, drives
// the analog level generators and the pins, and runs the per-family set-up sequences. Every
// parameter goes to the cable's chain; the caller holds the chain lock.
#pragma once

#include <cstdint>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgmio_adapter.h>
#include <vesk/zep.h>

// Server code of set_pin_mode for a pin the adapter has no channel for.
inline constexpr ZEP_ERROR PGME_ADAPTER_NO_CHANNEL = 126;

// A level set of the device's data table (sets 0 to 15). Width 16 selects the primary value
// for generator 2, any other width its alternate.
struct PGME_LEVEL_SET {
    std::uint32_t set;
    std::uint32_t data_width;
};

// One queued adapter command: the payload bytes for the one-letter parameter `tag`.
class PGME_ADAPTER_COMMAND {
  public:
    explicit PGME_ADAPTER_COMMAND(char tag) : m_tag(tag) {}
    // Appends value as four bytes, little-endian.
    void add_dword(std::uint32_t value);
    // Appends n values, each as four bytes little-endian.
    void add_dwords(const std::uint32_t* values, unsigned n);
    // Appends n bytes as they are (a read's group list).
    void add_bytes(const std::uint8_t* bytes, unsigned n);
    const std::uint8_t* data() const { return m_data.data(); }
    std::uint32_t length() const { return static_cast<std::uint32_t>(m_data.size()); }
    char tag() const { return m_tag; }

  private:
    std::vector<std::uint8_t> m_data;
    char m_tag;
};

// One step of a set-up sequence (see pgme_socket_setup.cpp).
struct PGME_SOCKET_STEP;

class PGME_SOCKET_ADAPTER {
  public:
    // The element is the device in the socket; the data table is its current device tree's
    // parameter words. A tree outside the element's list leaves no data table: every set-up
    // then fails.
    PGME_SOCKET_ADAPTER(ZEP_OPEN* handle, ZEP_CHAIN* chain, PGM_CHAIN_ELEMENT* element);
    virtual ~PGME_SOCKET_ADAPTER() = default;
    PGME_SOCKET_ADAPTER(const PGME_SOCKET_ADAPTER&) = delete;
    PGME_SOCKET_ADAPTER& operator=(const PGME_SOCKET_ADAPTER&) = delete;

    // Request path: resets the adapter ("E"), reads its id ("b"), finds its description,
    // checks the device against it and connects the device's JTAG pins ("C").
    bool identify();
    // STAPL path: as identify without the reset, without checking the id read, without keeping
    // the id and without checking "C".
    bool identify_for_jam();
    // The device (by die type alone for package type 19) is one the adapter takes; otherwise
    // posts the wrong-adapter error.
    bool check_device_supported();
    // a to generator 3, c to 0, d to 1, b to 2, with waits; the first server error, else 0.
    ZEP_ERROR set_channel_levels(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                 std::uint32_t d);
    // The four values of a level set from the data table; false for a set above 15, a data
    // table too short for it, or a refused parameter.
    bool apply_level_set(const PGME_LEVEL_SET& level_set);
    // "j" on the pin's channel; a pin without a channel is skipped (0).
    ZEP_ERROR set_pin_level(const char* pin, unsigned level);
    // "i" on the pin's channel; a pin without a channel gives PGME_ADAPTER_NO_CHANNEL.
    ZEP_ERROR set_pin_mode(const char* pin, unsigned mode);
    // Adapter 122 only: its extra level and timing; 0 for every other adapter.
    ZEP_ERROR set_adapter_122_levels();
    ZEP_ERROR set_parameter_a();
    // Presence, orientation and pin contact of the device in the socket. Posts the socket
    // message on a sense result that fails; a server error fails silently.
    bool check_socket();

    // The channel of a pin on this adapter, -1 without one (or before identification). A pin
    // has a channel when the number is 1 or more: channel 0 never reaches a pin.
    int pin_channel(const char* pin) const;
    const PGMIO_ADAPTER_MAPPING* get_mapping() const { return m_mapping; }
    std::uint32_t get_adapter_id() const { return m_adapter_id; }
    bool has_data_table() const { return m_data_table != nullptr; }
    // Word index of the data table; false past its end (or without one).
    bool data_word(unsigned index, std::uint32_t* value) const;
    PGM_CHAIN_ELEMENT* get_element() const { return m_element; }
    ZEP_CHAIN* get_chain() const { return m_chain; }

  protected:
    ZEP_ERROR set(const char* letter, std::uint32_t value);
    // Runs steps in order and stops at the first failing checked step. The result is false
    // for a failure at or before index commit (every failure when commit is NO_COMMIT), true
    // otherwise.
    static constexpr std::size_t NO_COMMIT = static_cast<std::size_t>(-1);
    bool run_steps(const std::vector<PGME_SOCKET_STEP>& steps, std::size_t commit);
    bool run_step(const PGME_SOCKET_STEP& step);
    unsigned device_family_type() const;

    ZEP_OPEN* m_handle;
    ZEP_CHAIN* m_chain;
    std::uint32_t m_word = 0;
    const PGMIO_ADAPTER_MAPPING* m_mapping = nullptr;
    PGM_CHAIN_ELEMENT* m_element;
    const std::uint16_t* m_data_table = nullptr;
    unsigned m_data_words = 0;
    std::uint32_t m_adapter_id = 9;
};

// The set-up before a STAPL file is played in a socket.
class PGME_JAM_SOCKET_ADAPTER : public PGME_SOCKET_ADAPTER {
  public:
    PGME_JAM_SOCKET_ADAPTER(PGM_CHAIN_ELEMENT* element, ZEP_CHAIN* chain, ZEP_OPEN* handle)
        : PGME_SOCKET_ADAPTER(handle, chain, element) {}
    // Takes and gives back the chain lock itself.
    bool setup();
};

// NUMIS and NUMOL families.
class PGME_CPLD_SOCKET_ADAPTER : public PGME_SOCKET_ADAPTER {
  public:
    PGME_CPLD_SOCKET_ADAPTER(PGM_CHAIN_ELEMENT* element, ZEP_OPEN* handle, ZEP_CHAIN* chain)
        : PGME_SOCKET_ADAPTER(handle, chain, element), m_target(element) {}
    bool setup_numis();
    bool setup_numol();

    PGM_CHAIN_ELEMENT* get_target() const { return m_target; }
    std::uint32_t get_target_word() const { return m_target_word; }

  private:
    PGM_CHAIN_ELEMENT* m_target;
    std::uint32_t m_target_word = 0;
};

// Serial configuration devices and SOKUS.
class PGME_CONFIG_SOCKET_ADAPTER : public PGME_SOCKET_ADAPTER {
  public:
    PGME_CONFIG_SOCKET_ADAPTER(PGM_CHAIN_ELEMENT* element, ZEP_OPEN* handle, ZEP_CHAIN* chain)
        : PGME_SOCKET_ADAPTER(handle, chain, element), m_target(element) {}
    bool setup_serial_config();
    bool setup_sokus();

    PGM_CHAIN_ELEMENT* get_target() const { return m_target; }
    std::uint32_t get_target_word() const { return m_target_word; }

  private:
    PGM_CHAIN_ELEMENT* m_target;
    std::uint32_t m_target_word = 0;
};

// VDN1 and VDN2.
class PGME_VDN_SOCKET_ADAPTER : public PGME_SOCKET_ADAPTER {
  public:
    PGME_VDN_SOCKET_ADAPTER(PGM_CHAIN_ELEMENT* element, ZEP_OPEN* handle, ZEP_CHAIN* chain)
        : PGME_SOCKET_ADAPTER(handle, chain, element), m_target(element) {}
    // Ends with the VDN1 finish for a VDN1 device, else the VDN2 finish.
    bool setup();

    PGM_CHAIN_ELEMENT* get_target() const { return m_target; }
    std::uint32_t get_target_word() const { return m_target_word; }

  private:
    PGM_CHAIN_ELEMENT* m_target;
    std::uint32_t m_target_word = 0;
};
