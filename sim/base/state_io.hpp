#pragma once
// Writing a machine's state out and reading it back: each part lists its members once, in
// a member template used both ways,
//
//     template <class Io> void io_state(Io& io) { io(cr1_, sr_, ccr_, pending_); }
//
// and StateOut writes them, StateIn reads them into a freshly built machine of the same
// kind. The encoding is plain: integers little-endian in their own size, bool and enums as
// their underlying integers, doubles as their IEEE bits, containers as a 64-bit count and
// their elements. What ties parts together (pointers) is never written: the fresh machine
// has its own wiring, and the few references that change at run time (the target of a
// timed event) are written as indices.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim {

class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace state_detail {
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_deque : std::false_type {};
template <class T, class A> struct is_deque<std::deque<T, A>> : std::true_type {};
template <class T> struct is_array : std::false_type {};
template <class T, std::size_t N> struct is_array<std::array<T, N>> : std::true_type {};
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_pair : std::false_type {};
template <class A, class B> struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T> struct is_set : std::false_type {};
template <class K, class C, class A> struct is_set<std::set<K, C, A>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
template <class K, class V, class C, class A> struct is_map<std::map<K, V, C, A>> : std::true_type {};
// A list of parts built with the machine (not default-constructible): read in place.
template <class T> struct is_part_list : std::false_type {};
template <class T, class A>
struct is_part_list<std::vector<T, A>> : std::bool_constant<!std::is_default_constructible_v<T>> {};
template <class T, class A>
struct is_part_list<std::deque<T, A>> : std::bool_constant<!std::is_default_constructible_v<T>> {};
}  // namespace state_detail

class StateOut {
public:
    static constexpr bool loading = false;
    template <class... T>
    void operator()(T&... v) {
        (put(v), ...);
    }
    void raw(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
    void word(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    }
    std::vector<std::uint8_t> out;

private:
    template <class T>
    void put(const T& v) {
        using namespace state_detail;
        if constexpr (std::is_same_v<T, bool>) {
            word(v ? 1 : 0, 1);
        } else if constexpr (std::is_enum_v<T>) {
            word(std::uint64_t(static_cast<std::underlying_type_t<T>>(v)), sizeof(T));
        } else if constexpr (std::is_integral_v<T>) {
            word(std::uint64_t(v), sizeof(T));
        } else if constexpr (std::is_same_v<T, double>) {
            word(std::bit_cast<std::uint64_t>(v), 8);
        } else if constexpr (std::is_same_v<T, float>) {
            word(std::bit_cast<std::uint32_t>(v), 4);
        } else if constexpr (std::is_array_v<T> || is_array<T>::value) {
            for (const auto& x : v) put(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
            word(v.size(), 8);
            raw(v.data(), v.size());
        } else if constexpr (is_vector<T>::value || is_deque<T>::value || is_map<T>::value || is_set<T>::value) {
            word(v.size(), 8);
            if constexpr (is_vector<T>::value && std::is_same_v<typename T::value_type, std::uint8_t>) raw(v.data(), v.size());
            else for (const auto& x : v) put(x);
        } else if constexpr (is_optional<T>::value) {
            put(v.has_value());
            if (v) put(*v);
        } else if constexpr (is_pair<T>::value) {
            put(v.first);
            put(v.second);
        } else {
            static_assert(!std::is_pointer_v<T>, "pointers are wiring, not state");
            const_cast<T&>(v).io_state(*this);
        }
    }
};

class StateIn {
public:
    static constexpr bool loading = true;
    StateIn(const std::uint8_t* p, std::size_t n, std::string name) : p_(p), n_(n), name_(std::move(name)) {}
    template <class... T>
    void operator()(T&... v) {
        (get(v), ...);
    }
    std::uint64_t word(int n) {
        need(std::size_t(n));
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= std::uint64_t(p_[at_ + std::size_t(i)]) << (8 * i);
        at_ += std::size_t(n);
        return v;
    }
    std::size_t left() const { return n_ - at_; }
    // A count of items that each take at least one byte: never more than what is left.
    std::size_t count() {
        const std::uint64_t c = word(8);
        if (c > left()) fail("a count of " + std::to_string(c) + " items, more than the rest of the file holds");
        return std::size_t(c);
    }
    // A value that must lie below `limit` (an index, a state number).
    template <class T>
    void check_below(const T& v, std::uint64_t limit, const char* what) {
        if (std::uint64_t(v) >= limit) fail(std::string(what) + " out of range");
    }
    [[noreturn]] void fail(const std::string& what) const {
        throw StateError(name_ + ": the machine's state does not fit this simulator: " + what + " (payload byte " +
                         std::to_string(at_) + ")");
    }

private:
    void need(std::size_t n) const {
        if (left() < n) throw StateError(name_ + " is truncated: the machine's state ends early");
    }
    template <class T>
    void get(T& v) {
        using namespace state_detail;
        if constexpr (std::is_same_v<T, bool>) {
            v = word(1) != 0;
        } else if constexpr (std::is_enum_v<T>) {
            v = static_cast<T>(static_cast<std::underlying_type_t<T>>(word(sizeof(T))));
        } else if constexpr (std::is_integral_v<T>) {
            v = static_cast<T>(word(sizeof(T)));
        } else if constexpr (std::is_same_v<T, double>) {
            v = std::bit_cast<double>(word(8));
        } else if constexpr (std::is_same_v<T, float>) {
            v = std::bit_cast<float>(std::uint32_t(word(4)));
        } else if constexpr (std::is_array_v<T> || is_array<T>::value) {
            for (auto& x : v) get(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
            const std::size_t c = count();
            v.assign(reinterpret_cast<const char*>(p_ + at_), c);
            at_ += c;
        } else if constexpr (is_part_list<T>::value) {
            // Parts built with the machine (devices in a list): read in place, as many as built.
            if (count() != v.size()) fail("a different number of parts");
            for (auto& x : v) get(x);
        } else if constexpr (is_vector<T>::value || is_deque<T>::value) {
            const std::size_t c = count();
            v.clear();
            if constexpr (is_vector<T>::value && std::is_same_v<typename T::value_type, std::uint8_t>) {
                v.assign(p_ + at_, p_ + at_ + c);
                at_ += c;
            } else {
                for (std::size_t i = 0; i < c; ++i) {
                    typename T::value_type x{};
                    get(x);
                    v.push_back(std::move(x));
                }
            }
        } else if constexpr (is_map<T>::value) {
            const std::size_t c = count();
            v.clear();
            for (std::size_t i = 0; i < c; ++i) {
                std::pair<typename T::key_type, typename T::mapped_type> x{};
                get(x);
                v.insert(std::move(x));
            }
        } else if constexpr (is_set<T>::value) {
            const std::size_t c = count();
            v.clear();
            for (std::size_t i = 0; i < c; ++i) {
                typename T::key_type x{};
                get(x);
                v.insert(std::move(x));
            }
        } else if constexpr (is_optional<T>::value) {
            bool has = false;
            get(has);
            if (!has) {
                v.reset();
            } else {
                typename T::value_type x{};
                get(x);
                v = std::move(x);
            }
        } else if constexpr (is_pair<T>::value) {
            get(v.first);
            get(v.second);
        } else {
            static_assert(!std::is_pointer_v<T>, "pointers are wiring, not state");
            v.io_state(*this);
        }
    }
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t at_ = 0;
    std::string name_;
};

}  // namespace sim
