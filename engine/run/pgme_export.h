/* The engine's plain C entry points, for callers that hold no chain of their own. This header
 * compiles as C and as C++; the functions never let an exception reach the caller. */
#ifndef PGME_EXPORT_H
#define PGME_EXPORT_H

#ifdef __cplusplus
#include <vector>
class PGM_CHAIN_ELEMENT;
/* The host's element vector. */
typedef std::vector<PGM_CHAIN_ELEMENT*> PGME_ELEMENT_VECTOR;
extern "C" {
#else
#include <stdbool.h>
/* Opaque to C: a C caller passes on what a C++ host gave it. */
typedef struct PGME_ELEMENT_VECTOR PGME_ELEMENT_VECTOR;
#endif

struct ZEP_CHAIN;

#define PGME_EXPORT __attribute__((visibility("default")))

/* Programs the device at device_index (0 = nearest TDI) of the physical chain behind the cable
 * hardware_id. file_or_image is the path of a programming file or a programming-file container
 * held in memory (written to a temporary file for the run, removed afterwards). The other
 * positions take part with no operation. operation_mask 0xFFFFFFFF keeps the operations the file
 * gives; any other value is given to the flash children of the device, and with its top bit set
 * the device itself does nothing. percent (may be null) receives each new percent; the caller
 * must not touch it until the call returns. sram_result (may be null) receives the SRAM
 * configuration result. True when the run succeeded. */
PGME_EXPORT bool pgme_program_device_in_chain(unsigned long hardware_id, unsigned device_index,
                                              const char* file_or_image, unsigned* percent,
                                              unsigned operation_mask, unsigned long* sram_result);

/* pgme_program_device_in_chain with the file's own operations; the outcome is also stored in
 * *result when result is not null. */
PGME_EXPORT bool pgme_export_program_device_in_chain(unsigned long hardware_id,
                                                     unsigned device_index,
                                                     const char* file_or_image, unsigned* percent,
                                                     bool* result);

/* Recognises the engineering sample of the die-type-678 FPGA in the host's chain by the length
 * of its boundary-scan register; such an element gets the sample's device and display name.
 * False on any JTAG-server error (everything opened is closed again); posts nothing. */
PGME_EXPORT bool pgme_check_for_x4v_device(struct ZEP_CHAIN* chain, PGME_ELEMENT_VECTOR* elements);

#ifdef __cplusplus
}
#endif

#endif
