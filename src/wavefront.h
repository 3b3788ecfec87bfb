// Wavefront order of a two-dimensional recursion.
#pragma once

// Calls cell(m, c) for every cell of an nrows x ncols block (row m, column c
// in the order of a sweep) in an order that keeps a recursion along both
// directions: (m, c) after (m, c-1) and (m-1, c), as the sweeps of the
// strongly implicit procedure need. Rows go in bands of K, each row one cell
// behind the row before it, so that K independent chains of the recursion
// are in flight at once: every cell gets the same operations as in a row-by-
// row sweep, so the same bits, but the latency of one chain (divisions in a
// factorisation) no longer sets the pace.
template <int K, class Cell>
inline void wavefront(int nrows, int ncols, Cell&& cell) {
    int m = 0;
    if (ncols >= K) {
        for (; m + K <= nrows; m += K) {
            for (int t = 0; t < K - 1; ++t)  // ramp up
                for (int k = 0; k <= t; ++k) cell(m + k, t - k);
            for (int t = K - 1; t < ncols; ++t)  // all K rows busy
                for (int k = 0; k < K; ++k) cell(m + k, t - k);
            for (int t = ncols; t < ncols + K - 1; ++t)  // ramp down
                for (int k = t - ncols + 1; k < K; ++k) cell(m + k, t - k);
        }
    }
    for (; m < nrows; ++m)
        for (int c = 0; c < ncols; ++c) cell(m, c);
}
