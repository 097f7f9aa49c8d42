// Sogavi: a mutex handle and a sleep on the process clock.
#pragma once

struct THR_MUTEX_IMPL;
using THR_MUTEX = THR_MUTEX_IMPL*;

// A new mutex; the same thread may lock it again (each lock needs its unlock). Null on failure.
THR_MUTEX thr_mutex_create();
void thr_mutex_lock(THR_MUTEX mutex);
void thr_mutex_unlock(THR_MUTEX mutex);
// Frees the mutex; it must not be held. Null is allowed.
void thr_mutex_destroy(THR_MUTEX mutex);
// Sleeps on the process clock (a virtual clock only advances).
void thr_msleep(unsigned milliseconds);
