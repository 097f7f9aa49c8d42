// Message catalogue of the engine: one factory per message id. A factory returns a new message
// owned by the caller, who posts it and deletes it (pgme_post does both). Integer arguments are
// unsigned, text arguments strings, in placeholder order.
#pragma once

#include <murla/msg.h>

#include <cstddef>
#include <string>

// Registration record of the ids (numbers and kind codes: 0 error, 1 information, 2 warning),
// in registration order. The prompt id is not registered.
extern const unsigned pgme_msg_numbers[];
// Entry i holds the kind code of the id in entry i of pgme_msg_numbers, so the two arrays have to
// keep the same length and order. An id inserted in one and not in the other would shift the kind
// of every id after it. The order is that of registration and need not be ascending, so look a
// number up with a linear scan and use the index found here. The prompt id has no entry and no
// code among 0, 1 and 2, so a lookup must cope with finding nothing.
extern const int pgme_msg_kinds[];
// Number of entries in each of the two arrays above. They are declared without a bound, so a file
// that includes this header cannot take their size with sizeof or a range-based for and has to
// stop at this count: valid indices run from 0 to pgme_msg_count - 1. Adding or removing an id
// therefore means changing the numbers, the kinds and this count together. The prompt id is not
// part of the count, so the count is not the number of factories declared below.
extern const std::size_t pgme_msg_count;

// Posts the message and deletes it; a null pointer is ignored.
void pgme_post(MSG_BASE* msg);

// 209000
MSG_BASE* make_EPGME_JAM_DEVICE_VERIFY_ERROR();
// 209001
MSG_BASE* make_EPGME_JAM_DEVICE_IDCODE_ERROR();
// 209002
MSG_BASE* make_EPGME_JAM_DEVICE_BLANK_CHECK_ERROR();
// 209004
MSG_BASE* make_EPGME_PROCESSING_ERROR(const std::string& arg1);
// 209005
MSG_BASE* make_IPGME_JBI_MESSAGE(const std::string& arg1);
// 209006
MSG_BASE* make_IPGME_JBI_DUMMY_MESSAGE(const std::string& arg1);
// 209007
MSG_BASE* make_IPGME_CONFIGURATION_SUCCEEDED(unsigned arg1);
// 209008
MSG_BASE* make_EPGME_CONFIGURATION_FAILED();
// 209009
MSG_BASE* make_EPGME_PASSIVESERIAL_NODATASENT();
// 209010
MSG_BASE* make_EPGME_PASSIVESERIAL_FAILED(unsigned arg1);
// 209011
MSG_BASE* make_IPGME_OPERATION_SUCCEEDED();
// 209012
MSG_BASE* make_EPGME_OPERATION_FAILED();
// 209013
MSG_BASE* make_EPGME_CONDONE_ERROR();
// 209014
MSG_BASE* make_EPGME_DEVICE_CONDONE_ERROR(unsigned arg1);
// 209015
MSG_BASE* make_EPGME_DEVICE_IDCODE_ERROR(unsigned arg1, const std::string& arg2,
                                         const std::string& arg3);
// 209016
MSG_BASE* make_IPGME_JTAG_CONFIG_STARTED(unsigned arg1);
// 209017
MSG_BASE* make_IPGME_DISPLAY_IDCODE(unsigned arg1, const std::string& arg2);
// 209018
MSG_BASE* make_IPGME_DISPLAY_SIID(unsigned arg1, const std::string& arg2);
// 209019
MSG_BASE* make_IPGME_PERFORMING_BLANK_CHECK();
// 209020
MSG_BASE* make_IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE(unsigned arg1);
// 209021
MSG_BASE* make_IPGME_PERFORMING_VERIFY(const std::string& arg1);
// 209022
MSG_BASE* make_IPGME_PERFORMING_VERIFY_ON_DEVICE(const std::string& arg1, unsigned arg2);
// 209023
MSG_BASE* make_IPGME_PERFORMING_PROGRAM();
// 209024
MSG_BASE* make_IPGME_PERFORMING_PROGRAM_ON_DEVICE(unsigned arg1);
// 209025
MSG_BASE* make_EPGME_DEVICE_SIID_ERROR(unsigned arg1);
// 209026
MSG_BASE* make_EPGME_DEVICE_BLANK_CHECK_ERROR(unsigned arg1);
// 209027
MSG_BASE* make_EPGME_DEVICE_VERIFY_ERROR(unsigned arg1);
// 209028
MSG_BASE* make_IPGME_OPERATION_CANCELLED();
// 209029
MSG_BASE* make_EPGME_VINIX_OPEN_PROGRAMMER_FAILURE();
// 209030
MSG_BASE* make_EPGME_HARDWARE_UNAVAILABLE(const std::string& arg1);
// 209031
MSG_BASE* make_EPGME_CHAIN_LENGTH_MISMATCH(unsigned arg1, unsigned arg2);
// 209032
MSG_BASE* make_EPGME_OUT_OF_MEMORY();
// 209033
MSG_BASE* make_IPGME_SERVER_ERROR();
// 209034
MSG_BASE* make_EPGME_NET_DOWN();
// 209035
MSG_BASE* make_EPGME_CHAIN_IN_USE();
// 209036
MSG_BASE* make_EPGME_UNKNOWN_HARDWARE();
// 209037
MSG_BASE* make_EPGME_SERVER_HARDWARE_UNAVAILABLE();
// 209038
MSG_BASE* make_IPGME_PERFORMING_EXAMINE();
// 209039
MSG_BASE* make_IPGME_PERFORMING_EXAMINE_ON_DEVICE(unsigned arg1);
// 209040
MSG_BASE* make_EPGME_BAD_JTAG_CHAIN();
// 209041
MSG_BASE* make_EPGME_PORT_IN_USE();
// 11098
MSG_BASE* make_EPGME_HARDWARE_IS_DISABLED();
// 209042
MSG_BASE* make_EPGME_DEVICE_IN_USE(const std::string& arg1);
// 209043
MSG_BASE* make_IPGME_PERFORMING_ERASE_ON_DEVICE(unsigned arg1);
// 209044
MSG_BASE* make_IPGME_PERFORMING_ERASE(const std::string& arg1);
// 209045
MSG_BASE* make_EPGME_BACKWARDS_CHECK_ERROR();
// 209046
MSG_BASE* make_EPGME_WRONG_ADAPTER_ERROR(const std::string& arg1);
// 209047
MSG_BASE* make_EPGME_UNSUPPORTED_ADAPTER();
// 209048
MSG_BASE* make_EPGME_OPERATION_FAILED_FOR_DEVICE(const std::string& arg1, unsigned arg2);
// 209050
MSG_BASE* make_EPGME_SOCKET_EMPTY();
// 209051
MSG_BASE* make_EPGME_MULTIPLE_DEVICES();
// 209052
MSG_BASE* make_EPGME_NOT_RESPONDING();
// 209053
MSG_BASE* make_EPGME_UNEXPECTED_ERROR(unsigned arg1);
// 209054
MSG_BASE* make_EPGME_UNSUPPORTED_COMPATIBILTY_MODE(const std::string& arg1,
                                                   const std::string& arg2);
// 209055
MSG_BASE* make_EPGME_MULTIPLE_CHAINS();
// 209056
MSG_BASE* make_EPGME_PASSIVESERIAL_FAILED_INDEX(unsigned arg1);
// 209057
MSG_BASE* make_EPGME_MUTLIPLE_EXAMINE();
// 209058
MSG_BASE* make_EPGME_FAILED_CONTINUITY();
// 209060
MSG_BASE* make_IPGME_PROG_START_TIME(const std::string& arg1);
// 209061
MSG_BASE* make_IPGME_PROG_END_TIME(const std::string& arg1);
// 209062
MSG_BASE* make_EPGME_SFL_NOT_FOUND(unsigned arg1);
// 209064
MSG_BASE* make_EPGME_FLASH_ACCESS_TIME_OUT();
// 209065
MSG_BASE* make_EPGME_UNABLE_TO_DEFINE_NO_IDCODE_DEVICE(const std::string& arg1, unsigned arg2,
                                                       unsigned arg3);
// 209066
MSG_BASE* make_EPGME_UNKNOWN_JTAG_IR_LENGTH(const std::string& arg1, unsigned arg2);
// 209067
MSG_BASE* make_EPGME_CFI_IP_SIZE_MISMATCH(unsigned arg1, unsigned arg2);
// 209068
MSG_BASE* make_EPGME_CFI_POF_SIZE_MISMATCH(unsigned arg1, unsigned arg2);
// 209069
MSG_BASE* make_EPGME_IP_POF_SIZE_MISMATCH(unsigned arg1, unsigned arg2);
// 209070
MSG_BASE* make_WPGME_WARN_CFI_IP_SIZE_MISMATCH(unsigned arg1, unsigned arg2, unsigned arg3);
// 209071
MSG_BASE* make_IPGME_PERFORMING_KEY_SECURE_PROGRAM_ON_DEVICE(const std::string& arg1,
                                                             unsigned arg2);
// 209072
MSG_BASE* make_EPGME_SFL_VERSION_INCONSISTENCE();
// 209073
MSG_BASE* make_EPGME_PGME_SRAM_DEVICE_TOO_LARGE(const std::string& arg1, unsigned arg2);
// 209074
MSG_BASE* make_WPGME_PGME_SPI_SPECIAL_SUPPORT(unsigned arg1, unsigned arg2, unsigned arg3);
// 209075
MSG_BASE* make_EPGME_SFL_GRANTED_FAILED(unsigned arg1);
// 209077
MSG_BASE* make_EPGME_SECTOR_PROTECT_ERROR();
// 209078
MSG_BASE* make_WPGME_WARN_POF_SIZE_IS_SMALLER_THAN_CFI_FLASH_SIZE(unsigned arg1, unsigned arg2,
                                                                  unsigned arg3);
// 209079
MSG_BASE* make_EPGME_QPFL_POF_SIZE_MISMATCH(unsigned arg1, unsigned arg2);
// 209080
MSG_BASE* make_EPGME_INCOMPATIBLE_SFL_IP(unsigned arg1, unsigned arg2);
// 11504
MSG_BASE* make_EPGME_TIKIS_SOKUS_ERROR(unsigned arg1);
// 11708
MSG_BASE* make_EPGME_DEVICE_SLD_ERROR(unsigned arg1);
// 12872
MSG_BASE* make_EPGME_PR_ACCESS_TIMEOUT();
// 12895
MSG_BASE* make_IPGME_PR_MESSAGE(const std::string& arg1);
// 12897
MSG_BASE* make_EPGME_PR_ERROR_MESSAGE(const std::string& arg1);
// 12896
MSG_BASE* make_EPGME_PR_IP_NOT_IN_CHAIN();
// 12898
MSG_BASE* make_IPGME_PARTIAL_RECONFIG_STARTED(unsigned arg1);
// 16139
MSG_BASE* make_WPGME_ENFORCE_FULLCHIP_OPERATION(unsigned arg1);
// 16280
MSG_BASE* make_EPGME_INCONSISTENT_MULTI_SPI_FLASH(unsigned arg1);
// 16281
MSG_BASE* make_EPGME_MISMATCH_SFL_FLASH_SETUP(unsigned arg1, unsigned arg2, unsigned arg3,
                                              unsigned arg4, unsigned arg5);
// 16284
MSG_BASE* make_EPGME_DOES_NOT_SUPPORT_MULTI_FLASH(unsigned arg1);
// 16328
MSG_BASE* make_WPGME_USERMODE_BACKGROUND_PROG();
// 18591
MSG_BASE* make_EPGME_CANT_RECOGNIZE_FLASH_DEVICE(unsigned arg1);
// 18839
MSG_BASE* make_WPGME_SKIP_SECURED_FUSE_PROGRAM(unsigned arg1);
// 209076
MSG_BASE* make_OPGME_SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN();
