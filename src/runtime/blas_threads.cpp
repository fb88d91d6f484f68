#include "runtime/blas_threads.hpp"

#include <stdlib.h>

extern "C" void lorvane_runtime_one_blas_thread(int, char**, char**) {
    ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
}

namespace lorvane::runtime {
namespace {

using PreInit = void (*)(int, char**, char**);

[[gnu::section(".preinit_array"), gnu::used]] const PreInit one_blas_thread =
    &lorvane_runtime_one_blas_thread;

}  // namespace
}  // namespace lorvane::runtime
