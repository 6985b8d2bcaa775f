// Thread hand-over used between solver reader threads and the main thread:
// the line queue with timed waits, the intercept event, and the interrupt
// (Ctrl+C) that ends every wait of the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm {

using Seconds = std::chrono::duration<double>;

// The point `timeout` from now. A wait of years is as good as forever, and
// its deadline cannot overflow the clock.
std::chrono::steady_clock::time_point deadline_after(Seconds timeout);

// Thrown on the main thread when the user interrupts. Deliberately not a
// std::exception, so handlers that turn errors into answer lines let it pass.
struct Interrupted {};

namespace interrupt {
// Marks the interrupt and wakes every waiting queue and sleep.
void request() noexcept;
bool requested() noexcept;
// Throws Interrupted when an interrupt has been requested.
void check();
// Sleeps, ending early with Interrupted.
void sleep_for(Seconds duration);
// Forgets a requested interrupt (tests only).
void reset_for_tests() noexcept;
}  // namespace interrupt

// What the main thread can wait on; an interrupt wakes every one of them.
class Wakeable {
public:
    virtual void wake() noexcept = 0;

protected:
    ~Wakeable() = default;
};

// Keeps a Wakeable on the interrupt's list while it lives. Declared as the
// last member of its owner, so it leaves the list before the owner's other
// members are destroyed: an interrupt never wakes a half-destroyed waiter.
class WakeRegistration {
public:
    explicit WakeRegistration(Wakeable& w);
    ~WakeRegistration();
    WakeRegistration(const WakeRegistration&) = delete;
    WakeRegistration& operator=(const WakeRegistration&) = delete;

private:
    Wakeable& w_;
};

// Rings when another thread has done something that the main thread may be
// waiting for. A ring that nobody waits for wakes nobody (no system call).
class Doorbell final : public Wakeable {
public:
    Doorbell() = default;
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;
    void ring();
    std::uint64_t rings() const;
    // Waits until the bell has rung past `seen` (an earlier rings()), at most
    // `timeout`; returns rings(), so `seen` itself when the wait ran out.
    // Throws Interrupted when the user interrupts while waiting.
    std::uint64_t wait_past(std::uint64_t seen, Seconds timeout);
    void wake() noexcept override;

private:
    mutable std::mutex mutex_;
    std::condition_variable rung_;
    std::uint64_t rings_ = 0;
    int waiting_ = 0;
    WakeRegistration registration_{*this};
};

// Unbounded first-in-first-out queue of solver output lines. An item is a
// line or the end marker (std::nullopt), queued once by a reader thread when
// its solver's output ends.
class LineQueue final : public Wakeable {
public:
    LineQueue() = default;
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;
    enum class Status { Line, End, Timeout };
    struct Item {
        Status status;
        std::string line;  // only for Status::Line
    };


    void push(std::string line);
    // Queues every line of `lines` in order, in one hand-over, and empties it.
    void push_all(std::vector<std::string>& lines);
    void push_end();
    // Waits at most `timeout` for the next item. Throws Interrupted when the
    // user interrupts while waiting.
    Item pop_for(Seconds timeout);
    // Takes the next item without waiting (Timeout when empty).
    Item try_pop();
    // Takes every queued line, in order, up to the end marker, which stays.
    void take_lines(std::vector<std::string>& out);
    std::size_t size() const;
    // True when a line (not the end marker) is next.
    bool has_lines() const;

    // Wakes a waiter so that it can notice an interrupt.
    void wake() noexcept override;

private:
    Item take_front_locked();
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    // Waiters in pop_for: a hand-over that nobody waits for wakes nobody,
    // which costs no system call.
    int waiting_ = 0;
    std::deque<std::optional<std::string>> items_;
    WakeRegistration registration_{*this};
};

}  // namespace qm
