#include "runtime/blas_threads.hpp"

#include <dlfcn.h>
#include <stdlib.h>

#include <initializer_list>

namespace lorvane::runtime {
namespace {

bool thread_count_chosen() {
    for (const char* chosen : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS"}) {
        if (::getenv(chosen) != nullptr) {
            return true;
        }
    }
    return false;
}

// Runs before any library's constructor. OpenBLAS's starts its pool with the counts it
// finds in these two variables when they are set, as its environment variable sets them.
void preset_thread_counts(int, char**, char**) {
    if (thread_count_chosen()) {
        return;
    }
    for (const char* name : {"blas_num_threads", "blas_cpu_number"}) {
        if (auto* count = static_cast<int*>(::dlsym(RTLD_DEFAULT, name))) {
            *count = 1;
        }
    }
}

using PreInit = void (*)(int, char**, char**);
[[gnu::section(".preinit_array"), gnu::used]] const PreInit preset = &preset_thread_counts;

// Through OpenBLAS's own interface as well, for a version whose variables are named
// otherwise: one thread from now on, and the pool it may have started ended. Looked up,
// not linked: the system's BLAS may be another library.
void one_blas_thread() {
    if (thread_count_chosen()) {
        return;
    }
    using SetThreads = void (*)(int);
    using Shutdown = int (*)();
    if (auto set =
            reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) {
        set(1);
    }
    if (auto shutdown =
            reinterpret_cast<Shutdown>(::dlsym(RTLD_DEFAULT, "blas_thread_shutdown_"))) {
        shutdown();
    }
}

[[gnu::constructor]] void after_the_libraries() {
    one_blas_thread();
}

}  // namespace
}  // namespace lorvane::runtime

extern "C" void lorvane_runtime_one_blas_thread() {
    lorvane::runtime::one_blas_thread();
}
