// Exact totals of integer values, as the host's ints add them up: Σ c_i (Σ c_i · w_i with
// weights) in 128 bits, and the halves through which a 128-bit value is handed to the host.
// Python-free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "linear/kernels.hpp"

namespace zk::linear {

// Σ c[i] · w[i] for i < n (Σ c[i] without weights: `w` null) in 128 bits; false when a partial
// sum leaves them (the caller then adds up the host's integers).
inline bool exact_total(const int64_t *c, size_t n, const int64_t *w, __int128 &out) {
    const int64_t one = 1;
    return w ? dot(c, n, w, n, out) : dot(c, n, &one, 1, out);
}

// A 128-bit value as high · 2^64 + low.
struct Int128Halves {
    int64_t high_;
    uint64_t low_;
};

inline Int128Halves halves(__int128 v) {
    return {static_cast<int64_t>(v >> 64), static_cast<uint64_t>(v)};
}

}  // namespace zk::linear
