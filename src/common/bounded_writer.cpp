/*
 * Takes bytes from callers into a bounded buffer and lets one thread pass them to the sink, so
 * that a slow sink costs lines rather than time. write() appends to queued_ under the mutex; run()
 * swaps that buffer with writing_, releases the mutex for the sink call, then clears writing_ and
 * wakes flush_for. A sink that raises ends the thread for good, and write() then only counts what
 * it drops.
 */
#include "common/bounded_writer.h"

#include <algorithm>
#include <utility>

namespace qm {
namespace {

std::uint64_t count_lines(std::string_view bytes) {
    const auto ends = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    return ends + (!bytes.empty() && bytes.back() != '\n' ? 1 : 0);
}

}  // namespace

BoundedWriter::BoundedWriter(platform::ByteWriter& sink, std::size_t capacity)
    : sink_(sink), capacity_(capacity), thread_([this] { run(); }) {}

BoundedWriter::~BoundedWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    pending_.notify_one();
    thread_.join();
}

void BoundedWriter::write(std::string_view bytes) {
    if (bytes.empty()) return;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (failed_) {
            dropped_ += count_lines(bytes);
            return;
        }
        // Cannot wrap below zero: a write appends at most this room, so both buffers together stay
        // within capacity_.
        const std::size_t room = capacity_ - queued_.size() - writing_.size();
        std::string_view kept = bytes;
        if (bytes.size() > room) {
            // With room 10, "abcd\nefghijk\nxy" keeps "abcd\n", since the last line end in the
            // first 10 bytes is at index 4, and counts 2 dropped lines.
            const std::size_t last_end = bytes.substr(0, room).rfind('\n');
            kept = bytes.substr(0, last_end == std::string_view::npos ? 0 : last_end + 1);
            dropped_ += count_lines(bytes.substr(kept.size()));
            if (kept.empty()) return;
        }
        // One allocation of the whole capacity, never a doubling past it:
        // the two buffers together stay within twice the capacity.
        if (queued_.capacity() < capacity_) queued_.reserve(capacity_);
        queued_.append(kept);
        queued_lines_ += count_lines(kept);
        // A busy thread tests queued_ again before it sleeps, so only an idle one needs the
        // notify.
        wake = thread_idle_;
    }
    if (wake) pending_.notify_one();
}

void BoundedWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        thread_idle_ = true;
        pending_.wait(lock, [&] { return !queued_.empty() || stopping_; });
        thread_idle_ = false;
        if (queued_.empty()) return;  // stopping, and everything is written
        writing_.swap(queued_);
        writing_lines_ = std::exchange(queued_lines_, 0);
        lock.unlock();
        bool written = true;
        try {
            sink_.write(writing_);
        } catch (...) {
            // A closed or broken stream does not come back; the callers
            // must never see its error.
            written = false;
        }
        lock.lock();
        if (!written) {
            failed_ = true;
            // The whole chunk counts as dropped, even if the sink took part of it before raising.
            dropped_ += writing_lines_ + queued_lines_;
            queued_.clear();
            queued_lines_ = 0;
        }
        writing_.clear();
        writing_lines_ = 0;
        // After a failure both buffers are empty as well, so flushers wake then too and tell the
        // cases apart by failed_.
        if (flushers_ > 0 && drained_locked()) drained_.notify_all();
        if (failed_) return;  // every later write is dropped in write()
    }
}

// Call with mutex_ held.
bool BoundedWriter::drained_locked() const { return queued_.empty() && writing_.empty(); }

bool BoundedWriter::flush_for(Seconds timeout) {
    std::unique_lock lock(mutex_);
    ++flushers_;
    drained_.wait_until(lock, deadline_after(timeout), [&] { return failed_ || drained_locked(); });
    --flushers_;
    return !failed_ && drained_locked();
}

std::uint64_t BoundedWriter::dropped_lines() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

BoundedWriter& standard_error_unblocked() {
    static auto* writer = new BoundedWriter(platform::standard_error(), kStandardErrorCapacity);  // never destroyed
    return *writer;
}

}  // namespace qm
