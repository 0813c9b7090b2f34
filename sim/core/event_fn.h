// The work of one timed event: a callable taking nothing, kept in the event itself when it is
// small enough (the card's and the links' events carry a few words and a frame), so that
// scheduling one costs no heap allocation; a larger one is kept on the heap. Move-only.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace sim {

class EventFn {
public:
    static constexpr std::size_t kInline = 64;

    EventFn() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, EventFn>>>
    EventFn(F&& f) {  // NOLINT(google-explicit-constructor): lambdas convert as to std::function
        using T = std::decay_t<F>;
        if constexpr (sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<T>) {
            ::new (static_cast<void*>(buf_)) T(std::forward<F>(f));
            ops_ = &kInlineOps<T>;
        } else {
            *reinterpret_cast<T**>(buf_) = new T(std::forward<F>(f));
            ops_ = &kHeapOps<T>;
        }
    }
    EventFn(EventFn&& other) noexcept : ops_(other.ops_) {
        if (ops_ != nullptr) ops_->move(other.buf_, buf_);
        other.ops_ = nullptr;
    }
    EventFn& operator=(EventFn&& other) noexcept {
        if (this != &other) {
            Reset();
            ops_ = other.ops_;
            if (ops_ != nullptr) ops_->move(other.buf_, buf_);
            other.ops_ = nullptr;
        }
        return *this;
    }
    EventFn(const EventFn&) = delete;
    EventFn& operator=(const EventFn&) = delete;
    ~EventFn() { Reset(); }

    explicit operator bool() const { return ops_ != nullptr; }
    void operator()() { ops_->call(buf_); }

private:
    struct Ops {
        void (*call)(void* self);
        void (*move)(void* from, void* to);  // leaves `from` destroyed
        void (*destroy)(void* self);
    };
    template <class T>
    static constexpr Ops kInlineOps = {
        [](void* self) { (*static_cast<T*>(self))(); },
        [](void* from, void* to) {
            ::new (to) T(std::move(*static_cast<T*>(from)));
            static_cast<T*>(from)->~T();
        },
        [](void* self) { static_cast<T*>(self)->~T(); },
    };
    template <class T>
    static constexpr Ops kHeapOps = {
        [](void* self) { (**static_cast<T**>(self))(); },
        [](void* from, void* to) { *static_cast<T**>(to) = *static_cast<T**>(from); },
        [](void* self) { delete *static_cast<T**>(self); },
    };

    void Reset() {
        if (ops_ != nullptr) ops_->destroy(buf_);
        ops_ = nullptr;
    }

    alignas(std::max_align_t) unsigned char buf_[kInline];
    const Ops* ops_ = nullptr;
};

}  // namespace sim
