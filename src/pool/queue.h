#pragma once

// Queue<T>: an unbounded first-in-first-out queue, built as a singly linked list.
//
// Not thread-safe: no lock is taken, so one thread at a time may use a queue (the pool's
// pending-queue manager owns its queue alone). There is no capacity limit; the queue grows as
// long as memory lasts. Each element costs one heap node holding the value and a link.

#include <cstdint>
#include <optional>
#include <utility>

namespace agg::pool {

template <typename T>
class Queue {
 private:
  struct elementT {
    T value;
    elementT* next = nullptr;  // the next newer element
  };

 public:
  // A position for NextItem. The default cursor means "before the first element".
  class Cursor {
   public:
    Cursor() = default;
    // True once NextItem has walked past the newest element.
    bool end() const { return end_; }

   private:
    friend class Queue;
    Cursor(const elementT* element, bool end) : element_(element), end_(end) {}
    const elementT* element_ = nullptr;
    bool end_ = false;
  };

  // What NextItem found: the value (null past the end) and the cursor to pass next time.
  struct Item {
    const T* value;
    Cursor next;
  };

  Queue() = default;
  ~Queue() { Init(); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Makes the queue empty, destroying any values it still holds.
  void Init() {
    // Walk the list instead of letting nodes free their successors recursively: a backlog of
    // millions would otherwise overflow the stack.
    elementT* e = head_;
    while (e != nullptr) {
      elementT* next = e->next;
      delete e;
      e = next;
    }
    head_ = nullptr;
    tail_ = nullptr;
    size_ = 0;
  }

  // Number of elements.
  std::int64_t Len() const { return size_; }

  // Appends `value` at the tail.
  void EnqueueTUnsafe(T value) {
    auto* e = new elementT{std::move(value), nullptr};
    if (size_ < 1) {
      head_ = e;
    } else {
      tail_->next = e;
    }
    tail_ = e;
    ++size_;
  }

  // Removes and returns the oldest value; nullopt (and no change) when the queue is empty.
  std::optional<T> DequeueTUnsafe() {
    if (size_ < 1) return std::nullopt;
    elementT* e = head_;
    head_ = e->next;
    --size_;
    if (size_ == 0) tail_ = nullptr;
    std::optional<T> value(std::move(e->value));
    delete e;
    return value;
  }

  // Walks the queue without changing it: pass the default cursor to get the oldest value,
  // then the returned cursor to get each next one. Past the newest value it returns a null
  // value and an end cursor, and keeps doing so when given that end cursor again.
  // The value pointer and the cursor stay valid until that element is dequeued or the queue
  // is re-initialised.
  Item NextItem(Cursor cursor) const {
    if (cursor.end_) return {nullptr, cursor};
    const elementT* e = cursor.element_ == nullptr ? head_ : cursor.element_->next;
    if (e == nullptr) return {nullptr, Cursor(nullptr, true)};
    return {&e->value, Cursor(e, false)};
  }

 private:
  std::int64_t size_ = 0;
  elementT* head_ = nullptr;  // oldest element, the next to leave
  elementT* tail_ = nullptr;  // newest element
};

}  // namespace agg::pool
