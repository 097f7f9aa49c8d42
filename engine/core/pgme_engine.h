// The programmer object: what a host holds for one programming session. It owns the selected
// cable's hardware record, the host's progress outlets (callback and percent word), the
// user-stop flag with the mutex that guards it, and the soft-processor flash programmer.
// Every algorithm of a run keeps a pointer to its owner programmer to report progress and to
// poll the user-stop flag.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <murla/msg.h>
#include <retibor/kavel2.h>
#include <sogavi/thr.h>
#include <vesk/zep.h>

#include "pgme_types.h"

class PGME_PROGRAMMER;

// The loader function found behind a configured FPGA: its debug-hub node id. The older
// quad-SPI and NAND ids count only under the setting "pgm_enable_old_pfl_node_id".
enum PGM_JIC_ID : unsigned {
    PGM_JIC_NONE = 0,
    PGM_JIC_SFL = 4,
    PGM_JIC_PFL = 5,
    PGM_JIC_QPFL_OLD = 6,
    PGM_JIC_NPFL_OLD = 7,
    PGM_JIC_QPFL = 11,
    PGM_JIC_NPFL = 12,
};

// Most flashes cascaded behind one device's serial or quad-SPI loader.
inline constexpr unsigned PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT = 3;

// The host's progress callback: a whole percentage.
typedef void (*PGME_PROGRESS_FUNC)(unsigned percent);

// Context of the progress hook registered with the JTAG server during a passive-serial download:
// percent = done * 100 / total.
struct PGME_PROGRESS_CONTEXT {
    PGME_PROGRAMMER* programmer;
    unsigned total;
};

class PGME_PROGRAMMER {
  public:
    // Creates the mutex and the soft-processor flash programmer (std::bad_alloc when either
    // cannot be made; nothing is left behind then).
    PGME_PROGRAMMER();
    ~PGME_PROGRAMMER();
    PGME_PROGRAMMER(const PGME_PROGRAMMER&) = delete;
    PGME_PROGRAMMER& operator=(const PGME_PROGRAMMER&) = delete;

    // Hardware ------------------------------------------------------------------------------

    // Replaces the hardware record with the server's record of this cable; an unknown cable
    // (or any server error) leaves no record. True when a record remains.
    bool set_hardware(unsigned long persistent_id);
    // Whether a record is present; locks nothing.
    bool request_hardware();
    // Always true; frees nothing.
    bool release_hardware();
    // Fields of the record, or null / 0 without one.
    ZEP_CHAIN* get_chain_id() const;
    unsigned long get_zep_pid() const;
    const char* get_zep_hardware_name() const;
    unsigned long get_zep_feautures() const;
    // The whole record (null without one): location and bracketed texts for cable texts.
    const ZEP_HARDWARE* get_zep_hardware() const { return m_hardware.get(); }

    KAVEL2_PROGRAMMER_ENGINE* get_kavelii_programmer() { return m_kavelii.get(); }

    // Progress ------------------------------------------------------------------------------

    void set_progress_func(PGME_PROGRESS_FUNC func) { m_progress_func = func; }
    PGME_PROGRESS_FUNC get_progress_func() const { return m_progress_func; }
    // The host's word that receives each new percent (null clears it).
    void set_external_progress_meter(unsigned* percent_word) { m_percent_word = percent_word; }
    unsigned* get_external_progress_meter() const { return m_percent_word; }
    // Passes percent to the host when it differs from g_last_percent: calls the progress
    // function (when set), stores it in g_last_percent and writes the percent word (when set).
    void set_percent_complete(unsigned percent);

    // User stop -----------------------------------------------------------------------------

    // Both under the mutex: the host may set the flag from another thread during a run.
    void set_user_stop(bool stop);
    bool get_user_stop();
    // For components that poll the stop flag through a pointer (the unified engine): atomic,
    // since such reads are not under the mutex.
    const std::atomic<bool>* get_user_stop_ptr() const { return &m_user_stop; }

    // Run and query operations (engage, chain legality, passive-serial download, chain-file and
    // output-file front ends, flash-name queries, silicon-id query, soft-processor flash) are
    // declared below by the pieces that implement them.

    // Run driver, chain legality and passive-serial download (pgme_engage.cpp,
    // pgme_chain_legality.cpp, pgme_configure_sram.cpp).

    // Runs one programming request over the host's chain: start and end messages, the road of
    // the mode, the family phases in their fixed order and the outcome. Numbers the elements
    // and may change their masks and programming data; never takes ownership. two_pass and
    // sram_result go to the SRAM configuration of a JTAG run. An internal error becomes a
    // failed run with its message posted, never an exception.
    bool engage(PGM_PROGRAMMING_MODE mode, std::vector<class PGM_CHAIN_ELEMENT*>* chain,
                bool two_pass, unsigned long* sram_result);
    // May this device, with a file of this extension (with or without its dot), be handled in
    // this mode? On true *legal_mask receives the operations the user may choose; on false it
    // is left alone. In JTAG mode a serial configuration device without a file gets the
    // narrower mask 0x8C while no_file_narrow is clear, and is refused while it is set;
    // lokuda_program_only makes any LOKUDA file program-only.
    static bool device_is_legal(PGM_PROGRAMMING_MODE mode, const class PGM_DEVICE* device,
                                unsigned* legal_mask, std::string extension, bool no_file_narrow,
                                bool lokuda_program_only);

  private:
    // Numbers the elements in vector order and refuses the chain at the first element whose
    // operations the mode does not allow (later elements keep their positions).
    bool check_chain(PGM_PROGRAMMING_MODE mode, std::vector<class PGM_CHAIN_ELEMENT*>* chain);
    // Configures every SRAM device of a passive-serial daisy chain in one stream.
    bool configure_sram(std::vector<class PGM_CHAIN_ELEMENT*>* chain);
    // engage up to its end message.
    bool engage_run(PGM_PROGRAMMING_MODE mode, std::vector<class PGM_CHAIN_ELEMENT*>* chain,
                    bool two_pass, unsigned long* sram_result);

  public:
    // Chain-file, output-file and device-lookup front ends (pgme_front_ends.cpp): each returns
    // the data model's result unchanged and posts nothing itself.

    // PGMIO_CDF::read. callback is a PGM_UPDATE_DEVICE_CALLBACK or nullptr (the two forms
    // pgme_front_ends.cpp provides), so that this header needs no chain-file include.
    template <typename CALLBACK>
    bool read_cdf(const class FIO_PATH& path, PGM_PROGRAMMING_MODE& mode,
                  std::vector<class PGM_CHAIN_ELEMENT*>& elements, CALLBACK callback,
                  bool load_files);
    bool write_cdf(const class FIO_PATH& path, PGM_PROGRAMMING_MODE mode,
                   const std::vector<class PGM_CHAIN_ELEMENT*>& elements);
    // Obsolete: always an internal error.
    static bool old_read_cdf(const class FIO_PATH& path, PGM_PROGRAMMING_MODE& mode,
                             std::vector<class PGM_CHAIN_ELEMENT*>& elements);
    // STAPL source output of the chain (PGMIO_JAM).
    bool generate_jam_files(std::vector<class PGM_CHAIN_ELEMENT*>* elements,
                            const class FIO_PATH& path);
    // SVF output of the chain (PGMIO_SVF with a, b and c, always for a 10 MHz TCK).
    bool generate_svf_files(std::vector<class PGM_CHAIN_ELEMENT*>* elements,
                            const class FIO_PATH& path, int a, bool b, std::string text, int c);
    // PGMIO_F2P::convert_sram_files: the chain's SRAM bitstreams in the format the options
    // select.
    bool convert_sram_files(const std::vector<class PGM_CHAIN_ELEMENT*>* elements,
                            const struct PGMIO_FILE_OPTIONS* options, const class FIO_PATH& path);
    // PGM_CHAIN_ELEMENT::create_chain_element (element, y, no path, x, scheme, false, z).
    bool lookup_device(class PGM_CHAIN_ELEMENT* element, PGMIO_CONFIG_SCHEME scheme, bool x, bool y,
                       bool z);
    // Reads the element's programming file and gives the element its data and device (a
    // null element is an internal error).
    static bool old_lookup_device(class PGM_CHAIN_ELEMENT* element);

    // Soft-processor flash front end (pgme_ufp.cpp): hands each flash child of the element to
    // the soft-processor flash programmer and runs it while ok holds. Returns the new run flag;
    // with ok false nothing is executed and false is returned.
    bool do_ufp(class PGM_CHAIN_ELEMENT* element, bool ok);

    // Silicon-id query for auto-detect (pgme_siid.cpp): opens the device at chain position
    // `position` privately, reads its ten-character silicon id into siid (replaced only when
    // all five words were read) and, for an id "MORVIX..04..", checks whether the device is a
    // VDNE (vdne). True when the id begins with "MORVIX" and every later step succeeded. The
    // handle is unlocked and closed on every path; nothing is posted. An empty name or a name
    // the database does not know is an internal error; without hardware: false.
    bool get_nabisu_siid(ZEP_HARDWARE* hardware, std::string name, std::string& siid,
                         ZEP_DEVICE* unused_device, unsigned long unused, unsigned long position,
                         bool& vdne);

    // Flash-name queries (pgme_name_queries.cpp): which flash sits behind the loader function
    // of a configured FPGA. Each builds the loader for the kind of flash over the host's
    // elements, runs only its identification and gives the node and devices back before it
    // returns; none posts a message about the flash it finds or misses (faults of the JTAG
    // server or debug hub are reported as on every road). device_index is a chain position;
    // the elements are numbered in vector order. An unidentified flash gives an empty name.

    // The generic name of the CFI flash behind the parallel flash loader ("CFI_64Mb",
    // "2*CFI_512Mb" for a pair of x16 chips used as one).
    std::string get_cfi_name(std::vector<class PGM_CHAIN_ELEMENT*> elements, unsigned device_index);
    // The generic names of the first n flashes behind that loader; names is left empty when
    // one of them cannot be named.
    void get_cfi_name_list(std::vector<std::string>* names,
                           std::vector<class PGM_CHAIN_ELEMENT*> elements, unsigned device_index,
                           unsigned n_flash);
    // How many flashes the loader drives (0 when no loader answers).
    unsigned get_n_cfi_flash(std::vector<class PGM_CHAIN_ELEMENT*> elements, unsigned device_index);
    // The generic name of the NAND flash behind the NAND loader ("NAND_256Mb").
    std::string get_npfl_device_name(std::vector<class PGM_CHAIN_ELEMENT*> elements,
                                     unsigned device_index);
    // The name of the quad-SPI flash behind the quad-SPI loader ("QSPI_8Mb", "QSPI_8Mb*2").
    std::string get_qpfl_device_name(std::vector<class PGM_CHAIN_ELEMENT*> elements,
                                     unsigned device_index);
    // The generic name of the serial configuration flash behind the serial flash loader
    // (get_generic_qspi_name of the loader's name, "VDNS16" style names unchanged); with the
    // setting "pgme_sfl_legacy_auto_detect_flow" the name comes from the flash's silicon-id
    // byte instead.
    std::string get_jic_device_name_from_id(std::vector<class PGM_CHAIN_ELEMENT*> elements,
                                            unsigned device_index);
    // "QSPI<n>MB" / "QSPI<n>GB" for a serial flash name of a known vendor ("MT25QU01G",
    // "S25FL128*2"); any name it cannot read, or one below 128 Mbit, comes back unchanged.
    static std::string get_generic_qspi_name(std::string name);
    // The loader function the FPGA of this element carries, by its debug-hub node id
    // (PGM_JIC_ID); PGM_JIC_NONE when none. device_count and device_names (both or neither)
    // cache the debug hub's device list between calls: a cached list that names the element's
    // position is used, else the list is read and stored. A hub error posts
    // EPGME_UNEXPECTED_ERROR and clears the cache.
    PGM_JIC_ID check_for_jic_ip(class PGM_CHAIN_ELEMENT* element, const char* hardware_name,
                                unsigned long* device_count, const char* const** device_names);

  private:
    friend struct PGME_PROGRAMMER_TEST_ACCESS;

    // Progress hook of the passive-serial download; context is a PGME_PROGRESS_CONTEXT and
    // done the server's absolute bit count. A total of 0 reports nothing.
    static void progress_callback(void* context, unsigned done);

    PGME_PROGRESS_FUNC m_progress_func = nullptr;
    THR_MUTEX m_mutex = nullptr;
    std::unique_ptr<ZEP_HARDWARE> m_hardware;
    std::atomic<bool> m_user_stop{false};
    unsigned* m_percent_word = nullptr;
    std::unique_ptr<KAVEL2_PROGRAMMER_ENGINE> m_kavelii;
};

// Runs body (a callable returning R) for an exported entry point. A broken invariant raised
// inside the engine (MSG_INTERNAL_ERROR) never leaves the entry point as an exception: it is
// posted as "Programming error: ..." (EPGME_PROCESSING_ERROR, with the failed expression, the
// component and the source place) and `failure` is returned instead.
//
//   bool ok = pgme_guarded(false, [&] { return programmer.engage(...); });
template <typename R, typename F>
R pgme_guarded(R failure, F&& body);

// Posts the message for a caught internal error (used by pgme_guarded).
void pgme_post_internal_error(const char* expression, const char* component, const char* file,
                              int line);

template <typename R, typename F>
R pgme_guarded(R failure, F&& body) {
    try {
        return body();
    } catch (const MSG_INTERNAL_ERROR& e) {
        pgme_post_internal_error(e.expression().c_str(), e.component().c_str(), e.file().c_str(),
                                 e.line());
        return failure;
    }
}
