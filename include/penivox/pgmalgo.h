// Penivox: the suite's unified algorithm engine, as the unified-engine bridge uses it. Engine
// elements wrap chain devices; operation keys (texts) select engine algorithms from the
// engine's own registry (data/penivox.json); an algorithm object runs on the caller's thread
// over the JTAG server's zep_ calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <kelvo/pgm_types.h>
#include <vesk/zep.h>

enum PGMALGO_ENGINE_TYPE : unsigned {
    PGMALGO_ENGINE_FILE = 0,     // the element's own programming file
    PGMALGO_ENGINE_PR_FILE = 1,  // its partial-reconfiguration file
    PGMALGO_ENGINE_TEST = 2,     // the generic test key
};

class PGMALGO_ELEMENT {
  public:
    PGMALGO_ELEMENT(DEV_FAMILY_ENUM family, DEV_DEVICE_ENUM device, uint32_t index,
                    uint32_t n_bytes, uint8_t* data);

    DEV_FAMILY_ENUM m_family;
    DEV_DEVICE_ENUM m_device;
    uint32_t m_index;
    // The bitstream the engine works with; owned by whoever supplied it.
    uint32_t m_n_bytes;
    uint8_t* m_data;
    std::map<std::string, PGMALGO_ENGINE_TYPE> m_keys;
};

// What the engine's database says of one key's algorithm.
struct PGMALGO_DB_INFO {
    std::string algorithm;         // empty: the engine has none for the key
    bool needs_bitstream = false;  // the algorithm works on the element's data
};

using PGMALGO_PROGRESS_FUNC = void (*)(unsigned percent);

// The context an algorithm object runs in.
struct PGMALGO_CONTEXT {
    std::string key;
    std::vector<PGMALGO_ELEMENT*>* elements;
    uint32_t position;
    ZEP_CHAIN* chain;
    PGMALGO_ENGINE_TYPE type;
    PGMALGO_PROGRESS_FUNC progress;
    const std::atomic<bool>* user_stop;
};

class PGMALGO {
  public:
    explicit PGMALGO(PGMALGO_CONTEXT context) : m_context(std::move(context)) {}
    virtual ~PGMALGO() = default;
    PGMALGO(const PGMALGO&) = delete;
    PGMALGO& operator=(const PGMALGO&) = delete;

    // Programs the device; true when it did.
    virtual bool run() = 0;

    // Adds to keys one key per operation of mask (the text is prefix followed by the
    // operation's name: "PROGRAM", "VERIFY", ...), each with the engine type.
    static void gen_operation_keys(uint32_t mask, const std::string& prefix,
                                   PGMALGO_ENGINE_TYPE type,
                                   std::map<std::string, PGMALGO_ENGINE_TYPE>* keys);
    // A new algorithm object for the key and the device at position, or null when the engine
    // has none. The caller deletes it.
    static PGMALGO* create_algo_object(std::string key, std::vector<PGMALGO_ELEMENT*>* elements,
                                       uint32_t position, ZEP_CHAIN* chain,
                                       PGMALGO_ENGINE_TYPE type, unsigned api_type,
                                       PGMALGO_PROGRESS_FUNC progress,
                                       const std::atomic<bool>* user_stop, long reserved,
                                       std::ofstream* log);
    static PGMALGO_DB_INFO get_algo_db_info(const std::string& key);
    // The emulation bitstream of the algorithm object created last, when it brings its own:
    // allocated with new[] (the caller frees it with delete[]); null and 0 otherwise.
    static void create_emu_bitstream(uint8_t** data, uint32_t* n_bytes);

    // Algorithms beside those of the registry file (tests): a key is served by factory.
    using FACTORY = PGMALGO* (*)(const PGMALGO_CONTEXT& context);
    static void register_algorithm(const std::string& key, bool needs_bitstream, FACTORY factory);
    static void clear_registered_algorithms();

  protected:
    PGMALGO_CONTEXT m_context;
};

struct PGMALGO_STRING {
    static std::string get_engine_type_name(PGMALGO_ENGINE_TYPE type);
};
