#include "kelvo/pgmio_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "kelvo/pgmio_error.h"
#include "kelvo/pgmio_jbi.h"
#include "kelvo/sram_bitstream.h"
#include "kelvo_internal.h"
#include "pcf_trees_json.h"

using nlohmann::json;

namespace {

class FILE_ERROR {
  public:
    explicit FILE_ERROR(std::string text) : m_text(std::move(text)) {}
    const std::string& text() const { return m_text; }

  private:
    std::string m_text;
};

// The STAPL device-type bits of a byte-code file, from the actions it offers: the run plays
// "CONFIGURE" for 0x08, "PROGRAM" for 0x04, "KEY_PROGRAM" for 0x20, "KEY_CONFIGURE" for 0x40.
// A format-1 file has no action table and runs from its first instruction whatever the action,
// so it counts as a "PROGRAM" file. The header has been read by stapl_header.
uint32_t jbc_device_type(const uint8_t* data, size_t size, const PGMIO_JBI_HEADER& h) {
    if (h.version == 0)
        return 0x04;
    static const struct {
        const char* action;
        uint32_t bit;
    } kinds[] = {
        {"CONFIGURE", 0x08}, {"PROGRAM", 0x04}, {"KEY_PROGRAM", 0x20}, {"KEY_CONFIGURE", 0x40}};
    uint32_t type = 0;
    for (uint32_t i = 0; i < h.action_count; ++i) {
        const uint8_t* record = data + h.action_table + uint64_t(i) * JBI_ACTION_RECORD_SIZE;
        const char* name =
            jbi_get_string(data, static_cast<int32_t>(size), h, jbi_get_be32(record));
        for (const auto& k : kinds)
            if (name != nullptr && jbi_stricmp(name, k.action) == 0)
                type |= k.bit;
    }
    return type;
}

// The header of a STAPL file, which must be byte-code: the engine plays nothing else, and a
// file it cannot play must not reach a run that would then do nothing.
PGMIO_JBI_HEADER stapl_header(const uint8_t* data, size_t size) {
    PGMIO_JBI_HEADER h;
    if (size <= 0x7FFFFFFF && jbi_read_header(data, static_cast<int32_t>(size), &h) == PGMIO_JBI_OK)
        return h;
    const size_t head = std::min<size_t>(size, 256);
    const bool text = head > 0 && std::all_of(data, data + head, [](uint8_t c) {
                          return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\r' || c == '\t';
                      });
    throw FILE_ERROR(text ? "not STAPL byte-code: this looks like STAPL source, which the engine "
                            "does not play (give a byte-code file, .jbc)"
                          : "not STAPL byte-code (no valid byte-code header)");
}

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Copies n bits from src (from bit 0) to dst starting at bit dst_bit; dst is zeroed beyond.
void copy_bits(uint8_t* dst, uint64_t dst_bit, const uint8_t* src, uint64_t n) {
    const unsigned sh = dst_bit % 8;
    uint8_t* d = dst + dst_bit / 8;
    const uint64_t n_bytes = (n + 7) / 8;
    if (sh == 0) {
        std::memcpy(d, src, n_bytes);
        if (n % 8)
            d[n_bytes - 1] &= static_cast<uint8_t>((1u << (n % 8)) - 1);
        return;
    }
    for (uint64_t i = 0; i < n_bytes; ++i) {
        uint8_t b = src[i];
        if (i == n_bytes - 1 && n % 8)
            b &= static_cast<uint8_t>((1u << (n % 8)) - 1);
        d[i] |= static_cast<uint8_t>(b << sh);
        const uint8_t hi = static_cast<uint8_t>(b >> (8 - sh));
        // The high part only exists when it carries stream bits.
        if (hi)
            d[i + 1] |= hi;
    }
}

uint64_t meta_number(const json& obj, const char* key, uint64_t max, bool required,
                     const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        if (required)
            throw FILE_ERROR(where + " has no \"" + key + "\"");
        return 0;
    }
    uint64_t v = 0;
    if (it->is_number_unsigned())
        v = it->get<uint64_t>();
    else if (it->is_string() && kelvo_parse_number(it->get<std::string>(), &v)) {
    } else
        throw FILE_ERROR(where + ": \"" + key + "\" is not a number");
    if (v > max)
        throw FILE_ERROR(where + ": \"" + key + "\" out of range");
    return v;
}

// Parses the container; throws FILE_ERROR with a text that the caller prefixes with the name.
// A device takes exactly its own amount of configuration data: a container for a device with
// a stream made for another is refused when it is read, before any run. (A raw stream names
// no device; the device refuses a wrong one itself.)
void check_stream_size(const SRAM_BITSTREAM_INFO& info, const PGM_DEVICE& device) {
    const uint64_t want = device.get_bitstream_bits();
    if (want != 0 && uint64_t{info.data_bytes} != (want + 7) / 8)
        throw FILE_ERROR("SRAM bitstream holds " + std::to_string(uint64_t{8} * info.data_bytes) +
                         " bits of configuration data, but " + device.get_name() + " takes " +
                         std::to_string(want));
}

std::unique_ptr<PGMIO_BITFIELD> parse_container(const uint8_t* data, size_t size,
                                                PGM_DEVICE** device) {
    if (size < PGMIO_CONTAINER_HEADER_BYTES)
        throw FILE_ERROR("truncated header");
    const uint16_t version = static_cast<uint16_t>(data[4] | (data[5] << 8));
    if (version != PGMIO_CONTAINER_VERSION)
        throw FILE_ERROR("unsupported version " + std::to_string(version));
    if (data[6] || data[7])
        throw FILE_ERROR("reserved header bytes are not 0");
    const uint32_t meta_len = get32(data + 8);
    const uint32_t payload_len = get32(data + 12);
    const uint32_t crc = get32(data + 16);
    if (meta_len == 0 || meta_len > PGMIO_CONTAINER_MAX_METADATA)
        throw FILE_ERROR("metadata length " + std::to_string(meta_len) + " out of range");
    if (payload_len > PGMIO_CONTAINER_MAX_PAYLOAD)
        throw FILE_ERROR("data length " + std::to_string(payload_len) + " out of range");
    const uint64_t expect = uint64_t{PGMIO_CONTAINER_HEADER_BYTES} + meta_len + payload_len;
    if (size < expect)
        throw FILE_ERROR("truncated (" + std::to_string(size) + " bytes, header says " +
                         std::to_string(expect) + ")");
    if (size > expect)
        throw FILE_ERROR(std::to_string(size - expect) + " unexpected bytes after the data");
    const uint8_t* meta = data + PGMIO_CONTAINER_HEADER_BYTES;
    const uint8_t* payload = meta + meta_len;
    if (sram_bitstream_crc32(meta, size - PGMIO_CONTAINER_HEADER_BYTES) != crc)
        throw FILE_ERROR("checksum mismatch (file damaged)");

    json m;
    try {
        m = json::parse(meta, meta + meta_len);
    } catch (const json::exception& e) {
        throw FILE_ERROR(std::string("metadata is not valid JSON: ") + e.what());
    }
    if (!m.is_object())
        throw FILE_ERROR("metadata is not an object");
    auto bf = std::make_unique<PGMIO_BITFIELD>();

    auto dev_name = m.find("device");
    if (dev_name == m.end() || !dev_name->is_string() || dev_name->get<std::string>().empty())
        throw FILE_ERROR("metadata names no device");
    PGM_DEVICE* dev = PGM_DEVICE_INDEX::lookup_device(dev_name->get<std::string>());
    if (!dev)
        throw FILE_ERROR("unknown device \"" + dev_name->get<std::string>() + "\"");
    bf->set_device_name(dev->get_name());
    if (auto kind = m.find("kind"); kind != m.end()) {
        if (!kind->is_string())
            throw FILE_ERROR("\"kind\" is not text");
        bf->set_kind(kind->get<std::string>());
    }
    bf->set_jam_device_type(
        static_cast<uint32_t>(meta_number(m, "jam_device_type", 0xFF, false, "metadata")));
    bf->set_tck_freq(
        static_cast<uint32_t>(meta_number(m, "tck_freq", 0xFFFFFFFFu, false, "metadata")));
    if (auto a = m.find("automotive"); a != m.end()) {
        if (!a->is_boolean())
            throw FILE_ERROR("\"automotive\" is not true or false");
        bf->set_nabisu_automotive(a->get<bool>());
    }

    if (auto flags = m.find("flags"); flags != m.end()) {
        if (!flags->is_object())
            throw FILE_ERROR("\"flags\" is not an object");
        for (auto it = flags->begin(); it != flags->end(); ++it) {
            if (pgm_flag_from_name(it.key()) == PGM_FLAG_COUNT)
                throw FILE_ERROR("unknown flag \"" + it.key() + "\"");
            const uint32_t value = it->is_boolean()
                                       ? (it->get<bool>() ? 1u : 0u)
                                       : static_cast<uint32_t>(meta_number(
                                             *flags, it.key().c_str(), 0xFFFFFFFFu, true, "flags"));
            bf->set_file_flag(it.key(), value);
        }
    }
    if (auto children = m.find("children"); children != m.end()) {
        if (!children->is_array())
            throw FILE_ERROR("\"children\" is not a list");
        if (children->size() > PGMIO_CONTAINER_MAX_CHILDREN)
            throw FILE_ERROR("too many children");
        for (size_t i = 0; i < children->size(); ++i) {
            const json& c = (*children)[i];
            const std::string where = "child " + std::to_string(i);
            if (!c.is_object())
                throw FILE_ERROR(where + " is not an object");
            PGMIO_FILE_CHILD child;
            if (c.contains("kind"))
                child.kind = static_cast<unsigned>(meta_number(c, "kind", 255, true, where));
            auto name = c.find("device");
            if (name == c.end() || !name->is_string() ||
                !PGM_DEVICE_INDEX::lookup_device(name->get<std::string>()))
                throw FILE_ERROR(where + " names no device of the database");
            child.device = name->get<std::string>();
            if (auto d = c.find("display_name"); d != c.end()) {
                if (!d->is_string())
                    throw FILE_ERROR(where + ": \"display_name\" is not text");
                child.display_name = d->get<std::string>();
            }
            bf->add_file_child(std::move(child));
        }
    }

    auto secs = m.find("sections");
    if (secs == m.end() || !secs->is_array())
        throw FILE_ERROR("metadata has no section list");
    if (secs->size() > PGMIO_CONTAINER_MAX_SECTIONS)
        throw FILE_ERROR("too many sections");
    struct RANGE {
        uint64_t begin, end;
        std::string name;
    };
    std::vector<RANGE> ranges;
    std::set<std::string> names;
    std::vector<std::tuple<std::string, uint64_t, uint64_t, uint64_t, uint64_t>> parsed;
    for (size_t i = 0; i < secs->size(); ++i) {
        const json& s = (*secs)[i];
        const std::string where = "section " + std::to_string(i);
        if (!s.is_object())
            throw FILE_ERROR(where + " is not an object");
        auto name = s.find("name");
        if (name == s.end() || !name->is_string() || name->get<std::string>().empty())
            throw FILE_ERROR(where + " has no name");
        const std::string nm = name->get<std::string>();
        const std::string w = where + " (\"" + nm + "\")";
        if (!names.insert(nm).second)
            throw FILE_ERROR(w + " appears twice");
        const uint64_t address = meta_number(s, "address", ~0ull, false, w);
        const uint64_t offset = meta_number(s, "offset", PGMIO_CONTAINER_MAX_PAYLOAD, true, w);
        const uint64_t bits = meta_number(s, "bits", PGMIO_CONTAINER_MAX_PAYLOAD * 8, true, w);
        if (bits == 0)
            throw FILE_ERROR(w + " is empty");
        const uint64_t pfl_version = meta_number(s, "pfl_ip_version", 255, false, w);
        const uint64_t end = offset + (bits + 7) / 8;
        if (end > payload_len)
            throw FILE_ERROR(w + " reaches past the end of the data (" + std::to_string(end) +
                             " > " + std::to_string(payload_len) + " bytes)");
        ranges.push_back({offset, end, nm});
        parsed.emplace_back(nm, address, offset, bits, pfl_version);
    }
    std::vector<RANGE> sorted = ranges;
    std::sort(sorted.begin(), sorted.end(),
              [](const RANGE& a, const RANGE& b) { return a.begin < b.begin; });
    for (size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i].begin < sorted[i - 1].end)
            throw FILE_ERROR("sections \"" + sorted[i - 1].name + "\" and \"" + sorted[i].name +
                             "\" overlap");
    const uint64_t last_end = sorted.empty() ? 0 : sorted.back().end;
    if (last_end != payload_len)
        throw FILE_ERROR(std::to_string(payload_len - last_end) +
                         " data bytes belong to no section");
    for (const auto& [nm, address, offset, bits, pfl_version] : parsed)
        bf->set_sec_pfl_ip_version(bf->add_section(nm, address, payload + offset, bits),
                                   static_cast<uint32_t>(pfl_version));

    if (bf->get_kind() == "key" && bf->find_section("key") < 0)
        throw FILE_ERROR("key programming data without a \"key\" section");
    if (bf->get_kind() == "sram") {
        const int s = bf->find_section("sram");
        if (s < 0)
            throw FILE_ERROR("SRAM programming data without an \"sram\" section");
        if (!dev->get_info() || dev->get_info()->sram_count == 0)
            throw FILE_ERROR("SRAM programming data for " + dev->get_name() +
                             ", which is not SRAM-configured");
        SRAM_BITSTREAM_INFO info;
        if (!sram_bitstream_check(bf->get_sec_base_address(static_cast<unsigned>(s)),
                                  bf->get_sec_bit_size(static_cast<unsigned>(s)), &info))
            throw FILE_ERROR("SRAM bitstream is damaged (" + info.error + ")");
        check_stream_size(info, *dev);
    }
    if (auto trees = m.find("trees"); trees != m.end()) {
        const int s = bf->find_section("jed");
        static const uint8_t k_empty = 0;  // no image: no row may want pattern words
        const uint8_t* jed = s < 0 ? &k_empty : bf->get_sec_base_address(static_cast<unsigned>(s));
        const uint64_t jed_bits = s < 0 ? 0 : bf->get_sec_bit_size(static_cast<unsigned>(s));
        auto info = std::make_shared<PGMIO_PCF_INFO>();
        try {
            pcf_trees_from_json(*trees, "metadata", jed, jed_bits, dev->get_name(), *info);
        } catch (const PCF_TREE_ERROR& e) {
            throw FILE_ERROR(e.what());
        }
        bf->set_pcf_trees(std::move(info));
    } else if (bf->get_kind() == "cpld") {
        throw FILE_ERROR("CPLD programming data without device trees");
    }
    *device = dev;
    return bf;
}

}  // namespace

bool PGMIO_DEVICE_FILE_READER::read_bytes(const uint8_t* data, size_t size, const std::string& name,
                                          PGMIO_BITFIELD** bitfield, PGM_DEVICE** device,
                                          std::string* error) {
    if (!bitfield || !device) {
        kelvo_set_error("Programming file " + name + ": no place for the result", error);
        return false;
    }
    try {
        const FIO_PATH path(name);
        const int type = FIO_EXTENSION_TYPE_INFO::get_extension_type(path.get_extension());
        if (size >= 4 && std::memcmp(data, PGMIO_CONTAINER_MAGIC, 4) == 0) {
            PGM_DEVICE* dev = nullptr;
            auto bf = parse_container(data, size, &dev);
            *device = dev;
            *bitfield = bf.release();
            return true;
        }
        if (type == FIO_EXTENSION_TYPE_INFO::FIO_EXT_JAM ||
            type == FIO_EXTENSION_TYPE_INFO::FIO_EXT_JBC) {
            const PGMIO_JBI_HEADER header = stapl_header(data, size);
            auto bf = std::make_unique<PGMIO_BITFIELD>();
            bf->set_kind(type == FIO_EXTENSION_TYPE_INFO::FIO_EXT_JAM ? "jam" : "jbc");
            bf->set_jam_buffer(std::vector<uint8_t>(data, data + size));
            bf->set_jam_device_type(jbc_device_type(data, size, header));
            *device = nullptr;
            *bitfield = bf.release();
            return true;
        }
        if (size > SRAM_BITSTREAM_MAX_BYTES + 64)
            throw FILE_ERROR("too large for an SRAM bitstream");
        SRAM_BITSTREAM_INFO info;
        if (size == 0 || !sram_bitstream_check(data, size * 8, &info)) {
            if (size >= 4 && get32(data) == SRAM_BITSTREAM_SYNC)
                throw FILE_ERROR("SRAM bitstream is damaged (" + info.error + ")");
            throw FILE_ERROR("not a programming file (no container header and no SRAM bitstream)");
        }
        if (*device && (!(*device)->get_info() || (*device)->get_info()->sram_count == 0))
            throw FILE_ERROR("SRAM bitstream for " + (*device)->get_name() +
                             ", which is not SRAM-configured");
        auto bf = std::make_unique<PGMIO_BITFIELD>();
        bf->set_kind("sram");
        if (*device)
            bf->set_device_name((*device)->get_name());
        bf->add_section("sram", 0, data, info.end_bit);
        *bitfield = bf.release();
        return true;
    } catch (const FILE_ERROR& e) {
        kelvo_set_error("Programming file " + name + ": " + e.text(), error);
        return false;
    }
}

bool PGMIO_DEVICE_FILE_READER::read_file(const FIO_PATH& path, uint64_t, PGMIO_BITFIELD** bitfield,
                                         PGM_DEVICE** device, const std::string&,
                                         std::string* error) {
    std::vector<uint8_t> bytes;
    std::string why;
    if (!kelvo_read_binary_file(path.text(),
                                PGMIO_CONTAINER_HEADER_BYTES + PGMIO_CONTAINER_MAX_METADATA +
                                    PGMIO_CONTAINER_MAX_PAYLOAD,
                                &bytes, &why)) {
        kelvo_set_error(why, error);
        return false;
    }
    const bool ok = read_bytes(bytes.data(), bytes.size(), path.text(), bitfield, device, error);
    // The file may hold a key: nothing of it stays behind in freed memory.
    kelvo_wipe(bytes);
    return ok;
}

std::vector<uint8_t> PGMIO_DEVICE_FILE_WRITER::to_bytes(const PGMIO_BITFIELD& bf) {
    json m;
    m["device"] = bf.get_device_name();
    m["kind"] = bf.get_kind();
    json secs = json::array();
    for (unsigned i = 0; i < bf.get_n_sections(); ++i) {
        const PGMIO_SECTION* s = bf.get_section(i);
        secs.push_back({{"name", s->name},
                        {"address", kelvo_hex32(static_cast<uint32_t>(s->address))},
                        {"offset", s->offset},
                        {"bits", s->bit_size}});
        if (s->address > 0xFFFFFFFFu)
            secs.back()["address"] = s->address;
        if (s->pfl_ip_version)
            secs.back()["pfl_ip_version"] = s->pfl_ip_version;
    }
    m["sections"] = secs;
    if (bf.get_jam_device_type())
        m["jam_device_type"] = bf.get_jam_device_type();
    if (bf.get_tck_freq())
        m["tck_freq"] = bf.get_tck_freq();
    if (bf.is_nabisu_automotive())
        m["automotive"] = true;
    if (bf.get_pcf_trees())
        m["trees"] = pcf_trees_to_json(*bf.get_pcf_trees());
    if (!bf.get_file_flags().empty()) {
        json flags = json::object();
        for (const auto& [name, value] : bf.get_file_flags())
            flags[name] = value;
        m["flags"] = flags;
    }
    if (!bf.get_file_children().empty()) {
        json children = json::array();
        for (const PGMIO_FILE_CHILD& c : bf.get_file_children()) {
            json j = {{"kind", c.kind}, {"device", c.device}};
            if (!c.display_name.empty())
                j["display_name"] = c.display_name;
            children.push_back(j);
        }
        m["children"] = children;
    }
    std::string meta;
    if (!kelvo_dump_json(m, -1, "Programming file metadata", &meta, nullptr))
        return {};

    std::vector<uint8_t> out(PGMIO_CONTAINER_MAGIC, PGMIO_CONTAINER_MAGIC + 4);
    put16(out, PGMIO_CONTAINER_VERSION);
    put16(out, 0);
    put32(out, static_cast<uint32_t>(meta.size()));
    put32(out, static_cast<uint32_t>(bf.get_byte_size()));
    // Sized once, so that key bytes are never left behind by a growing buffer.
    out.reserve(out.size() + 4 + meta.size() + bf.get_byte_size());
    put32(out, 0);
    out.insert(out.end(), meta.begin(), meta.end());
    out.insert(out.end(), bf.get_base_address(), bf.get_base_address() + bf.get_byte_size());
    const uint32_t crc = sram_bitstream_crc32(out.data() + PGMIO_CONTAINER_HEADER_BYTES,
                                              out.size() - PGMIO_CONTAINER_HEADER_BYTES);
    for (int i = 0; i < 4; ++i)
        out[16 + i] = static_cast<uint8_t>(crc >> (8 * i));
    return out;
}

bool PGMIO_DEVICE_FILE_WRITER::write_file(const FIO_PATH& path, const PGMIO_BITFIELD& bf,
                                          std::string* error) {
    if (bf.get_byte_size() > PGMIO_CONTAINER_MAX_PAYLOAD) {
        kelvo_set_error("Programming file " + path.text() + ": data too large", error);
        return false;
    }
    PGMIO_ERROR::clear();
    std::vector<uint8_t> bytes = to_bytes(bf);
    if (bytes.empty()) {
        kelvo_set_error("Can't write file " + path.text() + ": " + PGMIO_ERROR::last(), error);
        return false;
    }
    const bool has_key = bf.find_section("key") >= 0;
    const bool ok = kelvo_write_file(path.text(), bytes.data(), bytes.size(), error, {}, has_key);
    kelvo_wipe(bytes);
    return ok;
}

bool PGMIO_DEVICE_FILE_WRITER::write_sram_bitstream(const FIO_PATH& path, const uint8_t* data,
                                                    size_t n_bytes, std::string* error) {
    if (n_bytes > SRAM_BITSTREAM_MAX_BYTES) {
        kelvo_set_error("SRAM bitstream " + path.text() + ": configuration data too large", error);
        return false;
    }
    const std::vector<uint8_t> bytes = sram_bitstream_build(data, n_bytes);
    return kelvo_write_file(path.text(), bytes.data(), bytes.size(), error);
}

namespace {

// The element's SRAM bitstream section, or an error text.
bool element_bitstream(const PGM_CHAIN_ELEMENT* e, unsigned position, const uint8_t** bytes,
                       uint64_t* bits) {
    const PGMIO_BITFIELD* bf = e ? e->get_bitfield() : nullptr;
    const int s = bf ? bf->find_section("sram") : -1;
    if (s < 0) {
        kelvo_set_error(
            "Chain element " + std::to_string(position + 1) +
                (e && e->get_device() ? " (" + e->get_device()->get_name() + ")" : "") +
                " has no SRAM bitstream" +
                (e && !e->get_path().is_empty() ? " (file " + e->get_path().text() + ")" : ""),
            nullptr);
        return false;
    }
    *bytes = bf->get_sec_base_address(static_cast<unsigned>(s));
    *bits = bf->get_sec_bit_size(static_cast<unsigned>(s));
    return true;
}

}  // namespace

PGMIO_BIT_VECTOR* PGMIO_F2P::create_concatenated_bitstream(
    const std::vector<PGM_CHAIN_ELEMENT*>& chain, bool* ok, bool, bool, unsigned) {
    std::vector<std::pair<const uint8_t*, uint64_t>> parts;
    uint64_t total = 0;
    for (size_t i = 0; i < chain.size(); ++i) {
        const uint8_t* bytes = nullptr;
        uint64_t bits = 0;
        if (!element_bitstream(chain[i], static_cast<unsigned>(i), &bytes, &bits)) {
            if (ok)
                *ok = false;
            return nullptr;
        }
        parts.emplace_back(bytes, bits);
        total += bits;
    }
    if (total > 0xFFFFFFFFull) {
        kelvo_set_error("Concatenated bitstream too long", nullptr);
        if (ok)
            *ok = false;
        return nullptr;
    }
    auto* v = new PGMIO_BIT_VECTOR(static_cast<uint32_t>(total));
    uint64_t at = 0;
    for (const auto& [bytes, bits] : parts) {
        copy_bits(v->get_base_address(), at, bytes, bits);
        at += bits;
    }
    if (ok)
        *ok = true;
    return v;
}

PGMIO_BIT_VECTOR* PGMIO_F2P::create_concatenated_bitstream(const PGM_CHAIN_ELEMENT* element,
                                                           bool* ok, bool, bool,
                                                           uint32_t prepad_bits, unsigned) {
    const uint8_t* bytes = nullptr;
    uint64_t bits = 0;
    if (!element_bitstream(element, element ? element->get_position() : 0, &bytes, &bits)) {
        if (ok)
            *ok = false;
        return nullptr;
    }
    if (bits + prepad_bits > 0xFFFFFFFFull) {
        kelvo_set_error("SRAM bitstream too long", nullptr);
        if (ok)
            *ok = false;
        return nullptr;
    }
    auto* v = new PGMIO_BIT_VECTOR(static_cast<uint32_t>(bits + prepad_bits));
    copy_bits(v->get_base_address(), prepad_bits, bytes, bits);
    if (ok)
        *ok = true;
    return v;
}

namespace {

// The configuration data of a checked stream, taken byte by byte from wherever it starts (pad
// bits before the sync word need not be whole bytes).
std::vector<uint8_t> stream_data(const uint8_t* stream, const SRAM_BITSTREAM_INFO& info) {
    std::vector<uint8_t> data(info.data_bytes);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = sram_bitstream_detail::byte_at(stream, info.data_bit + 8 * i);
    return data;
}

// Where element k (from 1) goes when a chain holds several SRAM elements.
FIO_PATH numbered_path(const FIO_PATH& path, size_t k) {
    const std::string dir = path.get_directory();
    const std::string ext = path.get_extension();
    std::string text = dir.empty() ? std::string() : (dir == "/" ? dir : dir + "/");
    text += path.get_base_name() + "_" + std::to_string(k);
    if (!ext.empty())
        text += "." + ext;
    return FIO_PATH(text);
}

struct SRAM_OUTPUT {
    FIO_PATH path;
    std::vector<uint8_t> bytes;
};

}  // namespace

bool PGMIO_F2P::convert_sram_files(const std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                   const PGMIO_FILE_OPTIONS* options, const FIO_PATH& path,
                                   std::string* error) {
    auto fail = [&](const std::string& why) {
        kelvo_set_error("SRAM file conversion to " + path.text() + ": " + why, error);
        return false;
    };
    if (!chain)
        return fail("no chain given");
    if (path.get_file_name().empty())
        return fail("no output file name");
    const int type = options && options->output_type != 0
                         ? options->output_type
                         : FIO_EXTENSION_TYPE_INFO::get_extension_type(path.get_extension());
    const bool container = type == FIO_EXTENSION_TYPE_INFO::FIO_EXT_PROGRAMMING_FILE;
    if (!container && type != FIO_EXTENSION_TYPE_INFO::FIO_EXT_SRAM_BITSTREAM)
        return fail("the output is neither a programming-file container (" +
                    FIO_EXTENSION_TYPE_INFO::get_extension_string(
                        FIO_EXTENSION_TYPE_INFO::FIO_EXT_PROGRAMMING_FILE) +
                    ") nor a raw SRAM bitstream (" +
                    FIO_EXTENSION_TYPE_INFO::get_extension_string(
                        FIO_EXTENSION_TYPE_INFO::FIO_EXT_SRAM_BITSTREAM) +
                    ")");

    std::vector<size_t> sources;
    for (size_t i = 0; i < chain->size(); ++i) {
        const PGM_CHAIN_ELEMENT* e = (*chain)[i];
        if (e && e->get_bitfield() && e->get_bitfield()->find_section("sram") >= 0)
            sources.push_back(i);
    }
    if (sources.empty())
        return fail("the chain holds no SRAM programming data");

    std::vector<SRAM_OUTPUT> outputs;
    for (const size_t i : sources) {
        const PGM_CHAIN_ELEMENT* e = (*chain)[i];
        const PGMIO_BITFIELD& bf = *e->get_bitfield();
        const unsigned s = static_cast<unsigned>(bf.find_section("sram"));
        const std::string where =
            "chain element " + std::to_string(i + 1) +
            (e->get_path().is_empty() ? std::string() : " (file " + e->get_path().text() + ")");
        SRAM_BITSTREAM_INFO info;
        const uint8_t* in = bf.get_sec_base_address(s);
        if (!sram_bitstream_check(in, bf.get_sec_bit_size(s), &info))
            return fail(where + ": SRAM bitstream is damaged (" + info.error + ")");
        const std::vector<uint8_t> data = stream_data(in, info);
        std::vector<uint8_t> stream = sram_bitstream_build(data.data(), data.size());

        SRAM_OUTPUT out{sources.size() == 1 ? path : numbered_path(path, i + 1), {}};
        if (!container) {
            out.bytes = std::move(stream);
        } else {
            const PGM_DEVICE* dev = e->get_device();
            if (!dev && !bf.get_device_name().empty())
                dev = PGM_DEVICE_INDEX::lookup_device(bf.get_device_name());
            if (!dev)
                return fail(where + " has no device, which a container must name");
            if (!dev->get_info() || dev->get_info()->sram_count == 0)
                return fail(where + ": " + dev->get_name() + " is not SRAM-configured");
            PGMIO_BITFIELD c;
            c.set_device_name(dev->get_name());
            c.set_kind("sram");
            c.set_jam_device_type(bf.get_jam_device_type());
            c.set_tck_freq(bf.get_tck_freq());
            c.set_nabisu_automotive(bf.is_nabisu_automotive());
            for (unsigned k = 0; k < bf.get_n_sections(); ++k) {
                const PGMIO_SECTION* sec = bf.get_section(k);
                if (k == s)
                    c.add_section(sec->name, sec->address, stream.data(), stream.size() * 8);
                else
                    c.add_section(sec->name, sec->address, bf.get_sec_base_address(k),
                                  sec->bit_size);
            }
            if (c.get_byte_size() > PGMIO_CONTAINER_MAX_PAYLOAD)
                return fail(where + ": programming data too large for a container");
            out.bytes = PGMIO_DEVICE_FILE_WRITER::to_bytes(c);
            if (out.bytes.empty())
                return fail(where + ": " + PGMIO_ERROR::last());
        }
        outputs.push_back(std::move(out));
    }

    // Every output is staged before any is put in place, so that a refused or failed output
    // changes nothing; once placed, only the files this call created are taken back.
    const std::vector<std::string> inputs = kelvo_element_inputs(chain);
    std::vector<KELVO_STAGED_FILE> staged(outputs.size());
    std::string why;
    for (size_t k = 0; k < outputs.size(); ++k) {
        if (!staged[k].prepare(outputs[k].path.text(), inputs, &why) ||
            !staged[k].write(outputs[k].bytes.data(), outputs[k].bytes.size(), &why)) {
            kelvo_set_error(why, error);
            return false;
        }
    }
    for (size_t k = 0; k < outputs.size(); ++k) {
        if (!staged[k].commit(&why)) {
            for (size_t w = 0; w < k; ++w)
                staged[w].undo();
            kelvo_set_error(why, error);
            return false;
        }
    }
    return true;
}
