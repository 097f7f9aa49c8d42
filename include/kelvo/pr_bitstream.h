// Partial-reconfiguration bitstreams of this project: 16-bit words, each word's bit 0 first.
// Self-contained (no other dependency), so that the reconfiguration-controller model of the
// bench checks streams with the same rules the tools write them by.
//
// A stream is one cycle, or two for a region that needs a double PR cycle (the second after
// the first's two closing words 0xFFFF). An enhanced-compressed stream starts with the header
// 0x200, flags (bit 0: double PR cycle) and carries compressed cycles.
//
// A cycle:
//   word 0        sync 0x5A3C, or 0x5A3D for a compressed cycle
//   word 1        region id
//   words 2, 3    data word count L, low and high half
//   data          plain: the L words; compressed: runs (count 1-65535, value) that expand to
//                 exactly L words
//   1 word        CRC-16 (CCITT, polynomial 0x1021, initial 0xFFFF) of the L data words, each
//                 word's low byte first
//   PR_DONE       plain: 14 words 0xFBAE, 0, 0, 0, 0, 0x4460, 0 x 8;
//                 compressed: 7 words 0xB43C, 0xBAEF, 0x000F, 0x46E0, 0x0004, 0x0000, 0x000E
// The region takes the cycles' data one after the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr std::uint16_t PR_BITSTREAM_SYNC = 0x5A3C;
inline constexpr std::uint16_t PR_BITSTREAM_SYNC_COMPRESSED = 0x5A3D;
inline constexpr std::uint16_t PR_BITSTREAM_ENHANCED_HEADER = 0x200;
inline constexpr std::uint16_t PR_BITSTREAM_CLOSE = 0xFFFF;
inline constexpr std::size_t PR_BITSTREAM_CLOSE_WORDS = 2;
inline constexpr std::size_t PR_BITSTREAM_HEADER_WORDS = 4;
inline constexpr std::size_t PR_BITSTREAM_MAX_WORDS = std::size_t{1} << 24;
inline constexpr std::uint16_t PR_DONE_PLAIN[14] = {0xFBAE, 0, 0, 0, 0, 0x4460, 0,
                                                    0,      0, 0, 0, 0, 0,      0};
inline constexpr std::uint16_t PR_DONE_COMPRESSED[7] = {0xB43C, 0xBAEF, 0x000F, 0x46E0,
                                                        0x0004, 0x0000, 0x000E};

struct PR_BITSTREAM_OPTIONS {
    bool compressed = false;
    bool enhanced = false;      // the enhanced-compression header; implies compressed
    bool double_cycle = false;  // two cycles, the data split in halves (one below two words)
};

inline std::uint16_t pr_bitstream_crc16(const std::uint16_t* words, std::size_t n) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        for (int half = 0; half < 2; ++half) {
            crc ^= static_cast<std::uint16_t>(((words[i] >> (8 * half)) & 0xFF) << 8);
            for (int b = 0; b < 8; ++b) {
                crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
            }
        }
    }
    return crc;
}

// One cycle for `data` (n words) into region `region`, appended to `w`.
inline void pr_bitstream_cycle(std::vector<std::uint16_t>& w, std::uint16_t region,
                               const std::uint16_t* data, std::size_t n, bool compressed) {
    w.insert(w.end(), {compressed ? PR_BITSTREAM_SYNC_COMPRESSED : PR_BITSTREAM_SYNC, region,
                       static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(n >> 16)});
    if (compressed) {
        for (std::size_t i = 0; i < n;) {
            std::size_t run = 1;
            while (i + run < n && run < 0xFFFF && data[i + run] == data[i]) {
                ++run;
            }
            w.push_back(static_cast<std::uint16_t>(run));
            w.push_back(data[i]);
            i += run;
        }
    } else {
        w.insert(w.end(), data, data + n);
    }
    w.push_back(pr_bitstream_crc16(data, n));
    if (compressed) {
        w.insert(w.end(), PR_DONE_COMPRESSED, PR_DONE_COMPRESSED + 7);
    } else {
        w.insert(w.end(), PR_DONE_PLAIN, PR_DONE_PLAIN + 14);
    }
}

// The stream for `data` (n words) into region `region`.
inline std::vector<std::uint16_t> pr_bitstream_build(std::uint16_t region,
                                                     const std::uint16_t* data, std::size_t n,
                                                     const PR_BITSTREAM_OPTIONS& options = {}) {
    const bool compressed = options.compressed || options.enhanced;
    std::vector<std::uint16_t> w;
    if (options.enhanced) {
        w.push_back(PR_BITSTREAM_ENHANCED_HEADER);
        w.push_back(options.double_cycle ? 1 : 0);
    }
    if (!options.double_cycle || n < 2) {
        pr_bitstream_cycle(w, region, data, n, compressed);
        return w;
    }
    const std::size_t half = n / 2;
    pr_bitstream_cycle(w, region, data, half, compressed);
    w.insert(w.end(), PR_BITSTREAM_CLOSE_WORDS, PR_BITSTREAM_CLOSE);
    pr_bitstream_cycle(w, region, data + half, n - half, compressed);
    return w;
}
