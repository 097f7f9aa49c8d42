#include "pgme_engine.h"

#include <kafamo/mem.h>

#include <cstring>
#include <new>
#include <string>

#include "pgme_error.h"
#include "pgme_messages.h"

std::atomic<unsigned> g_last_percent{0};

namespace {

// Memory-tracker registration of the engine for the lifetime of the library.
const MEM_INITIALIZER s_mem_initializer("PGME");

// Frees a mutex unless released: the constructor's clean-up when a later allocation fails.
struct MUTEX_GUARD {
    THR_MUTEX mutex;
    ~MUTEX_GUARD() { thr_mutex_destroy(mutex); }
    THR_MUTEX release() {
        THR_MUTEX m = mutex;
        mutex = nullptr;
        return m;
    }
};

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

PGME_PROGRAMMER::PGME_PROGRAMMER() {
    MUTEX_GUARD guard{thr_mutex_create()};
    if (guard.mutex == nullptr) {
        throw std::bad_alloc();
    }
    m_kavelii = std::make_unique<KAVEL2_PROGRAMMER_ENGINE>();
    m_mutex = guard.release();
}

PGME_PROGRAMMER::~PGME_PROGRAMMER() {
    m_hardware.reset();
    m_kavelii.reset();
    thr_mutex_destroy(m_mutex);
}

bool PGME_PROGRAMMER::set_hardware(unsigned long persistent_id) {
    m_hardware.reset();
    auto record = std::make_unique<ZEP_HARDWARE>();
    std::memset(record.get(), 0, sizeof(ZEP_HARDWARE));
    // Ids past 32 bits name no cable.
    if (persistent_id > 0xFFFFFFFFul) {
        return false;
    }
    if (zep_find_hardware(static_cast<unsigned>(persistent_id), record.get(), 0) != ZEP_OK) {
        return false;
    }
    m_hardware = std::move(record);
    return true;
}

bool PGME_PROGRAMMER::request_hardware() {
    pgme_debug("Request Hardware");
    return m_hardware != nullptr;
}

bool PGME_PROGRAMMER::release_hardware() {
    pgme_debug("Release Hardware");
    return true;
}

ZEP_CHAIN* PGME_PROGRAMMER::get_chain_id() const {
    return m_hardware ? m_hardware->chain : nullptr;
}

unsigned long PGME_PROGRAMMER::get_zep_pid() const {
    return m_hardware ? m_hardware->persistent_id : 0;
}

const char* PGME_PROGRAMMER::get_zep_hardware_name() const {
    return m_hardware ? m_hardware->name : nullptr;
}

unsigned long PGME_PROGRAMMER::get_zep_feautures() const {
    return m_hardware ? m_hardware->features : 0;
}

void PGME_PROGRAMMER::set_percent_complete(unsigned percent) {
    if (percent == g_last_percent.load()) {
        return;
    }
    if (m_progress_func) {
        m_progress_func(percent);
    }
    g_last_percent.store(percent);
    if (m_percent_word) {
        *m_percent_word = percent;
    }
}

void PGME_PROGRAMMER::set_user_stop(bool stop) {
    thr_mutex_lock(m_mutex);
    m_user_stop = stop;
    thr_mutex_unlock(m_mutex);
}

bool PGME_PROGRAMMER::get_user_stop() {
    thr_mutex_lock(m_mutex);
    const bool stop = m_user_stop;
    thr_mutex_unlock(m_mutex);
    return stop;
}

void PGME_PROGRAMMER::progress_callback(void* context, unsigned done) {
    const auto* ctx = static_cast<const PGME_PROGRESS_CONTEXT*>(context);
    if (ctx == nullptr || ctx->programmer == nullptr || ctx->total == 0) {
        return;
    }
    const auto percent =
        static_cast<unsigned>(static_cast<std::uint64_t>(done) * 100u / ctx->total);
    ctx->programmer->set_percent_complete(percent);
}

void pgme_post_internal_error(const char* expression, const char* component, const char* file,
                              int line) {
    std::string text = "internal error in ";
    text += component ? component : "";
    text += " at ";
    text += base_name(file ? file : "");
    text += ":" + std::to_string(line) + ": ";
    text += expression ? expression : "";
    pgme_post(make_EPGME_PROCESSING_ERROR(text));
}
