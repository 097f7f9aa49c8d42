// Programming files: the container of every family's programming data, raw SRAM bitstreams,
// and the SRAM bitstream a chain or an element is configured with. docs/file-formats.md
// describes the formats.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelvo/pgm_chain_element.h"
#include "kelvo/pgmio_bitfield.h"
#include "lazeba/fio_path.h"

// Container layout constants.
inline constexpr char PGMIO_CONTAINER_MAGIC[4] = {'T', 'P', 'G', 'F'};
inline constexpr uint16_t PGMIO_CONTAINER_VERSION = 1;
inline constexpr uint32_t PGMIO_CONTAINER_HEADER_BYTES = 20;
inline constexpr uint32_t PGMIO_CONTAINER_MAX_METADATA = 1u << 20;
inline constexpr uint64_t PGMIO_CONTAINER_MAX_PAYLOAD = 1ull << 30;
inline constexpr unsigned PGMIO_CONTAINER_MAX_SECTIONS = 256;
inline constexpr unsigned PGMIO_CONTAINER_MAX_CHILDREN = 64;

class PGMIO_DEVICE_FILE_READER {
  public:
    // Reads a programming file into a new bitfield (the caller owns it). The device named by
    // the file is looked up; a raw SRAM bitstream names none and keeps *device as given; a
    // STAPL file leaves *device null. The file-time word and the second path are accepted for
    // callers that pass them. False, with *bitfield untouched and an error naming the file, for
    // a file that is missing, truncated, oversized or inconsistent.
    static bool read_file(const FIO_PATH& path, uint64_t filetime, PGMIO_BITFIELD** bitfield,
                          PGM_DEVICE** device, const std::string& second_path = "none",
                          std::string* error = nullptr);
    // The same from bytes already in memory; name is used in errors.
    static bool read_bytes(const uint8_t* data, size_t size, const std::string& name,
                           PGMIO_BITFIELD** bitfield, PGM_DEVICE** device, std::string* error);
};

class PGMIO_DEVICE_FILE_WRITER {
  public:
    // The container bytes of a bitfield (its device name, kind and sections); empty, with the
    // reason in PGMIO_ERROR::last, when a name in it is not UTF-8.
    static std::vector<uint8_t> to_bytes(const PGMIO_BITFIELD& bitfield);
    static bool write_file(const FIO_PATH& path, const PGMIO_BITFIELD& bitfield,
                           std::string* error = nullptr);
    // A raw SRAM bitstream file made from configuration data.
    static bool write_sram_bitstream(const FIO_PATH& path, const uint8_t* data, size_t n_bytes,
                                     std::string* error = nullptr);
};

// Options of an SRAM file conversion (PGMIO_F2P::convert_sram_files).
struct PGMIO_FILE_OPTIONS {
    // Format of the files written: FIO_EXTENSION_TYPE_INFO::FIO_EXT_PROGRAMMING_FILE (container)
    // or FIO_EXT_SRAM_BITSTREAM (raw bitstream); 0 takes it from the output path's extension.
    int output_type = 0;
};

class PGMIO_F2P {
  public:
    // Writes the SRAM bitstream of every chain element that holds one (elements without SRAM
    // data are skipped) in the format the options select (null options: defaults). One such
    // element goes to path; with several, element k (chain position, from 1) goes to
    // <directory>/<base name>_<k><extension of path>. A container keeps the source's device,
    // other sections and settings (a raw bitstream holds the stream alone); the stream itself
    // is written afresh without pad bits. Every output is built and written to a temporary file
    // before any is put in place; an output that is a link, directory, pipe or device, or one
    // of the chain's own files, is refused. A failure leaves every file that existed before the
    // call as it was and removes only what the call created. False with the reason in
    // PGMIO_ERROR::last (and *error) for a null chain, no SRAM data, an unknown output format,
    // a container asked for an element without an SRAM-configured device, or a failed write.
    static bool convert_sram_files(const std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                   const PGMIO_FILE_OPTIONS* options, const FIO_PATH& path,
                                   std::string* error = nullptr);
    // Every element's SRAM bitstream in chain order (passive-serial daisy chain). Sets *ok;
    // null on failure (reason in PGMIO_ERROR::last). The caller deletes the result.
    static PGMIO_BIT_VECTOR* create_concatenated_bitstream(
        const std::vector<PGM_CHAIN_ELEMENT*>& chain, bool* ok, bool = false, bool = true,
        unsigned = PGMIO_CONFIG_SCHEME_DEFAULT);
    static PGMIO_BIT_VECTOR* create_concatenated_bitstream(
        const std::vector<PGM_CHAIN_ELEMENT*>* chain, bool* ok, bool a = false, bool b = true,
        unsigned s = PGMIO_CONFIG_SCHEME_DEFAULT) {
        if (!chain) {
            if (ok)
                *ok = false;
            return nullptr;
        }
        return create_concatenated_bitstream(*chain, ok, a, b, s);
    }
    // One element's SRAM bitstream after prepad_bits zero bits.
    static PGMIO_BIT_VECTOR* create_concatenated_bitstream(const PGM_CHAIN_ELEMENT* element,
                                                           bool* ok, bool, bool,
                                                           uint32_t prepad_bits,
                                                           unsigned = PGMIO_CONFIG_SCHEME_DEFAULT);
};
