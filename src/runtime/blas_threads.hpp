#pragma once

// OpenBLAS starts one thread per processor as it loads, and its idle threads spin: every
// process paid a CPU-second or more at start-up, and a vector-index build spent most of its
// samples there. FAISS runs its own loops in parallel with OpenMP, so its BLAS calls need
// no pool: the process gives OpenBLAS one thread before its constructor runs, unless the
// environment names a thread count for OpenBLAS itself. (Setting the environment variable
// there would not do: the C library takes its start-up copy of the environment back
// before OpenBLAS reads it.) Without OpenBLAS (another BLAS) nothing happens.
//
// Linked into every executable that links the core library through this symbol; calling
// it again does no harm.
extern "C" void lorvane_runtime_one_blas_thread();
