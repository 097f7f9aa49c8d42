// Error reporting of the engine: failed JTAG-server and debug-hub calls become one posted user
// message, broken invariants become internal errors, and progress notes go to the debug trace.
#pragma once

#include <murla/msg.h>
#include <pirule/sld.h>
#include <vesk/zep.h>

// Posts the message for a failed zep_ call. Codes 0 and 80 post nothing; the caller still treats
// 80 as a failure.
void report_zep_error(ZEP_ERROR code);

// Posts the message for a failed sld_ call; 0 posts nothing.
void report_sld_error(SLD_ERROR code);

// printf-style trace at debug level 2 under the component "PGME".
void pgme_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A broken invariant: reports the failed expression with this source file and line and does not
// return.
#define PGME_ASSERT(expr)                                                  \
    do {                                                                   \
        if (!(expr)) {                                                     \
            MSG_INTERNAL_ERROR::report(#expr, "PGME", __FILE__, __LINE__); \
        }                                                                  \
    } while (0)

// An internal error described by a sentence, such as "virtual function not defined".
#define PGME_INTERNAL_ERROR(sentence) \
    MSG_INTERNAL_ERROR::report(sentence, "PGME", __FILE__, __LINE__)
