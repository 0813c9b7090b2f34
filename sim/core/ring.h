// A double-ended queue in one block that it keeps: pushes and pops at both ends and an erase in
// the middle keep the order of what stays, and the block grows (doubling) but never shrinks, so
// that a queue that fills and drains again and again (a processor's DPCs, a card window's
// messages) allocates nothing once it has seen its largest size. std::deque frees and allocates
// a block each time its front or back crosses one.
#pragma once

#include <cassert>
#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

namespace sim {

template <typename T>
class Ring {
public:
    template <bool Const>
    class Iter {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const T*, T*>;
        using reference = std::conditional_t<Const, const T&, T&>;
        using RingPtr = std::conditional_t<Const, const Ring*, Ring*>;

        Iter() = default;
        Iter(RingPtr ring, std::size_t index) : ring_(ring), index_(index) {}
        reference operator*() const { return (*ring_)[index_]; }
        pointer operator->() const { return &(*ring_)[index_]; }
        Iter& operator++() {
            ++index_;
            return *this;
        }
        Iter operator++(int) {
            Iter old = *this;
            ++index_;
            return old;
        }
        bool operator==(const Iter& other) const { return index_ == other.index_; }
        std::size_t index() const { return index_; }

    private:
        RingPtr ring_ = nullptr;
        std::size_t index_ = 0;  // from the front
    };
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    Ring() = default;
    Ring(const Ring& other) { *this = other; }
    Ring& operator=(const Ring& other) {
        if (this == &other) return *this;
        clear();
        for (const T& v : other) push_back(v);
        return *this;
    }
    Ring(Ring&& other) noexcept { swap(other); }
    Ring& operator=(Ring&& other) noexcept {
        if (this != &other) {
            clear();
            swap(other);
        }
        return *this;
    }
    ~Ring() {
        clear();
        if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, capacity_);
    }

    void swap(Ring& other) noexcept {
        std::swap(slots_, other.slots_);
        std::swap(capacity_, other.capacity_);
        std::swap(head_, other.head_);
        std::swap(count_, other.count_);
    }

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    T& operator[](std::size_t i) { return *Slot(i); }
    const T& operator[](std::size_t i) const { return *Slot(i); }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[count_ - 1]; }
    const T& back() const { return (*this)[count_ - 1]; }

    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, count_); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, count_); }

    template <typename... Args>
    T& emplace_back(Args&&... args) {
        Grow();
        T* at = Slot(count_);
        ::new (static_cast<void*>(at)) T(std::forward<Args>(args)...);
        ++count_;
        return *at;
    }
    void push_back(const T& v) { emplace_back(v); }
    void push_back(T&& v) { emplace_back(std::move(v)); }
    template <typename... Args>
    T& emplace_front(Args&&... args) {
        Grow();
        const std::size_t head = (head_ + capacity_ - 1) & (capacity_ - 1);
        T* at = Raw(head);
        ::new (static_cast<void*>(at)) T(std::forward<Args>(args)...);
        head_ = head;
        ++count_;
        return *at;
    }
    void push_front(const T& v) { emplace_front(v); }
    void push_front(T&& v) { emplace_front(std::move(v)); }
    void pop_front() {
        assert(count_ > 0);
        std::destroy_at(Slot(0));
        head_ = (head_ + 1) & (capacity_ - 1);
        --count_;
    }
    void pop_back() {
        assert(count_ > 0);
        std::destroy_at(Slot(count_ - 1));
        --count_;
    }
    // What follows `it` moves up one place; the iterator returned is the element after the erased one.
    iterator erase(iterator it) {
        const std::size_t i = it.index();
        assert(i < count_);
        for (std::size_t k = i; k + 1 < count_; ++k) (*this)[k] = std::move((*this)[k + 1]);
        pop_back();
        return iterator(this, i);
    }
    void clear() {
        while (count_ > 0) pop_back();
        head_ = 0;
    }

private:
    T* Raw(std::size_t physical) const { return slots_ + physical; }
    T* Slot(std::size_t i) const {
        assert(i < capacity_);
        return Raw((head_ + i) & (capacity_ - 1));
    }
    void Grow() {
        if (count_ < capacity_) return;
        const std::size_t capacity = capacity_ == 0 ? 8 : capacity_ * 2;
        T* slots = std::allocator<T>().allocate(capacity);
        for (std::size_t i = 0; i < count_; ++i) {
            T* from = Slot(i);
            ::new (static_cast<void*>(slots + i)) T(std::move(*from));
            std::destroy_at(from);
        }
        if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, capacity_);
        slots_ = slots;
        capacity_ = capacity;
        head_ = 0;
    }

    T* slots_ = nullptr;                  // capacity_ slots, a power of two
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;                // physical slot of the front
    std::size_t count_ = 0;
};

}  // namespace sim
