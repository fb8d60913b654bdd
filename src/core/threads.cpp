/*
 * Starts named threads and remembers which handles still need a join. A start hands a heap record
 * to a trampoline, which names the thread and runs its body; joinable handles then enter a locked
 * set, and a join takes them out again.
 */
#include "core/threads.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <sched.h>
#include <sys/prctl.h>

#include "core/log.h"

namespace hfamp {
namespace {

struct Launch {
    ThreadMain body;
    Works* works;
    char name[16];
};

void* Trampoline(void* arg) {
    Launch launch = *static_cast<Launch*>(arg);
    // Once pthread_create succeeds the new thread owns the record; its stack copy lets the heap
    // one go before the body runs.
    delete static_cast<Launch*>(arg);
    ::prctl(PR_SET_NAME, launch.name, 0, 0, 0);
    launch.body(launch.works);
    return nullptr;
}

std::mutex g_startedLock;
std::set<const pthread_t*> g_started;  // handles holding a joinable thread

}  // namespace

int StartNamedThread(pthread_t* handle, const char* name, ThreadMain body, Works* works,
                     int rrPriority, const char* failText, bool detached) {
    auto* launch = new Launch{body, works, {}};
    // The braces zeroed name, so copying at most 15 characters leaves a terminator.
    std::strncpy(launch->name, name, sizeof launch->name - 1);
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, Trampoline, launch);
    if (rc != 0) {
        delete launch;
        LogError("pthread_create %s failed Error %d", name, rc);
        return rc;
    }
    if (handle) *handle = thread;
    if (rrPriority > 0) {
        sched_param param{};
        param.sched_priority = rrPriority;
        int src = pthread_setschedparam(thread, SCHED_RR, &param);
        if (src != 0) {
            if (failText) {
                LogError(failText, src, errno);
            } else {
                LogError("pthread_setschedparam %s failed Error %d errno %d", name, src, errno);
            }
        }
    }
    if (detached) {
        pthread_detach(thread);
    } else if (handle) {
        std::lock_guard<std::mutex> lock(g_startedLock);
        g_started.insert(handle);
    }
    return 0;
}

bool ThreadStarted(const pthread_t* handle) {
    std::lock_guard<std::mutex> lock(g_startedLock);
    return g_started.count(handle) != 0;
}

bool JoinIfStarted(pthread_t* handle) {
    {
        std::lock_guard<std::mutex> lock(g_startedLock);
        // Erasing under the lock lets only one of two callers join; the lock is released before
        // the wait, so other starts are not held up.
        if (g_started.erase(handle) == 0) return false;
    }
    pthread_join(*handle, nullptr);
    return true;
}

}  // namespace hfamp
