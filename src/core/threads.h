// Starting the program's named threads.
#pragma once

#include <pthread.h>

namespace hfamp {

struct Works;

using ThreadMain = void (*)(Works*);

// Starts `body(works)` on a new thread that names itself `name` (at most
// 15 characters) and, when rrPriority > 0, asks for SCHED_RR at that
// priority. A refused priority is logged at error level with
// failText (printf with the call's result and errno) and the thread runs
// on with default scheduling. Returns 0 or the create result; `handle`
// receives the thread. detached threads are never joined.
int StartNamedThread(pthread_t* handle, const char* name, ThreadMain body, Works* works,
                     int rrPriority = 0, const char* failText = nullptr, bool detached = false);

// True when a joinable thread was started into *handle and not joined yet.
bool ThreadStarted(const pthread_t* handle);
// Joins the thread started into *handle; false (and nothing done) when
// none was started there.
bool JoinIfStarted(pthread_t* handle);

}  // namespace hfamp
