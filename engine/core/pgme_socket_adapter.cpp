// The socket adapter's operations: identification, level sets, pins and the socket sense.

#include "pgme_socket_adapter.h"

#include <array>

#include <kelvo/pgm_device.h>

#include "pgme_error.h"
#include "pgme_messages.h"

namespace {

// Word indices of each level set into the data table: a (generator 3), b with width 16, b with
// any other width (generator 2), c (generator 0), d (generator 1). Set 0 drives only the
// supply; its other values are the constant 0 (marked kZero).
constexpr unsigned kZero = 0xFFFF;
// With width 16 generators 3 and 2 are driven from the same data word: b16 equals a in every set
// except 0, where b16 is the constant 0.
struct LEVEL_WORDS {
    unsigned a, b16, b, c, d;
};
// The row position is the set number, so rows must not be sorted or removed. The indices cannot be
// computed from the first one either: rows 1 to 12 use four consecutive words, but rows 13 to 15
// skip one between b and c (23, 24, then 26).
constexpr std::array<LEVEL_WORDS, 16> kLevelSets = {{
    {2, kZero, kZero, kZero, kZero},
    {5, 5, 6, 7, 8},
    {9, 9, 10, 11, 12},
    {64, 64, 65, 67, 68},
    {60, 60, 61, 62, 63},
    {56, 56, 57, 58, 59},
    {52, 52, 53, 54, 55},
    {48, 48, 49, 50, 51},
    {44, 44, 45, 46, 47},
    {40, 40, 41, 42, 43},
    {36, 36, 37, 38, 39},
    {32, 32, 33, 34, 35},
    {28, 28, 29, 30, 31},
    {23, 23, 24, 26, 27},
    {13, 13, 14, 16, 17},
    {18, 18, 19, 21, 22},
}};

// Channel n lives in word n / 16 at bit n % 16, so channel 18 is bit 2 of word 1.
constexpr unsigned kBitmapWords = PGMIO_ADAPTER_MAPPING::MAX_CHANNELS / 16;

// Package of a device taken by die type alone.
constexpr unsigned kDiePackage = 19;

bool in(unsigned v, std::initializer_list<unsigned> set) {
    for (unsigned s : set) {
        if (v == s) {
            return true;
        }
    }
    return false;
}

// Keeps an adapter-manager session open for its scope.
class PGME_ADAPTER_SESSION {
  public:
    // The destructor makes the matching end() call on every way out of the scope, and copying is
    // deleted so that one begin() never gets two end() calls.
    PGME_ADAPTER_SESSION() { PGMIO_ADAPTER_MANAGER::get_instance()->begin(); }
    ~PGME_ADAPTER_SESSION() { PGMIO_ADAPTER_MANAGER::get_instance()->end(); }
    PGME_ADAPTER_SESSION(const PGME_ADAPTER_SESSION&) = delete;
    PGME_ADAPTER_SESSION& operator=(const PGME_ADAPTER_SESSION&) = delete;
};

}  // namespace

// Commands -------------------------------------------------------------------------------------

void PGME_ADAPTER_COMMAND::add_dword(std::uint32_t value) {
    add_dwords(&value, 1);
}

// Each value goes out lowest byte first whatever the host's byte order: 0x11223344 is appended as
// 44 33 22 11. A null pointer is accepted only together with n == 0.
void PGME_ADAPTER_COMMAND::add_dwords(const std::uint32_t* values, unsigned n) {
    PGME_ASSERT(n == 0 || values != nullptr);
    m_data.reserve(m_data.size() + 4 * std::size_t{n});
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned b = 0; b < 4; ++b) {
            m_data.push_back(static_cast<std::uint8_t>(values[i] >> (8 * b)));
        }
    }
}

// Bytes are appended as they are, without padding, so a dword added afterwards may start at any
// offset.
void PGME_ADAPTER_COMMAND::add_bytes(const std::uint8_t* bytes, unsigned n) {
    PGME_ASSERT(n == 0 || bytes != nullptr);
    m_data.insert(m_data.end(), bytes, bytes + n);
}

// Adapter ------------------------------------------------------------------------------------

PGME_SOCKET_ADAPTER::PGME_SOCKET_ADAPTER(ZEP_OPEN* handle, ZEP_CHAIN* chain,
                                         PGM_CHAIN_ELEMENT* element)
    : m_handle(handle), m_chain(chain), m_element(element) {
    // An adapter without an element is allowed; the methods that need the device test m_element
    // first and take the no-device path.
    if (m_element == nullptr) {
        return;
    }
    const PGMIO_PCF_INFO* pcf = m_element->get_pcf_info();
    const unsigned tree = pcf->get_device_tree();
    const PGMIO_PCF_FILE_INFO* info = pcf->get_tree(tree);
    if (info == nullptr) {
        pgme_debug("Socket adapter: device tree %u is outside the %u tree(s) of the element", tree,
                   pcf->get_n_trees());
        return;
    }
    // The table is borrowed, not copied: the element's parameter data must outlive this adapter.
    m_data_table = info->get_pcf_parameters()->m_words.data();
    m_data_words = PGMIO_PCF_PARAMETERS::N_WORDS;
}

// On failure *value is left untouched, so a caller must test the result before using it. The null
// test also covers an adapter whose constructor found no device tree.
bool PGME_SOCKET_ADAPTER::data_word(unsigned index, std::uint32_t* value) const {
    if (m_data_table == nullptr || index >= m_data_words) {
        pgme_debug("Socket adapter: data word %u is outside the device's data table", index);
        return false;
    }
    *value = m_data_table[index];
    return true;
}

unsigned PGME_SOCKET_ADAPTER::device_family_type() const {
    const PGM_DEVICE* device = m_element != nullptr ? m_element->get_device() : nullptr;
    return device != nullptr ? device->get_family_type() : 0;
}

ZEP_ERROR PGME_SOCKET_ADAPTER::set(const char* letter, std::uint32_t value) {
    return zep_set_parameter(m_chain, letter, value);
}

// Valid channels start at 1. A missing mapping and a pin the adapter does not connect both give
// -1, so callers need a single test.
int PGME_SOCKET_ADAPTER::pin_channel(const char* pin) const {
    if (m_mapping == nullptr) {
        return -1;
    }
    const int channel = m_mapping->get_pin_to_channel(pin);
    return channel >= 1 ? channel : -1;
}

// Needs m_mapping from one of the identify methods; without it the answer is false and nothing is
// posted. With a mapping, every refusal posts the wrong-adapter error, also when there is no
// device, which is then named "(none)".
bool PGME_SOCKET_ADAPTER::check_device_supported() {
    const PGM_DEVICE* device = m_element != nullptr ? m_element->get_device() : nullptr;
    if (m_mapping == nullptr) {
        return false;
    }
    bool supported = false;
    if (device != nullptr) {
        // For the die package the pin count plays no part in the lookup; any other package must
        // match in both die type and pin count.
        supported =
            device->get_pkg_type() == kDiePackage
                ? m_mapping->is_die_type_supported(device->get_die_type())
                : m_mapping->is_device_supported(device->get_die_type(), device->get_n_pins());
    }
    if (!supported) {
        pgme_post(make_EPGME_WRONG_ADAPTER_ERROR(device != nullptr ? device->get_name()
                                                                   : std::string("(none)")));
    }
    return supported;
}

namespace {
// "C": the channels of the device's JTAG pins, one byte each; a pin without a channel gives 0,
// which no adapter has, so the cable refuses the word.
std::uint32_t jtag_word(const PGME_SOCKET_ADAPTER& adapter) {
    // The first pin ends up in the top byte: channels 1, 2, 3 and 4 for tck, tdi, tdo and tms give
    // 0x01020304. A channel above 255 would spill into its neighbour's byte, so it is sent as 0 as
    // well.
    std::uint32_t word = 0;
    for (const char* pin : {"tck", "tdi", "tdo", "tms"}) {
        const int channel = adapter.pin_channel(pin);
        word =
            word << 8 | (channel >= 1 && channel <= 255 ? static_cast<std::uint32_t>(channel) : 0);
    }
    return word;
}
}  // namespace

// The steps build on each other: the id selects the mapping, and both the device check and the
// JTAG word read that mapping. A cable error returns false without a message, while an unknown
// adapter or an unsupported device posts one.
bool PGME_SOCKET_ADAPTER::identify() {
    if (set("E", 255) != ZEP_OK) {
        return false;
    }
    unsigned id = 0;
    if (zep_get_parameter(m_chain, "b", &id) != ZEP_OK) {
        return false;
    }
    pgme_debug("Adapter Id %d", static_cast<int>(id));
    const PGMIO_ADAPTER_MAPPING* mapping = nullptr;
    {
        PGME_ADAPTER_SESSION session;
        mapping = PGMIO_ADAPTER_MANAGER::get_instance()->get_adapter_info(id);
    }
    if (mapping == nullptr) {
        pgme_post(make_EPGME_UNSUPPORTED_ADAPTER());
        return false;
    }
    // Must be stored before the check and before jtag_word, which reaches the mapping through
    // pin_channel.
    m_mapping = mapping;
    m_adapter_id = id;
    if (!check_device_supported()) {
        return false;
    }
    return set("C", jtag_word(*this)) == ZEP_OK;
}

// Unlike identify(), this sends no "E" first and ignores the result of writing "C", so the answer
// depends only on the adapter lookup and the device check.
bool PGME_SOCKET_ADAPTER::identify_for_jam() {
    unsigned id = 0;
    // The read is not checked: a cable that gives no id is looked up as id 0, which no adapter
    // has.
    zep_get_parameter(m_chain, "b", &id);
    pgme_debug("Adapter Id %d", static_cast<int>(id));
    const PGMIO_ADAPTER_MAPPING* mapping = nullptr;
    {
        PGME_ADAPTER_SESSION session;
        mapping = PGMIO_ADAPTER_MANAGER::get_instance()->get_adapter_info(id);
    }
    if (mapping == nullptr) {
        pgme_post(make_EPGME_UNSUPPORTED_ADAPTER());
        return false;
    }
    m_mapping = mapping;
    if (!check_device_supported()) {
        return false;
    }
    set("C", jtag_word(*this));
    return true;
}

ZEP_ERROR PGME_SOCKET_ADAPTER::set_channel_levels(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                                  std::uint32_t d) {
    // Each "u" value carries the generator number in its low byte and the level above it: level
    // 3300 for generator 2 is 3300 << 8 | 2 = 0xCE402. Generator 3 is set first, with a "y" step
    // before the other three follow in the order 0, 1, 2.
    const std::pair<const char*, std::uint32_t> steps[] = {
        {"u", a << 8 | 3}, {"y", 1000},       {"u", c << 8 | 0},
        {"u", d << 8 | 1}, {"u", b << 8 | 2}, {"y", 1000},
    };
    for (const auto& [letter, value] : steps) {
        // The first error ends the sequence, and generators already set keep their new level. The
        // test relies on ZEP_OK being zero.
        if (const ZEP_ERROR code = set(letter, value)) {
            return code;
        }
    }
    return ZEP_OK;
}

// Set 1 with data width 16 reads words 5, 5, 7 and 8; with any other width it reads 5, 6, 7 and 8.
// Set 0 reads only word 2 and sends 0 to the other generators.
bool PGME_SOCKET_ADAPTER::apply_level_set(const PGME_LEVEL_SET& level_set) {
    if (level_set.set >= kLevelSets.size()) {
        return false;
    }
    const LEVEL_WORDS& w = kLevelSets[level_set.set];
    const unsigned b_index = level_set.data_width == 16 ? w.b16 : w.b;
    std::uint32_t v[4] = {0, 0, 0, 0};
    const unsigned index[4] = {w.a, b_index, w.c, w.d};
    for (unsigned k = 0; k < 4; ++k) {
        // All words are fetched before anything is sent, so a word outside the table leaves the
        // generators as they were.
        if (index[k] != kZero && !data_word(index[k], &v[k])) {
            return false;
        }
    }
    return set_channel_levels(v[0], v[1], v[2], v[3]) == ZEP_OK;
}

// A pin without a channel counts as success and nothing is sent, unlike in set_pin_mode. Channel
// 18 at level 1 sends 0x1201; any level other than 1 is sent as 0.
ZEP_ERROR PGME_SOCKET_ADAPTER::set_pin_level(const char* pin, unsigned level) {
    const int channel = pin_channel(pin);
    if (channel < 1) {
        return ZEP_OK;
    }
    return set("j", static_cast<std::uint32_t>(channel) << 8 | (level == 1 ? 1u : 0u));
}

ZEP_ERROR PGME_SOCKET_ADAPTER::set_pin_mode(const char* pin, unsigned mode) {
    const int channel = pin_channel(pin);
    if (channel < 1) {
        // Here the caller is told that the pin has no channel, through a code of its own that can
        // be told apart from success.
        return PGME_ADAPTER_NO_CHANNEL;
    }
    return set("i", static_cast<std::uint32_t>(channel) << 8 | (mode == 1 ? 1u : 0u));
}

ZEP_ERROR PGME_SOCKET_ADAPTER::set_adapter_122_levels() {
    // For every other adapter, and before identification, this sends nothing and reports success,
    // so callers need not test the id themselves.
    if (m_mapping == nullptr || m_adapter_id != 122) {
        return ZEP_OK;
    }
    // 3300 mV on generator 2.
    if (const ZEP_ERROR code = set("u", 0xCE402)) {
        return code;
    }
    if (const ZEP_ERROR code = set("y", 1000)) {
        return code;
    }
    return set("t", 896);
}

ZEP_ERROR PGME_SOCKET_ADAPTER::set_parameter_a() {
    return set("A", 255);
}

// Collects the channels in use, sends them to the cable as a bit mask, reads back one word per
// mask word and judges the answer by die type. Needs an identified adapter and a device. Only the
// final verdicts post a message; cable errors and unusable channel lists return false without one.
bool PGME_SOCKET_ADAPTER::check_socket() {
    const PGM_DEVICE* device = m_element != nullptr ? m_element->get_device() : nullptr;
    if (m_mapping == nullptr || device == nullptr) {
        return false;
    }
    const unsigned die = device->get_die_type();

    // 1. The channels the device uses: the adapter's own pins, the die's pins and, where the
    // adapter has them, its serial and row pins.
    std::array<std::uint16_t, kBitmapWords> used{};
    int highest = -1;
    bool in_range = true;
    // Channels below 1 mean "not connected" and are skipped. One that is too high only clears
    // in_range, because a lambda cannot leave the method; the test after the loops does that.
    auto mark = [&](int channel) {
        if (channel < 1) {
            return;
        }
        if (channel >= static_cast<int>(PGMIO_ADAPTER_MAPPING::MAX_CHANNELS)) {
            in_range = false;
            return;
        }
        used[channel / 16] = static_cast<std::uint16_t>(used[channel / 16] | 1u << (channel % 16));
        highest = std::max(highest, channel);
    };
    for (const PGMIO_CHANNEL_PIN_PAIR& p : *m_mapping->get_channel_pin_list()) {
        mark(p.channel);
    }
    // A null list means there is nothing to add for this die, which is not an error.
    if (const auto* p2c = m_mapping->get_p2c_list(die)) {
        for (const PGMIO_CHANNEL_PIN_PAIR& p : *p2c) {
            mark(p.channel);
        }
    }
    for (const auto* list : {m_mapping->get_sdin_list(die), m_mapping->get_rdin_list(die),
                             m_mapping->get_sco_list(die)}) {
        if (list != nullptr) {
            for (const PGMIO_CHANNEL_MASK& e : *list) {
                // Only the low byte of the entry is the channel: 0x0112 marks channel 18.
                mark(e.channel & 0xFF);
            }
        }
    }
    if (!in_range) {
        pgme_debug("check_socket: a channel lies outside the %u channels a socket can sense",
                   PGMIO_ADAPTER_MAPPING::MAX_CHANNELS);
        return false;
    }

    // 2. What must answer on the seat-sensing adapters: every used channel, except that of
    // the second word only channel 18 counts.
    const bool dual_seat = in(die, {292, 293, 294});
    const bool seat_sense = in(die, {671, 672, 673});
    std::array<std::uint16_t, kBitmapWords> ref{};
    if (dual_seat || seat_sense) {
        ref = used;
        // Bit 2 of word 1 is channel 18 (16 + 2). The other bits of that word, among them the seat
        // bits tested below, must not be demanded as answers.
        ref[1] = static_cast<std::uint16_t>(ref[1] & 0x0004u);
    }

    // 3.
    if (highest < 1) {
        return false;
    }

    // 4. Sense the used channels.
    const unsigned words = static_cast<unsigned>(highest) / 16 + 1;
    // Layout: the word count in four bytes, then two bytes per word, low byte first. With channel
    // 18 alone the eight bytes are 02 00 00 00 00 00 04 00.
    std::vector<unsigned char> mask(4 + 2 * std::size_t{words});
    for (unsigned b = 0; b < 4; ++b) {
        mask[b] = static_cast<unsigned char>(words >> (8 * b));
    }
    for (unsigned i = 0; i < words; ++i) {
        mask[4 + 2 * i] = static_cast<unsigned char>(used[i]);
        mask[5 + 2 * i] = static_cast<unsigned char>(used[i] >> 8);
    }
    if (zep_set_parameter(m_chain, "g", mask.data(), static_cast<unsigned>(mask.size())) !=
        ZEP_OK) {
        return false;
    }
    unsigned c = 0;
    if (zep_get_parameter(m_chain, "c", &c) != ZEP_OK) {
        return false;
    }
    std::array<std::uint16_t, kBitmapWords> s{};
    for (unsigned i = 0; i < words; ++i) {
        unsigned word = 0;
        // The same parameter is read once per word and the results fill s in order, so the number
        // of reads must equal the word count sent with "g". Words beyond it stay 0 in s.
        if (zep_get_parameter(m_chain, "d", &word) != ZEP_OK) {
            return false;
        }
        s[i] = static_cast<std::uint16_t>(word);
    }

    // 5. Decide.
    const bool base = c == 0;
    auto reference_answers = [&] {
        for (unsigned i = 0; i < words; ++i) {
            // Only missing answers count: with ref 0x0004 a sensed 0x0006 passes, while 0x0002
            // fails.
            if ((s[i] & ref[i]) != ref[i]) {
                return false;
            }
        }
        return true;
    };
    bool ok = base;
    if (dual_seat) {
        // The two low bits of word 1 are channels 16 and 17, and bit 1 of word 0 is channel 1.
        // Both of the first two answering, or either of them together with channel 1, is taken as
        // more than one device.
        const unsigned p = s[1] & 0x3u;
        if (p == 3 || (p != 0 && (s[0] & 0x2u) != 0)) {
            pgme_post(make_EPGME_MULTIPLE_DEVICES());
            return false;
        }
        // With exactly one of the two bits set, the reference channels decide and c is ignored;
        // with neither, c decides.
        ok = p != 0 ? reference_answers() : base;
    } else if (seat_sense) {
        // Bits 8 and 9 of word 1 are channels 24 and 25. Exactly one answering selects the
        // reference check; none or both falls back to c.
        const bool one_seat = ((s[1] >> 8) & 1u) != ((s[1] >> 9) & 1u);
        ok = one_seat ? reference_answers() : base;
    }

    // 6.
    if (!ok) {
        // Tells the two failures apart: no sensed channel answering at all is reported as an empty
        // socket, and any answer, even a single bit, as a continuity failure.
        bool all_zero = true;
        for (unsigned i = 0; i < words; ++i) {
            all_zero = all_zero && s[i] == 0;
        }
        pgme_post(all_zero ? make_EPGME_SOCKET_EMPTY() : make_EPGME_FAILED_CONTINUITY());
        return false;
    }
    return true;
}
