// Partial-reconfiguration bitstreams of this project: 16-bit words, each word's bit 0 first.
// Self-contained (no other dependency), so that the reconfiguration-controller model of the
// bench checks streams with the same rules the tools write them by.
//
//   word 0        sync 0x5A3C
//   word 1        region id
//   words 2, 3    data word count L, low and high half
//   L words       region data
//   1 word        CRC-16 (CCITT, polynomial 0x1021, initial 0xFFFF) of the data words, each
//                 word's low byte first
//   14 words      the PR_DONE instruction 0xFBAE, 0, 0, 0, 0, 0x4460, 0 x 8
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr std::uint16_t PR_BITSTREAM_SYNC = 0x5A3C;
inline constexpr std::size_t PR_BITSTREAM_HEADER_WORDS = 4;
inline constexpr std::size_t PR_BITSTREAM_MAX_WORDS = std::size_t{1} << 24;
inline constexpr std::uint16_t PR_DONE_PLAIN[14] = {0xFBAE, 0, 0, 0, 0, 0x4460, 0,
                                                    0,      0, 0, 0, 0, 0,      0};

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

// The stream for `data` (n words) into region `region`.
inline std::vector<std::uint16_t> pr_bitstream_build(std::uint16_t region,
                                                     const std::uint16_t* data, std::size_t n) {
    std::vector<std::uint16_t> w = {PR_BITSTREAM_SYNC, region, static_cast<std::uint16_t>(n),
                                    static_cast<std::uint16_t>(n >> 16)};
    w.insert(w.end(), data, data + n);
    w.push_back(pr_bitstream_crc16(data, n));
    w.insert(w.end(), PR_DONE_PLAIN, PR_DONE_PLAIN + 14);
    return w;
}
