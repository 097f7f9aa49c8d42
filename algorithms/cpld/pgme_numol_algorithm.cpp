#include "cpld/pgme_numol_algorithm.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include <kelvo/pgm_device.h>

#include "pgme_engine.h"
#include "pgme_error.h"
#include "pgme_messages.h"

namespace {

// The device's timing tables: program pulse in 0.1 ms by code p, erase unit in ms by code e.
constexpr std::uint32_t kProgramPulseTenths[32] = {
    20,  40,  60,  80,  100, 120, 140, 160, 180, 200, 220, 240, 260,  280,  300,  340,
    360, 380, 400, 440, 480, 520, 560, 600, 660, 720, 800, 900, 1000, 1300, 1600, 2000};
constexpr std::uint32_t kEraseUnitMs[8] = {10, 20, 30, 40, 60, 100, 200, 500};

// Rows from this one on are read at the second read level.
constexpr unsigned kSecondLevelRow = 89;

bool zep_ok(ZEP_ERROR code) {
    if (code != ZEP_OK) {
        report_zep_error(code);
        return false;
    }
    return true;
}

unsigned group_of(int channel) {
    const unsigned c = static_cast<unsigned>(channel);
    return c < 40 ? 3 + c / 8 : 6 + c / 8;
}

std::uint32_t bit_of(int channel) {
    return 1u << (static_cast<unsigned>(channel) % 8);
}

// Programming voltages above 5 V are raised to make up for the adapter's drop.
std::uint32_t raised_vpp(std::uint32_t mv) {
    return mv > 5000 ? mv + (mv - 5000) / 50 : mv;
}

std::uint32_t raised_read_level(std::uint32_t mv) {
    return mv > 5000 ? mv + (mv - 5000) / 12 : mv;
}

bool is_numol_family(const PGM_CHAIN_ELEMENT* element) {
    const PGM_DEVICE* device = element != nullptr ? element->get_device() : nullptr;
    if (device == nullptr) {
        return false;
    }
    const unsigned family = device->get_user_family_type();
    return family == DEV_FAMILY_NUMOL7 || family == DEV_FAMILY_NOMAS;
}

}  // namespace

PGME_NUMOL_ALGORITHM::PGME_NUMOL_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* view,
                                           ZEP_CHAIN* chain)
    : PGME_JTAG_ALGORITHM(owner, view, chain, "NUMOL",
                          "JTAG ISP multi-device NUMOL programming algorithm", "1.0", false),
      m_view(view) {
    set_family(DEV_FAMILY_NUMOL7);
    set_family(DEV_FAMILY_NOMAS);
    std::vector<PGM_CHAIN_ELEMENT*>& elements = *device_chain();
    if (elements.size() == 1 && is_numol_family(elements[0])) {
        m_socket_adapter = std::make_unique<PGME_SOCKET_ADAPTER>(nullptr, chain, elements[0]);
    }
}

PGME_NUMOL_ALGORITHM::~PGME_NUMOL_ALGORITHM() = default;

// ---- small helpers ----

PGM_CHAIN_ELEMENT* PGME_NUMOL_ALGORITHM::first_element() const {
    PGME_ASSERT(!m_elements->empty());
    PGM_CHAIN_ELEMENT* e = m_elements->front();
    PGME_ASSERT(e != NULL);
    PGME_ASSERT(e->get_device() != NULL);
    return e;
}

const PGMIO_PCF_FILE_INFO* PGME_NUMOL_ALGORITHM::tree() const {
    PGMIO_PCF_INFO* pcf = first_element()->get_pcf_info();
    const PGMIO_PCF_FILE_INFO* t = pcf->get_tree(pcf->get_device_tree());
    PGME_ASSERT(t != NULL);
    return t;
}

PGMIO_PCF_MAPPED_DATA* PGME_NUMOL_ALGORITHM::mapped() const {
    PGMIO_PCF_INFO* pcf = first_element()->get_pcf_info();
    PGMIO_PCF_MAPPED_DATA* m = pcf->get_mapped_tree(pcf->get_device_tree());
    PGME_ASSERT(m != NULL);
    return m;
}

std::uint16_t PGME_NUMOL_ALGORITHM::parameter_word(unsigned index) const {
    return tree()->get_pcf_parameters()->get_word(index);
}

unsigned PGME_NUMOL_ALGORITHM::die_type() const {
    return first_element()->get_device()->get_die_type();
}

bool PGME_NUMOL_ALGORITHM::set_cable(const char* letter, std::uint32_t value) {
    return zep_ok(zep_set_parameter(m_chain, letter, value));
}

bool PGME_NUMOL_ALGORITHM::set_levels(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                      std::uint32_t d) {
    PGME_ASSERT(m_socket_adapter != NULL);
    return zep_ok(m_socket_adapter->set_channel_levels(a, b, c, d));
}

unsigned PGME_NUMOL_ALGORITHM::highest_group() const {
    PGME_ASSERT(m_adapter != NULL);
    return m_adapter->get_highest_channel_group();
}

std::vector<unsigned> PGME_NUMOL_ALGORITHM::groups() const {
    std::vector<unsigned> out;
    for (unsigned g = 3; g <= highest_group(); g = (g == 7 ? 11 : g + 1)) {
        out.push_back(g);
    }
    return out;
}

void PGME_NUMOL_ALGORITHM::report_zero_percent() {
    set_percent_complete(0u);
}

// ---- operation mask ----

void PGME_NUMOL_ALGORITHM::set_active_device() {
    if (m_elements->empty() || !is_numol_family(m_elements->front())) {
        return;
    }
    PGM_CHAIN_ELEMENT* e = m_elements->front();
    const std::uint32_t mask = e->get_operation_mask();
    if (mask == 0) {
        return;
    }
    PGME_ALG_OP_MASK& r = op_mask_at(e->get_position());
    r.active = r.selected = r.selected_for_access = 1;
    if (mask & PGM_OP_PROGRAM) {
        r.do_program = r.program_then_verify = 1;
    }
    if (mask & PGM_OP_BLANK_CHECK) {
        r.blank_check_only = 1;
    }
    if (mask & PGM_OP_VERIFY) {
        r.verify_only_2 = 1;
    }
    if (mask & PGM_OP_EXAMINE) {
        r.do_examine = 1;
    }
    if (mask & PGM_OP_SECURE) {
        r.do_secure = 1;
    }
}

// ---- command queue ----

bool PGME_NUMOL_ALGORITHM::queue_word(char tag, std::uint32_t value) {
    auto c = std::make_unique<PGME_ADAPTER_COMMAND>(tag);
    c->add_dword(value);
    m_commands.push_back(std::move(c));
    return true;
}

bool PGME_NUMOL_ALGORITHM::queue_level(int channel, unsigned level) {
    PGME_ASSERT(channel >= 0);
    return queue_word('j', static_cast<std::uint32_t>(channel) << 8 | (level != 0 ? 1u : 0u));
}

bool PGME_NUMOL_ALGORITHM::queue_i(int channel, unsigned value) {
    PGME_ASSERT(channel >= 0);
    return queue_word('i', static_cast<std::uint32_t>(channel) << 8 | (value & 0xFFu));
}

bool PGME_NUMOL_ALGORITHM::queue_n(unsigned a, unsigned b, unsigned c) {
    return queue_word('N', (a & 0xFFu) << 16 | (b & 0xFFu) << 8 | (c & 0xFFu));
}

bool PGME_NUMOL_ALGORITHM::queue_k(unsigned group, std::uint32_t mask) {
    auto c = std::make_unique<PGME_ADAPTER_COMMAND>('k');
    c->add_dword(group);
    c->add_dword(mask);
    m_commands.push_back(std::move(c));
    return true;
}

bool PGME_NUMOL_ALGORITHM::queue_l(unsigned group, std::uint32_t mask) {
    auto c = std::make_unique<PGME_ADAPTER_COMMAND>('l');
    c->add_dword(group);
    c->add_dword(mask);
    m_commands.push_back(std::move(c));
    return true;
}

bool PGME_NUMOL_ALGORITHM::queue_pulses(int channel, unsigned count) {
    PGME_ASSERT(channel >= 0);
    PGME_ASSERT(count <= 255);
    return queue_word('L', static_cast<std::uint32_t>(channel) << 8 | count);
}

bool PGME_NUMOL_ALGORITHM::queue_wait(std::uint32_t microseconds) {
    return queue_word('y', microseconds);
}

bool PGME_NUMOL_ALGORITHM::queue_read() {
    const std::vector<PGMIO_CHANNEL_MASK>* sco =
        m_adapter != nullptr ? m_adapter->get_sco_list(die_type()) : nullptr;
    if (sco == nullptr) {
        PGME_INTERNAL_ERROR("sco != NULL");
    }
    // One byte each: the count and the group of every sense output.
    std::vector<std::uint8_t> payload;
    payload.push_back(static_cast<std::uint8_t>(sco->size()));
    for (const PGMIO_CHANNEL_MASK& e : *sco) {
        PGME_ASSERT(e.channel >= 0);
        payload.push_back(static_cast<std::uint8_t>(group_of(e.channel)));
    }
    PGME_ASSERT(sco->size() <= 255);
    auto c = std::make_unique<PGME_ADAPTER_COMMAND>('a');
    c->add_bytes(payload.data(), static_cast<unsigned>(payload.size()));
    m_commands.push_back(std::move(c));
    return true;
}

bool PGME_NUMOL_ALGORITHM::execute_queue(std::uint32_t* data, unsigned count) {
    const std::vector<PGMIO_CHANNEL_MASK>* sco =
        m_adapter != nullptr ? m_adapter->get_sco_list(die_type()) : nullptr;
    if (sco == nullptr) {
        m_commands.clear();
        PGME_INTERNAL_ERROR("sco != NULL");
    }
    // The queue is emptied whatever happens.
    std::vector<std::unique_ptr<PGME_ADAPTER_COMMAND>> commands;
    commands.swap(m_commands);
    unsigned results = 0;
    std::size_t next = 0;
    while (next < commands.size()) {
        std::string name;
        std::vector<std::uint8_t> buffer;
        std::size_t end = next;
        while (end < commands.size() && name.size() < BATCH_COMMANDS &&
               buffer.size() + commands[end]->length() < BATCH_BYTES) {
            name += commands[end]->tag();
            buffer.insert(buffer.end(), commands[end]->data(),
                          commands[end]->data() + commands[end]->length());
            ++end;
        }
        if (end == next) {
            PGME_INTERNAL_ERROR("adapter command larger than a batch");
        }
        name += 'M';
        unsigned length = static_cast<unsigned>(buffer.size());
        const ZEP_ERROR code =
            zep_get_parameter(m_chain, name.c_str(), buffer.data(), &length, length);
        if (code != ZEP_OK) {
            report_zep_error(code);
            return false;
        }
        // The reply: n bytes per read, in order; a short reply is the cable's fault.
        std::size_t at = 0;
        for (std::size_t i = next; i < end; ++i) {
            const PGME_ADAPTER_COMMAND& c = *commands[i];
            if (c.tag() != 'a') {
                continue;
            }
            if (data == nullptr) {
                PGME_INTERNAL_ERROR("data != NULL");
            }
            const unsigned n = c.data()[0];
            if (at + n > length || at + n > buffer.size()) {
                pgme_debug("adapter reply of %u bytes is short of its reads", length);
                report_zep_error(ZEP_ERR_NOT_RESPONDING);
                return false;
            }
            std::uint32_t word = 0;
            for (unsigned b = 0; b < n && b < sco->size() && b < 32; ++b) {
                if (buffer[at + b] & (*sco)[b].mask) {
                    word |= 1u << b;
                }
            }
            at += n;
            const unsigned k = results++;
            if (k >= count) {
                PGME_INTERNAL_ERROR("data_index == count");
            }
            const long index = count == 16 ? 15 - static_cast<long>(k)
                                           : static_cast<long>(count) - 5 + k / 16 - 5 * (k % 16);
            if (index < 0 || index >= static_cast<long>(count)) {
                PGME_INTERNAL_ERROR("data_index == count");
            }
            data[index] = word;
        }
        next = end;
    }
    if (results != count) {
        PGME_INTERNAL_ERROR("data_index == count");
    }
    return true;
}

int PGME_NUMOL_ALGORITHM::channel_of(const char* pin) const {
    std::string name(pin);
    for (char& c : name) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    int channel = -1;
    for (const PGMIO_CHANNEL_PIN_PAIR& p : m_pins) {
        if (p.pin == name) {
            channel = p.channel;
        }
    }
    return channel;
}

int PGME_NUMOL_ALGORITHM::required_channel(const char* pin) const {
    // A pin the adapter does not wire would be driven on no channel at all.
    const int channel = channel_of(pin);
    if (channel < 0) {
        pgme_debug("adapter has no channel for pin %s", pin);
        PGME_INTERNAL_ERROR("adapter pin has no channel");
    }
    return channel;
}

// ---- pin operations ----

bool PGME_NUMOL_ALGORITHM::set_bem(unsigned level) {
    return queue_level(required_channel("BEM"), level);
}

bool PGME_NUMOL_ALGORITHM::set_lpt_pins(unsigned level) {
    if (die_type() == 389) {
        return queue_level(required_channel("LPT1"), level);
    }
    bool ok = true;
    for (int i = 1; i <= 2 && ok; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "LPT%d", i);
        ok = queue_level(required_channel(name), level);
    }
    return ok;
}

bool PGME_NUMOL_ALGORITHM::set_rdin_pins(std::uint32_t value) {
    const std::vector<PGMIO_CHANNEL_MASK>* rdin = m_adapter->get_rdin_list(die_type());
    if (rdin == nullptr) {
        PGME_INTERNAL_ERROR("rdin != NULL");
    }
    bool ok = true;
    for (const PGMIO_CHANNEL_MASK& e : *rdin) {
        ok = ok && queue_level(e.channel, (e.mask & value) != 0);
    }
    return ok;
}

bool PGME_NUMOL_ALGORITHM::set_sdin_pins(std::uint32_t value) {
    const std::vector<PGMIO_CHANNEL_MASK>* sdin = m_adapter->get_sdin_list(die_type());
    if (sdin == nullptr) {
        PGME_INTERNAL_ERROR("sdin != NULL");
    }
    bool ok = true;
    for (const PGMIO_CHANNEL_MASK& e : *sdin) {
        ok = ok && queue_level(e.channel, (e.mask & value) != 0);
    }
    return ok;
}

bool PGME_NUMOL_ALGORITHM::pulse_rck(unsigned count) {
    return queue_pulses(required_channel("RCK"), count);
}

bool PGME_NUMOL_ALGORITHM::pulse_sck(unsigned count) {
    return queue_pulses(required_channel("SCK"), count);
}

bool PGME_NUMOL_ALGORITHM::pulse_sk(unsigned count) {
    const int sk = required_channel("SK");
    if (die_type() != 389) {
        return queue_pulses(sk, count);
    }
    // The part-389 handshake is one pulse whatever the count.
    return queue_n(2, 64, 0) && queue_i(sk, 0) && queue_level(sk, 1) && queue_i(sk, 1) &&
           queue_n(2, 0, 64) && queue_n(9, 64, 0) && queue_i(sk, 0) && queue_level(sk, 0) &&
           queue_i(sk, 1) && queue_n(9, 0, 64);
}

// ---- sequences ----

bool PGME_NUMOL_ALGORITHM::setup_channels(std::uint32_t) {
    if (!execute_queue(nullptr, 0) || !set_cable("t", 1279)) {
        return false;
    }
    const int pins[4] = {required_channel("NTPW"), required_channel("EDT"),
                         required_channel("MTIN"), required_channel("SK")};
    if (!execute_queue(nullptr, 0) || !set_cable("x", 1)) {
        return false;
    }
    queue_wait(10000);
    if (highest_group() < 3) {
        queue_wait(150000);
        return true;
    }
    for (unsigned g : groups()) {
        std::uint32_t mask = 0;
        for (int c : pins) {
            if (group_of(c) == g) {
                mask |= bit_of(c);
            }
        }
        queue_k(g, mask);
    }
    queue_wait(150000);
    return true;
}

bool PGME_NUMOL_ALGORITHM::setup_sck() {
    return set_sdin_pins(0) && pulse_sck(120) && queue_wait(1000);
}

bool PGME_NUMOL_ALGORITHM::setup_levels(bool sck_mode, std::uint32_t pulse, std::uint32_t l3,
                                        std::uint32_t l2, std::uint32_t l0, std::uint32_t l1) {
    l0 = raised_vpp(l0);
    l2 = raised_read_level(l2);
    l1 = raised_read_level(l1);
    m_pulse_ms = pulse;
    if (!execute_queue(nullptr, 0) || !set_levels(l3, l2, l0, l1)) {
        return false;
    }
    const bool ok = sck_mode ? setup_sck() : setup_channels(l3);
    return ok && execute_queue(nullptr, 0);
}

bool PGME_NUMOL_ALGORITHM::setup_channel_groups() {
    const int ntpw = required_channel("NTPW");
    const int edt = required_channel("EDT");
    const int mtin = required_channel("MTIN");
    const int sk = required_channel("SK");
    if (highest_group() < 8) {
        PGME_INTERNAL_ERROR("invalid channel group");
    }
    const int pins[4] = {ntpw, edt, mtin, sk};
    for (unsigned g : groups()) {
        queue_l(g,
                (g == group_of(ntpw) ? bit_of(ntpw) : 0) | (g == group_of(edt) ? bit_of(edt) : 0));
    }
    for (unsigned g : groups()) {
        std::uint32_t mask = 0;
        for (int c : pins) {
            if (group_of(c) == g) {
                mask |= bit_of(c);
            }
        }
        queue_k(g, mask);
    }
    if (!execute_queue(nullptr, 0) || !set_cable("t", 769)) {
        return false;
    }
    queue_wait(1000);
    if (!execute_queue(nullptr, 0) || !set_cable("t", 896)) {
        return false;
    }
    queue_k(group_of(mtin), bit_of(mtin));
    queue_wait(1000);
    // The adapter drives every channel but the device's outputs and MTIN.
    std::vector<std::uint32_t> masks(highest_group() + 1, 0xFF);
    const unsigned die = die_type();
    if (const std::vector<int>* rdo = m_adapter->get_rdo_sdo_list(die)) {
        for (int c : *rdo) {
            if (c >= 0 && group_of(c) < masks.size()) {
                masks[group_of(c)] &= ~bit_of(c);
            }
        }
    }
    if (const std::vector<PGMIO_CHANNEL_MASK>* sco = m_adapter->get_sco_list(die)) {
        for (const PGMIO_CHANNEL_MASK& e : *sco) {
            if (e.channel >= 0 && group_of(e.channel) < masks.size()) {
                masks[group_of(e.channel)] &= ~bit_of(e.channel);
            }
        }
    }
    if (group_of(mtin) < masks.size()) {
        masks[group_of(mtin)] &= ~bit_of(mtin);
    }
    for (unsigned g : groups()) {
        queue_k(g, masks[g]);
    }
    return true;
}

bool PGME_NUMOL_ALGORITHM::select_row(std::uint32_t row) {
    if (row >= 384) {
        PGME_INTERNAL_ERROR("row outside the device");
    }
    const std::uint32_t bank = row < 128 ? 15 : 16;
    return set_rdin_pins(0) && pulse_rck(110) && set_rdin_pins(bank) && pulse_rck(1) &&
           set_rdin_pins(0) && pulse_rck(row < 128 ? row : row - 128);
}

bool PGME_NUMOL_ALGORITHM::erase_pulse(std::uint32_t unit_ms, std::uint32_t mode) {
    const int ntpw = required_channel("NTPW");
    const int tm = required_channel("TM");
    const int be = required_channel("BE");
    const int mt = required_channel("MT");
    bool ok = queue_level(tm, 1) && queue_level(be, 1) && set_bem(mode & 1) && queue_wait(10) &&
              queue_level(ntpw, 0);
    for (unsigned i = 0; i < 100 && ok; ++i) {
        ok = queue_wait(unit_ms * 1000);
    }
    return ok && queue_level(ntpw, 1) && queue_wait(4000) && queue_level(mt, (mode >> 1) & 1) &&
           queue_wait(10) && queue_level(be, 0) && set_bem(0) && queue_wait(10) &&
           queue_level(tm, 0) && queue_level(mt, 0);
}

bool PGME_NUMOL_ALGORITHM::program_row(unsigned count, const std::uint32_t* mask,
                                       std::uint32_t* pattern) {
    for (unsigned i = 0; i < count; ++i) {
        pattern[i] |= ~mask[i];
    }
    return program_pulse(pattern, count);
}

bool PGME_NUMOL_ALGORITHM::program_pulse(const std::uint32_t* words, unsigned count) {
    std::uint32_t spread[ROW_WORDS];
    if (count == 16) {
        std::fill(std::begin(spread), std::end(spread), 0xFFFFFFFFu);
        for (unsigned i = 0; i < 16; ++i) {
            spread[5 * i] = words[i];
        }
        words = spread;
        count = ROW_WORDS;
    }
    bool ok = true;
    for (unsigned i = count; i-- > 0 && ok;) {
        ok = set_sdin_pins(words[i]) && pulse_sck(1);
    }
    const int ss = required_channel("SS");
    const int tm = required_channel("TM");
    const int ntpw = required_channel("NTPW");
    return ok && queue_level(ss, 1) && queue_level(tm, 1) && queue_level(ntpw, 0) &&
           queue_wait(m_pulse_ms * 1000) && queue_level(ntpw, 1) && queue_level(tm, 0) &&
           queue_level(ss, 0) && pulse_sck(1);
}

bool PGME_NUMOL_ALGORITHM::read_words(std::uint32_t* out, unsigned count) {
    PGME_ASSERT(count == 16 || count == ROW_WORDS);
    bool ok = set_sdin_pins(0);
    for (unsigned i = 0; i < ROW_WORDS && ok; ++i) {
        ok = i % 5 != 4 ? pulse_sck(1)
                        : set_sdin_pins(0xFFFFFFFFu) && pulse_sck(1) && set_sdin_pins(0);
    }
    const int mt = required_channel("MT");
    ok = ok && (m_row != 0 ? queue_level(mt, 1) : set_lpt_pins(1));
    if (!ok || !execute_queue(nullptr, 0)) {
        return false;
    }
    const int ss = required_channel("SS");
    const int sk = required_channel("SK");
    const bool part_389 = die_type() == 389;
    for (unsigned k = 0; k < count && ok; ++k) {
        if (k % 16 != 0) {
            ok = pulse_sk(1);
        } else {
            if (k != 0) {
                ok = queue_level(ss, 0) && queue_wait(100) && pulse_sck(1) && queue_wait(100);
            }
            ok = ok && (part_389 ? queue_n(2, 64, 0) && queue_i(sk, 0) && queue_level(sk, 1) &&
                                       queue_i(sk, 1) && queue_n(2, 0, 64)
                                 : queue_level(sk, 1));
            ok = ok && queue_wait(100) && queue_level(ss, 1) && queue_wait(100);
            ok = ok && (part_389 ? queue_n(9, 64, 0) && queue_i(sk, 0) && queue_level(sk, 0) &&
                                       queue_i(sk, 1) && queue_n(9, 0, 64)
                                 : queue_level(sk, 0));
        }
        ok = ok && queue_read();
    }
    if (!ok || !execute_queue(out, count)) {
        return false;
    }
    return queue_level(ss, 0) && queue_level(mt, 0) && set_lpt_pins(0);
}

bool PGME_NUMOL_ALGORITHM::read_row(unsigned count, const std::uint32_t* mask, std::uint32_t* out) {
    const bool ok = read_words(out, count);
    for (unsigned i = 0; i < count; ++i) {
        out[i] &= mask[i];
    }
    return ok;
}

std::uint32_t PGME_NUMOL_ALGORITHM::get_row_byte(const std::uint32_t* words, unsigned a) {
    const PGM_DEVICE* device = first_element()->get_device();
    PGME_ASSERT((device->get_user_family_type() == DEV_FAMILY_NUMOL7) ||
                (device->get_user_family_type() == DEV_FAMILY_NOMAS));
    const unsigned blocks = tree()->get_device_constants()->get_n_blocks();
    PGME_ASSERT(blocks != 0);
    const unsigned q = a / (2 * blocks);
    const unsigned d = die_type();
    const unsigned r = (d == 394 || d == 378) ? ((~(2 * a ^ a) & 4) | (a >> 2)) : (a >> 1) % blocks;
    const unsigned base = q + (a % 2 ? 40 : 0);
    // A byte outside the 80 words or past a word's bits reads nothing rather than garbage.
    if (r >= 32 || base + 35 >= ROW_WORDS) {
        PGME_INTERNAL_ERROR("row byte outside the row");
    }
    std::uint32_t byte = 0;
    for (unsigned k = 0; k < 8; ++k) {
        byte = byte << 1 | ((words[base + 5 * k] >> r) & 1u);
    }
    return byte;
}

// ---- steps ----

bool PGME_NUMOL_ALGORITHM::initialize() {
    set_active_device();
    PGMIO_ADAPTER_MANAGER::get_instance()->begin();
    m_session_open = true;
    m_started = true;
    if (!request_hardware()) {
        return false;
    }
    m_hardware_held = true;
    unsigned id = 0;
    if (!zep_ok(zep_get_parameter(m_chain, "b", &id))) {
        return false;
    }
    m_adapter = PGMIO_ADAPTER_MANAGER::get_instance()->get_adapter_info(id);
    PGME_ASSERT(m_adapter != NULL);
    m_pins.clear();
    for (const PGMIO_CHANNEL_PIN_PAIR& p : *m_adapter->get_channel_pin_list()) {
        m_pins.push_back(p);
    }
    const std::vector<PGMIO_CHANNEL_PIN_PAIR>* dev_p2c = m_adapter->get_p2c_list(die_type());
    PGME_ASSERT(dev_p2c != NULL);
    for (const PGMIO_CHANNEL_PIN_PAIR& p : *dev_p2c) {
        m_pins.push_back(p);
    }
    return read_siid();
}

bool PGME_NUMOL_ALGORITHM::erase() {
    if (!get_op_mask(first_element()->get_position()).do_program) {
        return true;
    }
    const std::uint32_t vcc = std::min<std::uint32_t>(m_vcc, 4750);
    const std::uint32_t vpp = raised_vpp(std::min<std::uint32_t>(m_vpp, 12500));
    m_pulse_ms = m_t_program;
    if (!execute_queue(nullptr, 0) || !set_levels(vcc, 2000, vpp, 0)) {
        return false;
    }
    if (!setup_sck() || !execute_queue(nullptr, 0)) {
        return false;
    }
    pgme_debug("Standard Bulk Erase...");
    const bool mode_flag =
        (tree()->get_pcf_parameters()->flags() & PGMIO_PCF_PARAMETERS::FLAG_ERASE_MODE) != 0;
    if (!erase_pulse(m_t_erase, mode_flag ? 0 : 2) || !execute_queue(nullptr, 0)) {
        return false;
    }
    queue_wait(1000);
    return true;
}

bool PGME_NUMOL_ALGORITHM::blank_check() {
    if (!get_op_mask(first_element()->get_position()).blank_check_only) {
        return true;
    }
    report_zero_percent();
    pgme_post(make_IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE(1));
    if (read_rows(false)) {
        return true;
    }
    pgme_post(make_EPGME_DEVICE_BLANK_CHECK_ERROR(1));
    return false;
}

bool PGME_NUMOL_ALGORITHM::program() {
    if (!get_op_mask(first_element()->get_position()).program_then_verify) {
        return true;
    }
    std::vector<PGMIO_PCF_ROW_RECORD>& rows = mapped()->m_rows;
    const unsigned n_rows = static_cast<unsigned>(rows.size());
    pgme_post(make_IPGME_PERFORMING_PROGRAM_ON_DEVICE(1));
    m_pulse_ms = m_t_program;
    bool ok = execute_queue(nullptr, 0) && set_levels(m_vcc, 0, raised_vpp(m_vpp), 0);
    ok = ok && setup_sck() && execute_queue(nullptr, 0);
    for (unsigned r = 0; r < n_rows && ok; ++r) {
        PGMIO_PCF_ROW_RECORD& row = rows[r];
        if (row.has_pattern()) {
            PGME_ASSERT(row.get_n_words() <= ROW_WORDS);
            ok = select_row(r);
            m_row = r;
            ok = ok && program_row(row.get_n_words(), row.get_verify_mask(), row.get_pattern()) &&
                 execute_queue(nullptr, 0);
            set_percent_complete(r, n_rows);
        }
        if (ok && get_user_stop()) {
            ok = false;
        }
    }
    report_zero_percent();
    return ok;
}

bool PGME_NUMOL_ALGORITHM::verify() {
    if (!get_op_mask(first_element()->get_position()).verify_only_2) {
        return true;
    }
    report_zero_percent();
    pgme_post(make_IPGME_PERFORMING_VERIFY_ON_DEVICE("", 1));
    if (!read_rows(true)) {
        return false;
    }
    if (count_row_mismatches(true, first_element()) == 0) {
        return true;
    }
    pgme_post(make_EPGME_DEVICE_VERIFY_ERROR(1));
    return false;
}

bool PGME_NUMOL_ALGORITHM::secure() {
    if (!get_op_mask(first_element()->get_position()).do_secure) {
        return true;
    }
    pgme_debug("secure device 1");
    std::uint32_t table[TABLE_WORDS];
    const std::vector<PGMIO_PCF_WORD_RECORD>& records = mapped()->m_security_words;
    m_pulse_ms = m_t_program;
    if (!execute_queue(nullptr, 0) || !set_levels(m_vcc, 0, m_vpp, 0)) {
        return false;
    }
    for (const PGMIO_PCF_WORD_RECORD& record : records) {
        const unsigned n = record.get_n_words();
        PGME_ASSERT(n <= TABLE_WORDS);
        PGME_ASSERT(n == 16 || n <= ROW_WORDS);
        // Each record programs its own cells: a table left from the record before would keep
        // this one's cells from being programmed.
        std::fill(std::begin(table), std::end(table), 0u);
        for (unsigned i = 0; i < n; ++i) {
            table[i] |= ~record.get_mask()[i];
        }
        if (!select_row(record.get_row()) || !program_pulse(table, n) ||
            !execute_queue(nullptr, 0)) {
            return false;
        }
    }
    return true;
}

// ---- row routines ----

bool PGME_NUMOL_ALGORITHM::read_rows(bool programmed) {
    pgme_debug("exam for device %d", 1);
    m_row = 0;
    PGM_CHAIN_ELEMENT* element = first_element();
    const std::uint32_t mask = element->get_operation_mask();
    unsigned a = 0, b = 0;
    if (programmed) {
        a = mask == PGM_OP_VERIFY ? parameter_word(19) : parameter_word(14);
        b = mask == PGM_OP_VERIFY ? parameter_word(19) : parameter_word(15);
    } else {
        a = mask == PGM_OP_BLANK_CHECK ? parameter_word(19) : parameter_word(24);
        b = mask == PGM_OP_BLANK_CHECK ? parameter_word(19) : parameter_word(25);
    }
    const std::uint32_t vcc = parameter_word(2);
    bool ok = setup_levels(true, 0, vcc, a, m_vpp, 0);
    std::vector<PGMIO_PCF_ROW_RECORD>& rows = mapped()->m_rows;
    const unsigned n_rows = static_cast<unsigned>(rows.size());
    for (unsigned r = 0; r < n_rows && ok; ++r) {
        if (r == kSecondLevelRow && b != 0) {
            ok = setup_levels(true, 0, vcc, b, m_vpp, 0);
            if (!ok) {
                break;
            }
        }
        PGMIO_PCF_ROW_RECORD& row = rows[r];
        if (row.has_pattern()) {
            const unsigned n = row.get_n_words();
            PGME_ASSERT(n == 16 || n == ROW_WORDS);
            const std::uint32_t* m = programmed ? row.get_verify_mask() : row.get_row_mask();
            ok = select_row(r);
            m_row = r;
            ok = ok && read_row(n, m, row.get_read_back());
            if (!programmed && ok) {
                force_sbi_bit(element, rows);
                for (unsigned i = 0; i < n; ++i) {
                    if (row.get_read_back()[i] != m[i]) {
                        pgme_debug("Blank-check failed at address %04X:%04X", r,
                                   row.get_base_column() + i);
                        ok = false;
                    }
                }
            }
        }
        set_percent_complete(r, n_rows);
        if (ok && get_user_stop()) {
            ok = false;
        }
    }
    if (programmed && ok) {
        force_sbi_bit(element, rows);
        apply_verify_mask(false, element);
    }
    report_zero_percent();
    return ok;
}

void PGME_NUMOL_ALGORITHM::force_sbi_bit(PGM_CHAIN_ELEMENT* element,
                                         std::vector<PGMIO_PCF_ROW_RECORD>& rows) {
    unsigned row = 0, word = 0;
    std::uint32_t bit = 0;
    switch (element->get_device()->get_die_type()) {
        case 378:
        case 394:
            row = 151, word = 3, bit = 0x200;
            break;
        case 389:
            row = 146, word = 3, bit = 0x002;
            break;
        case 390:
            row = 138, word = 1, bit = 0x008;
            break;
        case 391:
            row = 151, word = 3, bit = 0x040;
            break;
        case 393:
            row = 151, word = 3, bit = 0x100;
            break;
        default:
            return;
    }
    // A device with fewer rows or words has no such bit.
    if (row >= rows.size() || word >= rows[row].get_n_words()) {
        return;
    }
    std::uint32_t& w = rows[row].get_read_back()[word];
    if (!(w & bit)) {
        w |= bit;
        pgme_debug("SBI bit changed");
    }
}

void PGME_NUMOL_ALGORITHM::apply_verify_mask(bool to_pattern, PGM_CHAIN_ELEMENT* element) {
    PGMIO_PCF_INFO* pcf = element->get_pcf_info();
    const PGMIO_PCF_FILE_INFO* t = pcf->get_tree(pcf->get_device_tree());
    PGMIO_PCF_MAPPED_DATA* m = pcf->get_mapped_tree(pcf->get_device_tree());
    PGME_ASSERT(t != NULL && m != NULL);
    const PGMIO_PCF_PARAMETERS* p = t->get_pcf_parameters();
    const bool set =
        (p->flags() & PGMIO_PCF_PARAMETERS::FLAG_VERIFY_MASK_SET) != 0 || p->erased_level() == 1;
    for (unsigned f = 0; f < t->get_n_fields(); ++f) {
        const PGMIO_PCF_FIELD& field = t->get_data_fields()[f];
        if (field.get_flags() != PGMIO_PCF_FIELD::FLAG_VERIFY_MASK) {
            continue;
        }
        for (unsigned k = field.get_start_col();
             k < unsigned{field.get_start_col()} + field.get_n_cols() && k < m->m_rows.size();
             ++k) {
            PGMIO_PCF_ROW_RECORD& row = m->m_rows[k];
            std::uint32_t* words = to_pattern ? row.get_pattern() : row.get_read_back();
            if (words == nullptr) {
                continue;
            }
            const unsigned base = row.get_base_column();
            for (unsigned c = field.get_start_row();
                 c < unsigned{field.get_start_row()} + field.get_n_rows(); ++c) {
                if (c < base || c - base >= row.get_n_words()) {
                    continue;
                }
                std::uint32_t& w = words[c - base];
                w = set ? (w | field.get_mask()) : (w & ~field.get_mask());
            }
        }
    }
}

unsigned PGME_NUMOL_ALGORITHM::count_row_mismatches(bool programmed, PGM_CHAIN_ELEMENT* element) {
    PGMIO_PCF_INFO* pcf = element->get_pcf_info();
    const PGMIO_PCF_FILE_INFO* t = pcf->get_tree(pcf->get_device_tree());
    const PGMIO_PCF_MAPPED_DATA* m = pcf->get_mapped_tree(pcf->get_device_tree());
    PGME_ASSERT(t != NULL && m != NULL);
    const bool erased_one = t->get_pcf_parameters()->erased_level() == 1;
    unsigned mismatches = 0;
    bool pattern_not_blank = false;
    bool read_not_blank = false;
    for (const PGMIO_PCF_ROW_RECORD& row : m->m_rows) {
        if (!row.has_pattern()) {
            continue;
        }
        for (unsigned i = 0; i < row.get_n_words(); ++i) {
            const std::uint32_t pattern = row.get_pattern()[i];
            const std::uint32_t read = row.get_read_back()[i];
            const std::uint32_t cm = programmed ? row.get_verify_mask()[i] : row.get_row_mask()[i];
            if ((read ^ pattern) & cm) {
                ++mismatches;
            }
            if (!pattern_not_blank && !read_not_blank) {
                const std::uint32_t rm = row.get_row_mask()[i];
                pattern_not_blank = erased_one ? (rm & pattern) != rm : (rm & pattern) != 0;
                read_not_blank = erased_one ? (read & rm) != rm : (rm & read) != 0;
            }
        }
    }
    if (mismatches != 0 && !pattern_not_blank && !read_not_blank) {
        return 0;
    }
    return mismatches;
}

// ---- silicon ID and timing ----

bool PGME_NUMOL_ALGORITHM::read_siid() {
    std::uint32_t table[TABLE_WORDS] = {};
    m_pulse_ms = 0;
    const std::uint32_t vcc = parameter_word(2);
    bool s = execute_queue(nullptr, 0) && set_levels(vcc, 0, 0, 0);
    s = s && setup_channels(vcc) && execute_queue(nullptr, 0);
    s = s && setup_channel_groups();
    bool ok = s && setup_levels(true, 0, parameter_word(5), parameter_word(6), parameter_word(7),
                                parameter_word(8));
    PGMIO_PCF_MAPPED_DATA* m = mapped();
    unsigned next = 0;
    for (PGMIO_PCF_WORD_RECORD& record : m->m_sid_words) {
        for (unsigned j = 0; j < record.get_n_words() && ok; ++j) {
            std::uint32_t buffer[ROW_WORDS] = {};
            ok = select_row(record.get_row()) && read_words(buffer, ROW_WORDS);
            PGME_ASSERT(next < TABLE_WORDS);
            table[next] = get_row_byte(buffer, record.get_first_column() + j);
            record.get_data()[j] = table[next];
            ++next;
        }
    }
    if (!check_siid(table)) {
        pgme_post(make_EPGME_DEVICE_SIID_ERROR(1));
        return false;
    }
    // The timing codes are only as good as the reads that gave them.
    return ok && select_timing();
}

bool PGME_NUMOL_ALGORITHM::check_siid(const std::uint32_t* words) {
    const PGMIO_PCF_FILE_INFO* t = tree();
    const PGMIO_PCF_MAPPED_DATA* m = mapped();
    const PGMIO_PCF_PARAMETERS* p = t->get_pcf_parameters();
    const bool lenient =
        (p->flags() & PGMIO_PCF_PARAMETERS::FLAG_LENIENT_LAST_SID) && p->erased_level() == 1;
    const unsigned per = t->get_sid_words_per_candidate();
    const std::uint16_t* values = t->get_sid_values();
    for (unsigned c = 0; c < t->get_n_sid_values(); ++c) {
        unsigned char name[TABLE_WORDS] = {};
        unsigned k = 0;
        bool differs = false;
        for (const PGMIO_PCF_WORD_RECORD& r : m->m_sid_words) {
            for (unsigned i = 0; i < r.get_n_words() && !differs; ++i) {
                if (k >= per || k >= TABLE_WORDS) {
                    differs = true;  // more record words than candidate values
                    break;
                }
                const std::uint32_t mask = r.get_mask()[i];
                const std::uint32_t value = values[c * per + k];
                name[k] = static_cast<unsigned char>(mask & value);
                if ((words[k] & mask) == (value & mask) || (lenient && k == per - 1)) {
                    ++k;
                } else {
                    differs = true;
                }
            }
            if (differs) {
                break;
            }
        }
        if (differs) {
            continue;
        }
        if (k != per) {
            PGME_INTERNAL_ERROR("silicon id error");
        }
        char chars[9] = {};
        std::memcpy(chars, name, 8);
        char text[64];
        std::snprintf(text, sizeof text, "%s (%X)", chars,
                      static_cast<unsigned>(static_cast<int>(static_cast<signed char>(name[8]))));
        pgme_post(make_IPGME_DISPLAY_SIID(first_element()->get_position() + 1, text));
        return true;
    }
    return false;
}

bool PGME_NUMOL_ALGORITHM::select_timing() {
    m_vcc = parameter_word(2);
    std::uint32_t v = 0, p = 0, e = 0;
    if (is_numol_family(first_element())) {
        const PGMIO_PCF_MAPPED_DATA* m = mapped();
        if (m->m_sid_words.empty()) {
            return false;  // no row holds the timing bytes
        }
        const std::uint32_t row = m->m_sid_words[0].get_row();
        std::uint32_t buffer[ROW_WORDS] = {};
        if (!select_row(row) || !read_words(buffer, ROW_WORDS)) {
            return false;
        }
        const std::uint32_t b8 = get_row_byte(buffer, 8);
        std::fill(std::begin(buffer), std::end(buffer), 0u);
        if (!select_row(row) || !read_words(buffer, ROW_WORDS)) {
            return false;
        }
        const std::uint32_t b9 = get_row_byte(buffer, 9);
        v = (b9 >> 5) & 7;
        p = b8 & 0x1F;
        e = (b8 >> 5) & 7;
    }
    m_vpp = (v + 45) * 250;
    const std::uint32_t pulse = kProgramPulseTenths[p];
    m_t_erase = kEraseUnitMs[e];
    pgme_debug("Using %s tables", "TARNO");
    pgme_debug("Vpp = %u.%u%uv (%u)", m_vpp / 1000, m_vpp / 100 % 10, m_vpp / 10 % 10, v);
    pgme_debug("Tprogram = %u.%ums (%u)", pulse / 10, pulse % 10, p);
    pgme_debug("Terase = %u.0ms (%u)", m_t_erase, e);
    m_t_program = pulse / 10;
    return true;
}

// ---- end of a socket run ----

bool PGME_NUMOL_ALGORITHM::finish_socket() {
    m_commands.clear();
    if (!m_started) {
        return true;
    }
    m_started = false;
    bool ok = true;
    if (m_session_open) {
        m_session_open = false;
        PGMIO_ADAPTER_MANAGER::get_instance()->end();
    }
    if (m_socket_adapter != nullptr) {
        const ZEP_ERROR code = zep_set_parameter(m_socket_adapter->get_chain(), "E", 255);
        if (code != ZEP_OK) {
            report_zep_error(code);
            // The reset did not reach the adapter: at least switch its outputs off.
            zep_set_parameter(m_socket_adapter->get_chain(), "x", 0);
            ok = false;
        }
    }
    // request_hardware gives the chain back itself when it fails. A chain the server keeps
    // locked fails the run: the next one would find it held.
    if (m_hardware_held) {
        m_hardware_held = false;
        const ZEP_ERROR code = zep_unlock_chain(m_chain);
        if (code != ZEP_OK) {
            report_zep_error(code);
            ok = false;
        }
    }
    return ok;
}
