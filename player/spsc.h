// A bounded lock-free queue for exactly one producer thread and one consumer thread. Neither side
// ever waits inside it; the consumer may block in `pop_wait` until an item comes or the producer
// has closed the queue. The audio thread hands sample blocks to the writer with it, and the writer
// hands emptied buffers back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace player {

template <class T>
class SpscQueue {
 public:
  explicit SpscQueue(std::size_t capacity) : slots_(new T[capacity + 1]), size_(capacity + 1) {}
  SpscQueue(const SpscQueue&) = delete;
  SpscQueue& operator=(const SpscQueue&) = delete;

  // Producer. Hands `item` back (unchanged) when the queue is full or closed.
  std::optional<T> try_push(T&& item) {
    if (closed_.load(std::memory_order_acquire)) return std::optional<T>(std::move(item));
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t next = (head + 1) % size_;
    if (next == tail_.load(std::memory_order_acquire)) return std::optional<T>(std::move(item));
    slots_[head] = std::move(item);
    head_.store(next, std::memory_order_release);
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_one();
    return std::nullopt;
  }

  // Consumer: the next item, or nothing when the queue is empty right now.
  std::optional<T> try_pop() {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return std::nullopt;
    std::optional<T> out(std::move(slots_[tail]));
    slots_[tail] = T{};
    tail_.store((tail + 1) % size_, std::memory_order_release);
    return out;
  }

  // Consumer: waits for the next item; nothing once the queue is empty and closed.
  std::optional<T> pop_wait() {
    for (;;) {
      const std::uint32_t seen = signal_.load(std::memory_order_acquire);
      if (auto item = try_pop()) return item;
      if (closed_.load(std::memory_order_acquire)) return try_pop();
      signal_.wait(seen, std::memory_order_acquire);
    }
  }

  // Either side: no more pushes are taken; a waiting consumer wakes up.
  void close() {
    closed_.store(true, std::memory_order_release);
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_all();
  }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<T[]> slots_;
  const std::size_t size_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::atomic<std::uint32_t> signal_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace player
