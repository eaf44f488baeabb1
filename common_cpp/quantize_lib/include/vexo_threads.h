// The static contiguous split of an index range over a team: what schedule(static) gives.
#ifndef VEXO_THREADS_H
#define VEXO_THREADS_H

namespace util {

struct Share {
    unsigned long long begin;
    unsigned long long end;
};

// Thread t of threads gets one contiguous run of [0, n); the first n % threads threads
// take one more element than the others.
inline Share StaticShare(unsigned long long n, unsigned long long threads, unsigned long long t)
{
    const unsigned long long q = n / threads;
    const unsigned long long r = n % threads;
    const unsigned long long begin = t * q + (t < r ? t : r);
    return {begin, begin + q + (t < r ? 1u : 0u)};
}

}  // namespace util

#endif  // VEXO_THREADS_H
