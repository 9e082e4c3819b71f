#pragma once
// A fixed-size array whose elements start as all-zero bytes, taken straight from anonymous
// memory: a new one costs a mapping, not a fill, and its pages are only made when touched.
// For large tables that a short run touches a few pages of (the core's decoded-op slots,
// megabytes per machine, where a slot of zero bytes is "not decoded yet").
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace sim {

template <class T>
class ZeroedArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    explicit ZeroedArray(std::size_t n) : n_(n), p_(map(n)) {}
    // Pages that hold only zero bytes are not written: the copy's stay unmade, as in a new one.
    ZeroedArray(const ZeroedArray& o) : n_(o.n_), p_(map(o.n_)) {
        const auto* from = reinterpret_cast<const unsigned char*>(o.p_);
        auto* to = reinterpret_cast<unsigned char*>(p_);
        for (std::size_t at = 0; at < bytes(); at += kPage) {
            const std::size_t len = std::min(kPage, bytes() - at);
            if (from[at] != 0 || std::memcmp(from + at, from + at + 1, len - 1) != 0) std::memcpy(to + at, from + at, len);
        }
    }
    ZeroedArray(ZeroedArray&& o) noexcept : n_(std::exchange(o.n_, 0)), p_(std::exchange(o.p_, nullptr)) {}
    ZeroedArray& operator=(ZeroedArray o) noexcept {
        std::swap(n_, o.n_);
        std::swap(p_, o.p_);
        return *this;
    }
    ~ZeroedArray() {
        if (p_) ::munmap(p_, bytes());
    }

    std::size_t size() const { return n_; }
    T* data() { return p_; }
    const T* data() const { return p_; }
    T& operator[](std::size_t i) { return p_[i]; }
    const T& operator[](std::size_t i) const { return p_[i]; }
    T* begin() { return p_; }
    T* end() { return p_ + n_; }
    const T* begin() const { return p_; }
    const T* end() const { return p_ + n_; }

private:
    static constexpr std::size_t kPage = 4096;
    std::size_t bytes() const { return n_ * sizeof(T); }
    static T* map(std::size_t n) {
        if (n == 0) return nullptr;
        void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);  // zero bytes are a T (implicit-lifetime, trivially copyable)
    }

    std::size_t n_;
    T* p_;
};

}  // namespace sim
