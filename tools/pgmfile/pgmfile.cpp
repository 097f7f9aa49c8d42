// pgmfile: makes programming files from raw bytes, and shows what a programming file holds.
//
//   pgmfile sram --device VF2A20 --config design.bin -o design.tpf
//   pgmfile bitstream --config design.bin -o design.tsb
//   pgmfile make --device VDN2 --kind flash --section main:0x0:image.bin -o image.tpf
//   pgmfile make --device VF2A20 --kind flash --section main:0:image.bin --flag sfl=1
//                --child VSC1:"serial flash" -o indirect.tpf
//   pgmfile cpld --device NM7032 [--trees trees.json] [--rows rows.txt | --seed 7] -o d.tpf
//   pgmfile key --device VFB17 --key key.bin [--fuse fuse.bin] [--secure] [--tck-hz 10000000]
//               -o key.tpf
//   pgmfile pr --device VF2A20 --region 1 --data region.bin [--compressed | --enhanced]
//              [--double-cycle] -o region.tpf
//   pgmfile info design.tpf
#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo/pgm_device.h"
#include "kelvo/pgmio_file.h"
#include "kelvo/pr_bitstream.h"
#include "kelvo/sram_bitstream.h"

namespace {

// Sizes the file by seeking to its end, then reads it with one call, so *out gets exactly that
// many bytes. An empty file counts as success and leaves *out empty, so callers that need data
// test for it themselves. A failure is reported here and callers just return. *out may already be
// resized when the read fails, so its contents mean something only after true.
bool read_raw(const std::string& path, std::vector<uint8_t>* out) {
    // Unbuffered, so that key bytes land only in *out.
    std::ifstream in;
    // Has to come before open: libstdc++, for one, ignores a request for no buffer once the file
    // is open.
    in.rdbuf()->pubsetbuf(nullptr, 0);
    in.open(path, std::ios::binary);
    if (!in) {
        std::cerr << "pgmfile: can't open " << path << "\n";
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg gives -1 when no position can be had. The sign test must come first, because the cast
    // would turn a negative size into a huge unsigned one.
    if (size < 0 || static_cast<uint64_t>(size) > PGMIO_CONTAINER_MAX_PAYLOAD) {
        std::cerr << "pgmfile: " << path << " is too large\n";
        return false;
    }
    in.seekg(0);
    out->resize(static_cast<size_t>(size));
    // The stream state turns false on a short read too, so a file that shrinks after being
    // measured is refused. Size 0 skips the read.
    if (size && !in.read(reinterpret_cast<char*>(out->data()), size)) {
        std::cerr << "pgmfile: can't read " << path << "\n";
        return false;
    }
    return true;
}

// Returns null after printing the reason, so the caller only has to stop. The result is a pointer
// that main uses but does not delete.
const PGM_DEVICE* device_or_complain(const std::string& name) {
    const PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device(name);
    if (!d) {
        // Tells a misspelled name apart from a device database that did not load: the load error
        // is added only when there is one.
        const std::string why = PGM_DEVICE_INDEX::load_error();
        std::cerr << "pgmfile: unknown device \"" << name << "\""
                  << (why.empty() ? "" : " (" + why + ")") << "\n";
    }
    return d;
}

// "name:address:file" with an optional ":bits" (default: the whole file).
bool add_section_spec(PGMIO_BITFIELD& bf, const std::string& spec) {
    // Splits at each colon, so neither the section name nor the file path can contain one.
    // "main:0x0:image.bin" gives the parts main, 0x0 and image.bin.
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= spec.size(); ++i) {
        // The loop runs one step past the last character so that the final part, which no colon
        // ends, is stored as well. A trailing colon therefore yields an empty last part.
        if (i == spec.size() || spec[i] == ':') {
            parts.push_back(spec.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() < 3 || parts.size() > 4 || parts[0].empty()) {
        std::cerr << "pgmfile: section \"" << spec << "\" is not name:address:file[:bits]\n";
        return false;
    }
    uint64_t address = 0, bits = 0;
    try {
        size_t used = 0;
        // Base 0 takes the number's base from its prefix: 0x10 is 16, 10 is ten and 010 is 8.
        address = std::stoull(parts[1], &used, 0);
        // stoull stops quietly at the first character it can't use, so "12x" would pass as 12
        // without this test. Throwing sends the case through the same handler as stoull's own
        // exceptions.
        if (used != parts[1].size())
            throw std::invalid_argument("address");
        if (parts.size() == 4) {
            bits = std::stoull(parts[3], &used, 0);
            if (used != parts[3].size())
                throw std::invalid_argument("bits");
        }
    } catch (const std::exception&) {
        std::cerr << "pgmfile: section \"" << spec << "\": bad number\n";
        return false;
    }
    std::vector<uint8_t> data;
    if (!read_raw(parts[2], &data))
        return false;
    if (parts.size() < 4)
        bits = data.size() * 8;
    // Bits are rounded up to whole bytes: 12 bits need (12 + 7) / 8 = 2 bytes, so a one-byte file
    // is refused. A file may hold more than the bits given; the rest is left out of the section.
    // An empty file without a bit count ends here too, with 0 bits.
    if (bits == 0 || (bits + 7) / 8 > data.size()) {
        std::cerr << "pgmfile: section \"" << spec << "\": " << bits << " bits but " << parts[2]
                  << " holds " << data.size() << " bytes\n";
        return false;
    }
    bf.add_section(parts[0], address, data.data(), bits);
    return true;
}

// Goes through read_raw, so text files share its size limit and error messages. Bytes are taken as
// they are, with no line-ending conversion.
bool read_text(const std::string& path, std::string* out) {
    std::vector<uint8_t> bytes;
    if (!read_raw(path, &bytes))
        return false;
    out->assign(bytes.begin(), bytes.end());
    return true;
}

// The device trees of a CPLD file: from a JSON description, else the database's templates.
bool cpld_trees(const PGM_DEVICE& dev, const std::string& trees_path, PGMIO_PCF_INFO* trees) {
    std::string error;
    if (!trees_path.empty()) {
        std::string text;
        if (!read_text(trees_path, &text))
            return false;
        if (!PGMIO_PCF_TREES::from_json_text(text, trees_path, nullptr, 0, trees, &error)) {
            std::cerr << "pgmfile: " << error << "\n";
            return false;
        }
        return true;
    }
    if (dev.get_pcf_info())
        for (const PGMIO_PCF_FILE_INFO* rec : dev.get_pcf_info()->get_pcf_file_info(dev.get_name()))
            if (rec->has_cpld_records())
                trees->add_tree(*rec);
    // Also catches a device with no PCF information at all, since the loop above is then skipped.
    // make_cpld takes tree 0 right after this call, so an empty set must not get through on this
    // path.
    if (trees->get_n_trees() == 0) {
        std::cerr << "pgmfile: the database has no CPLD device tree for " << dev.get_name()
                  << "; give one with --trees\n";
        return false;
    }
    return true;
}

// Pattern words of tree 0: lines "row word word ..." (hexadecimal words, '#' comments); rows
// not given stay erased.
bool cpld_rows(const std::string& path, PGMIO_PCF_MAPPED_DATA& rows) {
    std::string text;
    if (!read_text(path, &text))
        return false;
    std::istringstream in(text);
    std::string line;
    // n advances in the loop header, so blank and comment lines count too and messages give the
    // line's true position in the file.
    for (unsigned n = 1; std::getline(in, line); ++n) {
        // Without a '#', find returns npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string tok;
        std::vector<std::string> toks;
        while (fields >> tok)
            toks.push_back(tok);
        if (toks.empty())
            continue;
        // Prints the message and returns false, so that each check below can report and leave in
        // one statement.
        auto fail = [&](const std::string& why) {
            std::cerr << "pgmfile: " << path << " line " << n << ": " << why << "\n";
            return false;
        };
        unsigned long row = 0;
        std::vector<uint32_t> words;
        try {
            size_t used = 0;
            // Row numbers follow their prefix (base 0) while the words below are always
            // hexadecimal: in the line "10 10" the row is ten and the word is sixteen.
            row = std::stoul(toks[0], &used, 0);
            if (used != toks[0].size())
                return fail("bad row number");
            for (size_t i = 1; i < toks.size(); ++i) {
                const unsigned long w = std::stoul(toks[i], &used, 16);
                // unsigned long has 64 bits on some platforms, where stoul accepts more than a
                // 32-bit word holds. Without the range test the cast below would drop the upper
                // bits. Where it has 32 bits, stoul throws instead.
                if (used != toks[i].size() || w > 0xFFFFFFFFul)
                    return fail("bad word \"" + toks[i] + "\"");
                words.push_back(static_cast<uint32_t>(w));
            }
        } catch (const std::exception&) {
            return fail("bad number");
        }
        // The bounds test must stay first, as it guards the index into m_rows.
        if (row >= rows.get_n_rows() || !rows.m_rows[row].has_pattern())
            return fail("row " + std::to_string(row) + " takes no pattern words");
        PGMIO_PCF_ROW_RECORD& r = rows.m_rows[row];
        // A row is given whole or not at all; a short line is not padded, so a forgotten word
        // shows up as an error.
        if (words.size() != r.get_n_words())
            return fail(std::to_string(words.size()) + " words for a row of " +
                        std::to_string(r.get_n_words()));
        r.m_pattern = words;
    }
    return true;
}

// Fills tree 0 first, from the rows file, the seed or the patterns already in the trees, and then
// brings the other trees into line with it. Returns an exit status, 0 for success, unlike the bool
// helpers around it.
int make_cpld(const PGM_DEVICE& dev, const std::string& trees_path, const std::string& rows_path,
              const long long seed, PGMIO_BITFIELD& bf) {
    auto trees = std::make_shared<PGMIO_PCF_INFO>();
    if (!cpld_trees(dev, trees_path, trees.get()))
        return 1;
    PGMIO_PCF_MAPPED_DATA& rows = *trees->get_mapped_tree(0);
    if (!rows_path.empty() && !cpld_rows(rows_path, rows))
        return 1;
    // A negative seed means none was given: main starts it at -1 and the option accepts no
    // negative value. --seed and --rows exclude each other there, so this loop never overwrites
    // rows read from a file.
    if (seed >= 0) {
        // The standard fixes the mt19937 sequence, so the same trees and seed give the same
        // patterns on every platform. Only the low 32 bits of the seed count: 4294967303 gives the
        // same patterns as 7.
        std::mt19937 gen(static_cast<uint32_t>(seed));
        for (auto& r : rows.m_rows)
            for (unsigned i = 0; i < r.m_pattern.size(); ++i)
                r.m_pattern[i] = gen() & r.m_row_mask[i];
    }
    // Must follow the rows file and the seed, so that it works on the final patterns of tree 0.
    trees->svf_update_tree(0);
    // Starts at 1 because tree 0 already holds the patterns.
    for (unsigned t = 1; t < trees->get_n_trees(); ++t) {
        if (!trees->load_patterns(t)) {
            std::cerr << "pgmfile: device tree " << t
                      << " takes a different number of pattern words than tree 0\n";
            return 1;
        }
    }
    bf.set_kind("cpld");
    if (trees->get_jed_bits_size())
        bf.add_section("jed", 0, trees->get_jed_buf(), trees->get_jed_bits_size());
    // The file object shares ownership of the trees, which therefore outlive this function.
    bf.set_pcf_trees(trees);
    return 0;
}

int show(const std::string& path) {
    PGMIO_BITFIELD* raw = nullptr;
    PGM_DEVICE* dev = nullptr;
    std::string error;
    if (!PGMIO_DEVICE_FILE_READER::read_file(path, 0, &raw, &dev, "none", &error)) {
        std::cerr << "pgmfile: " << error << "\n";
        return 1;
    }
    // The reader hands over the object through a raw pointer; from here it is freed on every way
    // out.
    std::unique_ptr<PGMIO_BITFIELD> bf(raw);
    std::cout << "device: " << (dev ? dev->get_name() : "(none)") << "\nkind: " << bf->get_kind()
              << "\n";
    for (unsigned i = 0; i < bf->get_n_sections(); ++i) {
        const PGMIO_SECTION* s = bf->get_section(i);
        // snprintf cuts a long section name to fit the buffer. The newline is printed separately,
        // so even a cut line ends properly.
        char line[160];
        std::snprintf(line, sizeof line, "section %s: address 0x%llX, %llu bits", s->name.c_str(),
                      static_cast<unsigned long long>(s->address),
                      static_cast<unsigned long long>(s->bit_size));
        std::cout << line;
        // 0 stands for no version requirement, which is also what main stores when the option is
        // not given.
        if (s->pfl_ip_version)
            std::cout << ", for PFL version " << s->pfl_ip_version << " and later";
        std::cout << "\n";
    }
    for (const auto& [name, value] : bf->get_file_flags())
        std::cout << "flag " << name << ": " << value << "\n";
    for (const PGMIO_FILE_CHILD& c : bf->get_file_children())
        std::cout << "child: kind " << c.kind << ", " << c.device
                  << (c.display_name.empty() ? "" : " (" + c.display_name + ")") << "\n";
    if (!bf->get_jam_buffer().empty())
        std::cout << "STAPL bytes: " << bf->get_jam_buffer().size() << "\n";
    if (const PGMIO_PCF_INFO* trees = bf->get_pcf_trees()) {
        for (unsigned t = 0; t < trees->get_n_trees(); ++t) {
            const PGMIO_DEVICE_CONSTANTS& k = *trees->get_tree(t)->get_device_constants();
            const PGMIO_PCF_MAPPED_DATA& m = *trees->get_mapped_tree(t);
            std::cout << "device tree " << t << ": " << k.get_n_blocks() << " blocks, "
                      << k.get_n_gia_bits() << " GIA bits, " << k.get_n_address_bits()
                      << " address bits, " << m.get_n_rows() << " rows, "
                      << trees->get_tree(t)->get_n_sid_values() << " silicon-ID candidates\n";
        }
    }
    return 0;
}

// Writes through a volatile pointer because a compiler may drop plain stores to memory that is
// about to be released. clear comes last: it sets the size to 0, after which the loop would have
// nothing to overwrite.
void wipe(std::vector<uint8_t>& bytes) {
    volatile uint8_t* p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i)
        p[i] = 0;
    bytes.clear();
}

// A key file: the key (taken from a file, never from the command line, which other users can
// see), fuse data when the device family takes them, the key-secure bit and the TCK frequency
// the key is programmed at.
bool build_key_file(PGMIO_BITFIELD& bf, const std::string& key_path, const std::string& fuse_path,
                    bool secure, uint32_t tck_hz) {
    std::vector<uint8_t> key;
    if (!read_raw(key_path, &key))
        return false;
    // A key of 512 bytes, the longest accepted, makes a section of 4096 bits. The size test comes
    // before bf is touched.
    if (key.empty() || key.size() > 512) {
        std::cerr << "pgmfile: " << key_path << " holds " << key.size()
                  << " bytes; a key is 1 to 512 bytes\n";
        // A file of the wrong size may still hold key material, so the buffer is wiped on this
        // path as well.
        wipe(key);
        return false;
    }
    bf.set_kind("key");
    bf.add_section("key", 0, key.data(), key.size() * 8);
    // Done as soon as the section is added, so the early returns in the fuse branch below need no
    // wipe of their own.
    wipe(key);
    if (!fuse_path.empty()) {
        std::vector<uint8_t> fuse;
        if (!read_raw(fuse_path, &fuse))
            return false;
        if (fuse.empty() || fuse.size() > 512) {
            std::cerr << "pgmfile: " << fuse_path << " holds " << fuse.size()
                      << " bytes; fuse data are 1 to 512 bytes\n";
            return false;
        }
        bf.add_section("fuse", 0, fuse.data(), fuse.size() * 8);
    }
    bf.set_jam_device_type(secure ? 0x80 : 0);
    bf.set_tck_freq(tck_hz);
    return true;
}

// A partial bitstream: the region data (a whole number of 16-bit words) framed for the
// reconfiguration controller.
bool build_pr_file(PGMIO_BITFIELD& bf, const std::string& data_path, unsigned region,
                   const PR_BITSTREAM_OPTIONS& options) {
    std::vector<uint8_t> data;
    if (!read_raw(data_path, &data))
        return false;
    // An odd byte count would leave half a word at the end, so it is refused rather than padded.
    // The limit is counted in words, hence the division by 2.
    if (data.empty() || data.size() % 2 != 0 || data.size() / 2 > PR_BITSTREAM_MAX_WORDS) {
        std::cerr << "pgmfile: " << data_path << " holds " << data.size()
                  << " bytes; region data are a whole number of 16-bit words, at least one\n";
        return false;
    }
    // Four bytes are two words, one for each half of the split.
    if (options.double_cycle && data.size() < 4) {
        std::cerr << "pgmfile: a double PR cycle splits the region data in two: at least two "
                     "words\n";
        return false;
    }
    std::vector<uint16_t> words(data.size() / 2);
    // Builds words from bytes low byte first, whatever the host's byte order: the bytes 34 12
    // become 0x1234. The loop over the finished stream below writes them back in the same order.
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    const std::vector<uint16_t> stream =
        pr_bitstream_build(static_cast<uint16_t>(region), words.data(), words.size(), options);
    std::vector<uint8_t> bytes(stream.size() * 2);
    for (size_t i = 0; i < stream.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(stream[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(stream[i] >> 8);
    }
    bf.set_kind("pr");
    bf.add_section("pr", 0, bytes.data(), bytes.size() * 8);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Make and inspect programming files"};
    // Exactly one subcommand is required. This is why several of them can bind the same variables,
    // such as device and output, without getting in each other's way.
    app.require_subcommand(1);

    std::string device, config, output, kind = "raw";
    std::vector<std::string> sections, flags;

    auto* sram = app.add_subcommand("sram", "SRAM programming file from raw configuration data");
    sram->add_option("--device", device, "device name")->required();
    sram->add_option("--config", config, "raw configuration data")->required();
    sram->add_option("-o,--output", output, "programming file to write")->required();
    sram->add_option("--flag", flags, "NAME=VALUE: element flag the file sets");

    auto* bits = app.add_subcommand("bitstream", "raw SRAM bitstream from raw configuration data");
    bits->add_option("--config", config, "raw configuration data")->required();
    bits->add_option("-o,--output", output, "bitstream file to write")->required();

    auto* make = app.add_subcommand("make", "programming file from raw section bytes");
    make->add_option("--device", device, "device name")->required();
    make->add_option("--kind", kind, "kind of programming data (sram, flash, raw, ...)");
    make->add_option("--section", sections, "name:address:file[:bits]")->required();
    make->add_option("-o,--output", output, "programming file to write")->required();
    std::vector<std::string> children;
    make->add_option("--child", children,
                     "DEVICE[:DISPLAY NAME]: a flash behind the device (through its loader)");
    make->add_option("--flag", flags, "NAME=VALUE: element flag the file sets (e.g. sfl=1)");
    // Stays 0 when the option is absent. The range check applies only to a value given by the
    // user, so 0 can't be asked for explicitly.
    unsigned pfl_ip_version = 0;
    make->add_option("--pfl-ip-version", pfl_ip_version,
                     "flash data for a parallel flash loader of this version or later (1-255)")
        ->check(CLI::Range(1u, 255u));

    std::string trees_path, rows_path;
    long long seed = -1;
    auto* cpld = app.add_subcommand("cpld", "CPLD programming file: device trees and row patterns");
    cpld->add_option("--device", device, "device name")->required();
    cpld->add_option("--trees", trees_path, "device trees (JSON); default: the database's");
    auto* rows_opt = cpld->add_option("--rows", rows_path, "row patterns: row word word ...");
    cpld->add_option("--seed", seed, "fill every pattern row with pseudo-random cells")
        ->excludes(rows_opt)
        ->check(CLI::NonNegativeNumber);
    cpld->add_option("-o,--output", output, "programming file to write")->required();
    std::string key_path, fuse_path;
    bool secure = false;
    uint32_t tck_hz = 0;
    auto* keyfile = app.add_subcommand("key", "design-security key programming file");
    keyfile->add_option("--device", device, "device name")->required();
    keyfile->add_option("--key", key_path, "file holding the key bytes")->required();
    keyfile->add_option("--fuse", fuse_path, "file holding fuse data (families that take them)");
    keyfile->add_flag("--secure", secure, "also program the security option fuses");
    keyfile->add_option("--tck-hz", tck_hz,
                        "TCK frequency for programming the key (0: the "
                        "cable's own)");
    keyfile->add_option("-o,--output", output, "programming file to write")->required();

    std::string pr_data;
    unsigned region = 1;
    auto* pr = app.add_subcommand("pr", "partial-reconfiguration bitstream of one region");
    pr->add_option("--device", device, "device name")->required();
    pr->add_option("--region", region, "region id of the design (0-65535)")
        ->check(CLI::Range(0u, 65535u));
    pr->add_option("--data", pr_data, "region data, little-endian 16-bit words")->required();
    PR_BITSTREAM_OPTIONS pr_options;
    pr->add_flag("--compressed", pr_options.compressed, "compressed cycles");
    pr->add_flag("--enhanced", pr_options.enhanced,
                 "enhanced compression (header, compressed cycles)");
    pr->add_flag("--double-cycle", pr_options.double_cycle,
                 "two PR cycles, the data split in halves");
    pr->add_option("-o,--output", output, "programming file to write")->required();

    std::string input;
    auto* info = app.add_subcommand("info", "check a programming file and show its contents");
    info->add_option("file", input, "programming file")->required();

    // Returns from main by itself on a bad command line and after --help, so the code below sees
    // only options that passed their checks.
    CLI11_PARSE(app, argc, argv);

    std::string error;
    // info and bitstream have no --device option, so they must be handled before the device
    // lookup, which would fail on the empty name.
    if (*info)
        return show(input);
    if (*bits) {
        std::vector<uint8_t> data;
        if (!read_raw(config, &data))
            return 1;
        if (!PGMIO_DEVICE_FILE_WRITER::write_sram_bitstream(output, data.data(), data.size(),
                                                            &error)) {
            std::cerr << "pgmfile: " << error << "\n";
            return 1;
        }
        return 0;
    }
    const PGM_DEVICE* dev = device_or_complain(device);
    if (!dev)
        return 1;
    PGMIO_BITFIELD bf;
    bf.set_device_name(dev->get_name());
    if (*sram) {
        if (!dev->get_info() || dev->get_info()->sram_count == 0) {
            std::cerr << "pgmfile: " << dev->get_name() << " is not SRAM-configured\n";
            return 1;
        }
        std::vector<uint8_t> data;
        if (!read_raw(config, &data))
            return 1;
        if (data.size() > SRAM_BITSTREAM_MAX_BYTES) {
            std::cerr << "pgmfile: " << config << " is too large for an SRAM bitstream\n";
            return 1;
        }
        // The device takes exactly its own amount of configuration data.
        const uint64_t want = dev->get_bitstream_bits();
        if (want != 0 && data.size() != (want + 7) / 8) {
            std::cerr << "pgmfile: " << config << " holds " << 8 * data.size() << " bits, but "
                      << dev->get_name() << " takes " << want << "\n";
            return 1;
        }
        const std::vector<uint8_t> stream = sram_bitstream_build(data.data(), data.size());
        bf.set_kind("sram");
        bf.add_section("sram", 0, stream.data(), stream.size() * 8);
    } else if (*cpld) {
        if (make_cpld(*dev, trees_path, rows_path, seed, bf) != 0)
            return 1;
    } else if (*pr) {
        if (!build_pr_file(bf, pr_data, region, pr_options))
            return 1;
    } else if (*keyfile) {
        if (!build_key_file(bf, key_path, fuse_path, secure, tck_hz))
            return 1;
    } else {
        bf.set_kind(kind);
        for (const auto& s : sections)
            if (!add_section_spec(bf, s))
                return 1;
        // Runs after all sections are added because it goes by section index. The one version
        // applies to every section of the file.
        for (unsigned i = 0; i < bf.get_n_sections(); ++i)
            bf.set_sec_pfl_ip_version(i, pfl_ip_version);
        for (const auto& c : children) {
            const size_t colon = c.find(':');
            PGMIO_FILE_CHILD child;
            // Without a colon, substr gets npos and the whole text is the device. VSC1:serial
            // flash gives device VSC1 and display name "serial flash"; later colons stay in the
            // name.
            child.device = c.substr(0, colon);
            if (colon != std::string::npos)
                child.display_name = c.substr(colon + 1);
            bf.add_file_child(child);
        }
    }
    // Only sram and make offer --flag; for the other subcommands the list is empty.
    for (const auto& f : flags) {
        const size_t eq = f.find('=');
        const std::string text = eq == std::string::npos ? "" : f.substr(eq + 1);
        char* end = nullptr;
        const unsigned long long value =
            text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))
                ? ~0ull
                : std::strtoull(text.c_str(), &end, 0);
        // sfl=1 passes with name sfl and value 1. Refused are =1 (no name), sfl and sfl= (no
        // value), sfl=1x (characters left over) and anything above 32 bits. A number too big for
        // strtoull comes back as its maximum, so the range test catches that as well. The null
        // test on end must come before *end.
        if (eq == 0 || text.empty() || end == nullptr || *end != '\0' || value > 0xFFFFFFFFu) {
            std::cerr << "pgmfile: --flag " << f << ": expected NAME=VALUE\n";
            return 1;
        }
        bf.set_file_flag(f.substr(0, eq), static_cast<uint32_t>(value));
    }
    // Each check on the input has returned by now if it failed, so bad input never gets as far as
    // creating an output file.
    if (!PGMIO_DEVICE_FILE_WRITER::write_file(output, bf, &error)) {
        std::cerr << "pgmfile: " << error << "\n";
        return 1;
    }
    // Read it back so a file the reader would refuse is never left behind silently.
    PGMIO_BITFIELD* check = nullptr;
    PGM_DEVICE* check_dev = nullptr;
    if (!PGMIO_DEVICE_FILE_READER::read_file(output, 0, &check, &check_dev, "none", &error)) {
        // A file that can't be read back is deleted and the exit status is 1, so a script can rely
        // on a status of 0 meaning that the output was read successfully.
        std::remove(output.c_str());
        std::cerr << "pgmfile: " << error << "\n";
        return 1;
    }
    // The object read back served only as a check; as in show, it is the caller's to free.
    delete check;
    return 0;
}
