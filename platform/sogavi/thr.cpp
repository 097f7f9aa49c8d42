#include "sogavi/thr.h"

#include "modeno/gen_clock.h"

#include <mutex>
#include <new>

// Recursive like the suite's original mutexes, which callers may take again on one thread.
struct THR_MUTEX_IMPL {
    std::recursive_mutex mutex;
};

THR_MUTEX thr_mutex_create() {
    return new (std::nothrow) THR_MUTEX_IMPL;
}

void thr_mutex_lock(THR_MUTEX mutex) {
    if (mutex)
        mutex->mutex.lock();
}

void thr_mutex_unlock(THR_MUTEX mutex) {
    if (mutex)
        mutex->mutex.unlock();
}

void thr_mutex_destroy(THR_MUTEX mutex) {
    delete mutex;
}

void thr_msleep(unsigned milliseconds) {
    gen_sleep_us(static_cast<std::uint64_t>(milliseconds) * 1000u);
}
