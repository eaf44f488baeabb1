// Runs a callable with a given OpenMP team size, restoring the previous one after, for
// tests that results do not depend on the number of threads.
#ifndef VEXO_TESTS_OMP_THREADS_H
#define VEXO_TESTS_OMP_THREADS_H

#include <utility>

#include <omp.h>

template <typename F>
auto WithThreads(int threads, F&& f)
{
    struct Restore {
        int previous;
        ~Restore() { omp_set_num_threads(previous); }
    } restore{omp_get_max_threads()};
    omp_set_num_threads(threads);
    return std::forward<F>(f)();
}

#endif  // VEXO_TESTS_OMP_THREADS_H
