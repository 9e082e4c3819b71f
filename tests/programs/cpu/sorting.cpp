// Sorting: newlib's qsort, an insertion sort and a heap sort of the same pseudo-random arrays.
// The exit code counts arrays left out of order or sorted differently by the three.
#include <cstdint>
#include <cstdlib>

#include "bare.hpp"

extern "C" {
std::int32_t by_qsort[600], by_insertion[600], by_heap[600];
volatile std::uint32_t lcg_seed = 12345;
}

namespace {
std::uint32_t lcg;
std::int32_t rnd() {
    lcg = lcg * 1103515245u + 12345u;
    // The low bits of a generator modulo a power of two repeat quickly, so higher bits are folded
    // into them.
    return std::int32_t(lcg ^ (lcg >> 15));
}
int compare(const void* a, const void* b) {
    std::int32_t x = *static_cast<const std::int32_t*>(a), y = *static_cast<const std::int32_t*>(b);
    // Yields -1, 0 or 1 from two comparisons; a plain x - y could overflow for keys of opposite
    // sign.
    return (x > y) - (x < y);
}
void insertion(std::int32_t* v, int n) {
    for (int i = 1; i < n; ++i) {
        std::int32_t x = v[i];
        int j = i - 1;
        // Stops at an equal key, so equal keys are not moved past each other.
        while (j >= 0 && v[j] > x) {
            v[j + 1] = v[j];
            --j;
        }
        v[j + 1] = x;
    }
}
// Moves v[start] down until neither child is larger. Both subtrees below start must already be
// heaps, and elements from n onwards are not touched.
void sift(std::int32_t* v, int start, int n) {
    int root = start;
    while (2 * root + 1 < n) {
        int child = 2 * root + 1;
        // Picks the larger child; the bound check covers a last parent that has only a left child.
        if (child + 1 < n && v[child] < v[child + 1]) ++child;
        if (v[root] >= v[child]) return;
        std::int32_t t = v[root];
        v[root] = v[child];
        v[child] = t;
        root = child;
    }
}
void heap(std::int32_t* v, int n) {
    // n / 2 - 1 is the last node with a child: for n = 150 it is 74, whose left child is 149.
    // Going backwards means the subtrees are heaps before their parent is sifted.
    for (int s = n / 2 - 1; s >= 0; --s) sift(v, s, n);
    // The largest remaining element goes to the end, and the heap shrinks by one so that it stays
    // there.
    for (int end = n - 1; end > 0; --end) {
        std::int32_t t = v[0];
        v[0] = v[end];
        v[end] = t;
        sift(v, 0, end);
    }
}
}  // namespace

int main() {
    lcg = lcg_seed;
    int wrong = 0;
    for (int round = 0; round < 4; ++round) {
        // Gives 150, 300, 450 and 600 elements; the last size fills the arrays exactly.
        const int n = 150 * (round + 1);
        for (int i = 0; i < n; ++i) {
            std::int32_t x = rnd();
            if (round == 3) x %= 20;  // many equal keys
            by_qsort[i] = by_insertion[i] = by_heap[i] = x;
        }
        std::qsort(by_qsort, std::size_t(n), sizeof by_qsort[0], compare);
        insertion(by_insertion, n);
        heap(by_heap, n);
        for (int i = 0; i < n; ++i) {
            if (i && by_qsort[i - 1] > by_qsort[i]) ++wrong;
            // Order is tested on the qsort result only; the other two are in order if they match
            // it.
            if (by_qsort[i] != by_insertion[i] || by_qsort[i] != by_heap[i]) ++wrong;
        }
    }
    bare::put(wrong ? "sorting: wrong\n" : "sorting done\n");
    return wrong;
}
