#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace Quenmark::Vorlestan {

// A ring of capacity slots between exactly one producer and one consumer at a
// time, without a lock: holds at most capacity - 1 values. The producer
// writes a slot and then publishes the write index; the consumer advances
// the read index and then takes the slot there, which the producer never
// writes while the read index stands on it. Producers on different threads
// are fine when something else orders them (a mutex they take in turn).
template <typename T>
class LocklessQueue_SPSC {
public:
    explicit LocklessQueue_SPSC(uint16_t capacity)
        : m_capacity(capacity < 2 ? 2 : capacity), m_slots(std::make_unique<T[]>(m_capacity)) {}

    // False (value untouched) when the queue is full.
    bool push(T&& value) {
        const uint16_t write = m_write.load(std::memory_order_relaxed);
        const uint16_t next = _increment(write);
        if (next == m_read.load(std::memory_order_acquire)) return false;
        m_slots[next] = std::move(value);
        m_write.store(next, std::memory_order_release);
        return true;
    }

    // False when the queue is empty.
    bool pop(T& out) {
        const uint16_t read = m_read.load(std::memory_order_relaxed);
        if (read == m_write.load(std::memory_order_acquire)) return false;
        const uint16_t next = _increment(read);
        m_read.store(next, std::memory_order_release);
        out = std::move(m_slots[next]);
        return true;
    }

    uint16_t capacity() const { return m_capacity; }

private:
    uint16_t _increment(uint16_t i) const { return i + 1u >= m_capacity ? 0 : static_cast<uint16_t>(i + 1u); }

    const uint16_t m_capacity;
    std::unique_ptr<T[]> m_slots;
    std::atomic<uint16_t> m_write{0};
    std::atomic<uint16_t> m_read{0};
};

}  // namespace Quenmark::Vorlestan
