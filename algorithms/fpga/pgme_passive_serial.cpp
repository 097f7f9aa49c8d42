// Passive-serial download: every SRAM device of a daisy chain configured in one stream. The
// data model joins the devices' bitstreams in chain order, the JTAG server clocks them out over
// the cable's passive-serial pins and reports progress as bits go out.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgmio_error.h>
#include <kelvo/pgmio_file.h>

#include "pgme_engine.h"
#include "pgme_error.h"
#include "pgme_messages.h"

namespace {

// 1-based number of the element whose stream holds bit `bits_sent` (the first one not wholly
// taken); 0 when every element's stream fits in what was sent.
unsigned failing_device(const std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned bits_sent) {
    uint64_t sum = 0;
    for (unsigned i = 0; i < chain.size(); ++i) {
        sum += chain[i]->get_bitstream_size(false);
        if (sum > bits_sent) {
            return i + 1;
        }
    }
    return 0;
}

}  // namespace

bool PGME_PROGRAMMER::configure_sram(std::vector<PGM_CHAIN_ELEMENT*>* chain) {
    PGME_ASSERT(chain != NULL);
    bool ok = false;
    PGMIO_ERROR::clear();
    std::unique_ptr<PGMIO_BIT_VECTOR> bitstream(PGMIO_F2P::create_concatenated_bitstream(
        chain, &ok, false, true, PGMIO_CONFIG_SCHEME_DEFAULT));
    if (!ok || !bitstream) {
        // The data model says why (an element without a stream, ...): the user must see it.
        const std::string why = PGMIO_ERROR::last();
        pgme_post(make_EPGME_PROCESSING_ERROR(
            why.empty() ? std::string("no passive-serial bitstream for the chain") : why));
        pgme_post(make_EPGME_CONFIGURATION_FAILED());
        return false;
    }

    ZEP_CHAIN* zep_chain = get_chain_id();
    const unsigned total = bitstream->n_bits();
    unsigned bits_sent = 0;
    ZEP_OPEN* open = nullptr;
    bool locked = false;

    // The chain lock is held only around the open; the handle lock covers the download.
    ZEP_ERROR code = zep_lock_chain(zep_chain, PGME_LOCK_TIMEOUT_MS);
    if (code == ZEP_OK) {
        code = zep_open_entire_device_chain(zep_chain, &open, ZEP_CHAIN_PASSIVE_SERIAL,
                                            PGME_APPLICATION_NAME);
        if (code != ZEP_OK) {
            open = nullptr;
        }
        const ZEP_ERROR unlock = zep_unlock_chain(zep_chain);
        if (unlock != ZEP_OK) {
            report_zep_error(unlock);
        }
    }
    if (code == ZEP_OK) {
        code = zep_lock(open, PGME_LOCK_TIMEOUT_MS, 1);
        locked = code == ZEP_OK;
        if (locked) {
            PGME_PROGRESS_CONTEXT context{this, total};
            zep_register_progress_callback(open, &PGME_PROGRAMMER::progress_callback, &context);
            code =
                zep_passive_serial_download(open, bitstream->get_base_address(), total, &bits_sent);
            // The context lives on this frame: the hook must be gone before it is.
            zep_register_progress_callback(open, nullptr, nullptr);
        }
    }
    // A handle the server could not give back is reported and fails the run, as on the JTAG
    // road: the cable stays held.
    bool released = true;
    if (open != nullptr) {
        if (locked) {
            const ZEP_ERROR unlock = zep_unlock(open);
            if (unlock != ZEP_OK) {
                report_zep_error(unlock);
                released = false;
            }
        }
        const ZEP_ERROR close = zep_close_device(open);
        if (close != ZEP_OK) {
            report_zep_error(close);
            released = false;
        }
    }

    bool result = false;
    if (code == ZEP_ERR_PS_RESET || code == ZEP_ERR_NOT_RESPONDING) {
        if (bits_sent == 0) {
            pgme_post(make_EPGME_PASSIVESERIAL_NODATASENT());
        } else if (bits_sent >= total) {
            pgme_post(make_EPGME_CONDONE_ERROR());
        } else {
            pgme_post(make_EPGME_PASSIVESERIAL_FAILED(bits_sent));
            const unsigned device = failing_device(*chain, bits_sent);
            if (device != 0) {
                pgme_post(make_EPGME_PASSIVESERIAL_FAILED_INDEX(device));
            }
        }
    } else if (code == ZEP_OK) {
        if (released) {
            pgme_post(make_IPGME_CONFIGURATION_SUCCEEDED(static_cast<unsigned>(chain->size())));
            result = true;
        }
    } else {
        report_zep_error(code);
    }
    if (!result) {
        pgme_post(make_EPGME_CONFIGURATION_FAILED());
    }
    return result;
}
