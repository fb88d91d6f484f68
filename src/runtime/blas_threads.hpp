#pragma once

// OpenBLAS starts one thread per processor as it loads, and its idle threads spin: every
// process paid a CPU-second or more at start-up, and a vector-index build spent most of its
// samples there. FAISS runs its own loops in parallel with OpenMP, so its BLAS calls need
// no pool. The process therefore asks OpenBLAS for one thread (unless the environment
// already names a number) from an executable pre-initialiser, which the loader runs before
// any library's constructor: later than that, the pool is already started.
//
// The pre-initialiser is linked into every executable that links the core library through
// this symbol.
extern "C" void lorvane_runtime_one_blas_thread(int argc, char** argv, char** envp);
