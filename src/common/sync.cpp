/*
 * Lets threads block on a doorbell, a line queue or a plain sleep in such a way that one interrupt
 * request ends the waits. request() sets a flag, then calls wake() on each registered Wakeable;
 * the woken waits see the flag in their predicates and throw Interrupted. Locks are taken in the
 * order registry mutex, then the object's own, and requested() reads an atomic so that predicates
 * can call it without the registry mutex.
 */
#include "common/sync.h"

#include <algorithm>
#include <vector>

namespace qm {
namespace {

// Queues and sleepers that an interrupt must wake. Registration is cheap and
// rare (one queue per solver process), so one mutex is enough.
struct WakeRegistry {
    std::mutex mutex;
    std::vector<Wakeable*> waitables;
    std::condition_variable sleepers;
    std::atomic<bool> requested{false};
};

WakeRegistry& registry() {
    static auto* r = new WakeRegistry;  // never destroyed: daemon threads may outlive main
    return *r;
}

}  // namespace

namespace interrupt {

void request() noexcept {
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        // Set under the mutex, so that sleep_for cannot test the flag, miss the notify and then
        // sleep on.
        r.requested.store(true);
        for (Wakeable* w : r.waitables) w->wake();
    }
    r.sleepers.notify_all();
}

bool requested() noexcept { return registry().requested.load(); }

void check() {
    if (requested()) throw Interrupted{};
}

void sleep_for(Seconds duration) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    r.sleepers.wait_for(lock, duration, [&] { return r.requested.load(); });
    if (r.requested.load()) throw Interrupted{};
}

void reset_for_tests() noexcept { registry().requested.store(false); }

}  // namespace interrupt

WakeRegistration::WakeRegistration(Wakeable& w) : w_(w) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.waitables.push_back(&w_);
}

// Waits out a request() in progress, so no wake() from the registry reaches the object once this
// returns.
WakeRegistration::~WakeRegistration() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.waitables.erase(std::remove(r.waitables.begin(), r.waitables.end(), &w_), r.waitables.end());
}

std::chrono::steady_clock::time_point deadline_after(Seconds timeout) {
    // The cap keeps the conversion in range even for an infinite timeout: 1e9 s is 1e18 ns, while
    // 64 signed bits hold about 9.2e18.
    const Seconds bounded = std::min(timeout, Seconds(1e9));
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(bounded);
}

void Doorbell::ring() {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        ++rings_;
        wake = waiting_ > 0;
    }
    if (wake) rung_.notify_all();
}

std::uint64_t Doorbell::rings() const {
    std::lock_guard lock(mutex_);
    return rings_;
}

// `seen` is a count read before the caller looked at its data: with seen 4, a ring since then
// makes rings_ 5 and this returns 5 without sleeping. A timeout returns `seen` unchanged.
std::uint64_t Doorbell::wait_past(std::uint64_t seen, Seconds timeout) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    rung_.wait_until(lock, deadline_after(timeout), [&] { return rings_ != seen || interrupt::requested(); });
    --waiting_;
    if (interrupt::requested()) throw Interrupted{};
    return rings_;
}

// The empty locked block matters: the interrupt flag is not guarded by mutex_, so without it the
// notify could fall between a waiter's test and its sleep and be lost.
void Doorbell::wake() noexcept {
    { std::lock_guard lock(mutex_); }
    rung_.notify_all();
}

// A waiter counts itself under the lock before it sleeps, so one that is not
// counted yet will find the new item when it looks: no wake is lost.
void LineQueue::push(std::string line) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        items_.emplace_back(std::move(line));
        wake = waiting_ > 0;
    }
    if (wake) ready_.notify_one();
}

void LineQueue::push_all(std::vector<std::string>& lines) {
    bool wake = false;
    if (!lines.empty()) {
        std::lock_guard lock(mutex_);
        for (auto& line : lines) items_.emplace_back(std::move(line));
        wake = waiting_ > 0;
    }
    lines.clear();
    if (wake) ready_.notify_one();
}

// The end marker queues behind earlier lines, so these come out first; it is reported once and
// then gone.
void LineQueue::push_end() {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        items_.emplace_back(std::nullopt);
        wake = waiting_ > 0;
    }
    if (wake) ready_.notify_one();
}

// Call with mutex_ held and items_ not empty.
LineQueue::Item LineQueue::take_front_locked() {
    std::optional<std::string> front = std::move(items_.front());
    items_.pop_front();
    if (!front) return {Status::End, {}};
    return {Status::Line, std::move(*front)};
}

LineQueue::Item LineQueue::pop_for(Seconds timeout) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    ready_.wait_until(lock, deadline_after(timeout), [&] { return !items_.empty() || interrupt::requested(); });
    --waiting_;
    // An interrupt wins over a waiting line, which stays queued.
    if (interrupt::requested()) throw Interrupted{};
    if (items_.empty()) return {Status::Timeout, {}};
    return take_front_locked();
}

LineQueue::Item LineQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return {Status::Timeout, {}};
    return take_front_locked();
}

// Stops before an end marker: from a, b, end, c it appends a and b to `out` and leaves the rest
// for the pops.
void LineQueue::take_lines(std::vector<std::string>& out) {
    std::lock_guard lock(mutex_);
    while (!items_.empty() && items_.front()) {
        out.push_back(std::move(*items_.front()));
        items_.pop_front();
    }
}

// Counts end markers too.
std::size_t LineQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

bool LineQueue::has_lines() const {
    std::lock_guard lock(mutex_);
    return !items_.empty() && items_.front().has_value();
}

void LineQueue::wake() noexcept {
    { std::lock_guard lock(mutex_); }
    ready_.notify_all();
}

}  // namespace qm
