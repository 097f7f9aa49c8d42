// Numbers shared by the data model and its users: device families, instruction-list indices,
// operation bits and programming modes.
#pragma once

#include <cstdint>
#include <string>

// Device family numbers of the device database (data/devices.json). DEV_FAMILY_MAX is the
// first number past them.
enum DEV_FAMILY_ENUM : unsigned {
    DEV_FAMILY_NONE = 0,
    DEV_FAMILY_JTAG_GENERIC = 1,
    DEV_FAMILY_GEN02 = 2,
    DEV_FAMILY_GEN03 = 3,
    DEV_FAMILY_GEN04 = 4,
    DEV_FAMILY_GEN05 = 5,
    DEV_FAMILY_VFA = 6,
    DEV_FAMILY_VFB = 7,
    DEV_FAMILY_VFC = 8,
    DEV_FAMILY_VFD = 9,
    DEV_FAMILY_SERIAL_CONFIG = 10,
    DEV_FAMILY_GEN11 = 11,
    DEV_FAMILY_GEN12 = 12,
    DEV_FAMILY_GEN13 = 13,
    DEV_FAMILY_VFG = 14,
    DEV_FAMILY_VFH = 15,
    DEV_FAMILY_GEN16 = 16,
    DEV_FAMILY_VFJ = 17,
    DEV_FAMILY_VFE = 18,
    DEV_FAMILY_GEN19 = 19,
    DEV_FAMILY_GEN20 = 20,
    DEV_FAMILY_VDN1 = 21,
    DEV_FAMILY_VDN2 = 22,
    DEV_FAMILY_GEN23 = 23,
    DEV_FAMILY_GEN24 = 24,
    DEV_FAMILY_GEN25 = 25,
    DEV_FAMILY_GEN26 = 26,
    DEV_FAMILY_GEN27 = 27,
    DEV_FAMILY_GEN28 = 28,
    DEV_FAMILY_GEN29 = 29,
    DEV_FAMILY_GEN30 = 30,
    DEV_FAMILY_GEN31 = 31,
    DEV_FAMILY_GEN32 = 32,
    DEV_FAMILY_GEN33 = 33,
    DEV_FAMILY_TALVO_CFI = 34,
    DEV_FAMILY_MOPA = 35,
    DEV_FAMILY_NOMAS = 36,
    DEV_FAMILY_NUMIS7 = 37,
    DEV_FAMILY_NASO = 38,
    DEV_FAMILY_NUMOL7 = 39,
    DEV_FAMILY_VDNQ = 40,
    DEV_FAMILY_PEVULI = 41,
    DEV_FAMILY_GEN42 = 42,
    DEV_FAMILY_GEN43 = 43,
    DEV_FAMILY_VFK = 44,
    DEV_FAMILY_VFL = 45,
    DEV_FAMILY_GEN46 = 46,
    DEV_FAMILY_GEN47 = 47,
    DEV_FAMILY_GEN48 = 48,
    DEV_FAMILY_VFM = 49,
    DEV_FAMILY_VFN = 50,
    DEV_FAMILY_VFP = 51,
    DEV_FAMILY_GEN52 = 52,
    DEV_FAMILY_VFR = 53,
    DEV_FAMILY_VF2 = 54,
    DEV_FAMILY_VF5 = 55,
    DEV_FAMILY_GEN56 = 56,
    DEV_FAMILY_NABISU = 57,
    DEV_FAMILY_SOKUS = 58,
    DEV_FAMILY_GEN59 = 59,
    DEV_FAMILY_GEN60 = 60,
    DEV_FAMILY_LOKUDA = 61,
    DEV_FAMILY_UNKNOWN = 62,
    DEV_FAMILY_MAX = 63,
    // Names the engine uses for some of the families above.
    DEV_FAMILY_TIKIS = DEV_FAMILY_NABISU,
    DEV_FAMILY_PUGABON = DEV_FAMILY_LOKUDA,
};

// Device numbers of the device database; user devices get numbers from
// DEV_DEVICE_USER_FIRST upwards.
using DEV_DEVICE_ENUM = unsigned;
inline constexpr DEV_DEVICE_ENUM DEV_DEVICE_NONE = 0;
inline constexpr DEV_DEVICE_ENUM DEV_DEVICE_CFI_BASE = 359;  // CFI device of 2^e Mbit = 359 + e
inline constexpr DEV_DEVICE_ENUM DEV_DEVICE_USER_FIRST = 0x100000;

// Indices into a device's instruction list. Which opcode (if any) an index stands for is the
// device's business; 0x3FF marks an index the device does not define.
enum PGM_INSTR_NAME : unsigned {
    PGM_INSTR_BYPASS = 0,
    PGM_INSTR_SAMPLE_PRELOAD = 1,
    PGM_INSTR_EXTEST = 2,
    PGM_INSTR_IDCODE = 3,
    PGM_INSTR_USERCODE = 4,
    PGM_INSTR_ENABLE_ISP = 5,
    PGM_INSTR_RESERVED_06 = 6,
    PGM_INSTR_DISABLE_ISP = 7,
    PGM_INSTR_PROGRAM_SEQUENCE = 8,
    PGM_INSTR_PROGRAM_MODE = 9,
    PGM_INSTR_ADDRESS_SHIFT = 10,
    PGM_INSTR_ERASE = 11,
    PGM_INSTR_PROGRAM = 12,
    PGM_INSTR_VERIFY_LOW_MARGIN = 13,
    PGM_INSTR_VERIFY_HIGH_MARGIN = 14,
    PGM_INSTR_VERIFY_NORMAL = 15,
    PGM_INSTR_STATUS = 16,
    PGM_INSTR_SILICON_ID = 17,
    PGM_INSTR_START_CONFIGURATION = 18,
    PGM_INSTR_STARTUP = 19,
    PGM_INSTR_RESERVED_20 = 20,
    PGM_INSTR_SILICON_ID_REGISTER = 21,
    PGM_INSTR_CONFIG_IO = 22,
    PGM_INSTR_HUB_DR = 23,
    PGM_INSTR_HUB_IR = 24,
    PGM_INSTR_BGP_ENABLE = 25,
    PGM_INSTR_BGP_DISABLE = 26,
    PGM_INSTR_OVERRIDE = 27,
    PGM_INSTR_RECONFIGURE = 28,
    PGM_INSTR_KEY_FUSE_SELECT = 29,
    PGM_INSTR_KEY_PROGRAM_ENABLE = 30,
    PGM_INSTR_KEY_PROGRAM = 31,
    PGM_INSTR_KEY_PROGRAM_VOLATILE = 32,
    PGM_INSTR_KEY_STATUS = 33,
    PGM_INSTR_FUSE_PROGRAM = 34,
    PGM_INSTR_FUSE_PROGRAM_VOLATILE = 35,
    PGM_INSTR_TAMPER_FUSE_PROGRAM = 36,
    PGM_INSTR_KEY_PROGRAM_MODE = 37,
    PGM_INSTR_APF_ENGAGE = 38,
    PGM_INSTR_APF_DISENGAGE = 39,
    PGM_INSTR_FACTORY = 40,
    PGM_INSTR_RESERVED_41 = 41,
    PGM_INSTR_RESERVED_42 = 42,
    PGM_INSTR_SETUP_ERASE = 43,
    PGM_INSTR_RESERVED_44 = 44,
    PGM_INSTR_FLASH_PROGRAM_WORD = 45,
    PGM_INSTR_RESERVED_46 = 46,
    PGM_INSTR_FLASH_ERASE = 47,
    PGM_INSTR_FLASH_ERASE_STATUS = 48,
    PGM_INSTR_RESERVED_49 = 49,
    PGM_INSTR_RESERVED_50 = 50,
    PGM_INSTR_RESERVED_51 = 51,
    PGM_INSTR_KEY_FUSE_ENABLE = 52,
    PGM_INSTR_TAMPER_ENABLE = 53,
    PGM_INSTR_TAMPER_PROGRAM = 54,
    PGM_INSTR_RESERVED_55 = 55,
    PGM_INSTR_RESERVED_56 = 56,
    PGM_INSTR_RESERVED_57 = 57,
    PGM_INSTR_RESERVED_58 = 58,
    PGM_INSTR_RESERVED_59 = 59,
    PGM_INSTR_RESERVED_60 = 60,
    PGM_INSTR_RESERVED_61 = 61,
    PGM_INSTR_RESERVED_62 = 62,
    PGM_INSTR_RESERVED_63 = 63,
    PGM_INSTR_RESERVED_64 = 64,
    PGM_INSTR_RESERVED_65 = 65,
    PGM_INSTR_RESERVED_66 = 66,
    PGM_INSTR_MAX = 67,
};
inline constexpr uint32_t PGM_INSTR_UNDEFINED = 0x3FF;
inline constexpr unsigned PGM_INSTR_CODE_BITS = 10;

// Operation bits of a chain element.
enum PGM_OP : uint32_t {
    PGM_OP_PROGRAM = 0x01,
    PGM_OP_VERIFY = 0x02,
    PGM_OP_BLANK_CHECK = 0x04,
    PGM_OP_EXAMINE = 0x08,
    PGM_OP_SECURE = 0x10,
    PGM_OP_READ_CHECKSUM = 0x20,
    PGM_OP_ISP_CLAMP = 0x40,
    PGM_OP_ERASE = 0x80,
};

// Flash blocks of a device with on-chip user and configuration flash.
enum PGM_FLASH_BLOCK_TYPE : unsigned {
    PGM_FLASH_BLOCK_INVALID = 0,
    PGM_FLASH_BLOCK_UFM1 = 1,
    PGM_FLASH_BLOCK_UFM0 = 2,
    PGM_FLASH_BLOCK_CFM2 = 3,
    PGM_FLASH_BLOCK_CFM1 = 4,
    PGM_FLASH_BLOCK_CFM0 = 5,
};

enum PGM_PROGRAMMING_MODE : unsigned {
    PGM_MODE_DOWNLOAD = 0,
    PGM_MODE_IN_SOCKET = 1,
    PGM_MODE_JTAG = 2,
    PGM_MODE_ASC = 3,
};

enum PGMIO_CONFIG_SCHEME : unsigned {
    PGMIO_CONFIG_SCHEME_DEFAULT = 0,
};

// Operation names as chain files write them ("PROGRAM", ...), and back. Unknown names give 0.
const char* pgm_op_name(uint32_t single_bit);
uint32_t pgm_op_from_name(const std::string& name);
const char* pgm_mode_name(PGM_PROGRAMMING_MODE mode);
// False when the text names no mode.
bool pgm_mode_from_name(const std::string& name, PGM_PROGRAMMING_MODE* mode);
