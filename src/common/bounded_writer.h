// A byte stream whose writes never wait for the stream beneath it. A host
// that pipes our standard error and never reads it fills the pipe; a plain
// write would then block the relay for good. Here the bytes go to a bounded
// buffer that a thread of the writer's own hands on to the sink as the sink
// takes them; what does not fit is dropped a whole line at a time and counted.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/sync.h"
#include "platform/platform.h"

namespace qm {

class BoundedWriter : public platform::ByteWriter {
public:
    // `capacity` bounds the bytes accepted and not yet written out, the
    // chunk the sink is taking now included. `sink` must outlive the writer.
    BoundedWriter(platform::ByteWriter& sink, std::size_t capacity);
    // Writes out what is pending, then stops the thread. Safe only when the
    // sink cannot block forever: the destructor waits for it.
    ~BoundedWriter() override;
    BoundedWriter(const BoundedWriter&) = delete;
    BoundedWriter& operator=(const BoundedWriter&) = delete;

    // Never waits for the sink and never raises. When `bytes` does not fit,
    // its longest run of whole lines that fits is kept and the rest of it is
    // dropped; a line is never split. Once the sink has raised, every write is
    // dropped.
    void write(std::string_view bytes) override;

    // Waits at most `timeout` until everything accepted has been written out
    // or the sink has failed. True when it has all been written; false when
    // the wait ran out or the sink failed (then the pending lines were dropped).
    bool flush_for(Seconds timeout);

    // Lines dropped so far: a piece ending in '\n', or a trailing piece of a
    // write without one.
    std::uint64_t dropped_lines() const;

private:
    void run();
    bool drained_locked() const;

    platform::ByteWriter& sink_;
    const std::size_t capacity_;

    mutable std::mutex mutex_;
    std::condition_variable pending_;  // the thread waits here for bytes or the stop
    std::condition_variable drained_;  // flush_for waits here
    // Double buffering: writers append to queued_ while the thread hands
    // writing_ to the sink. The thread only reads writing_ while unlocked;
    // it swaps and clears it under the lock.
    std::string queued_;
    std::string writing_;
    // Lines in each buffer as the writes counted them, so that a failed sink
    // drops exactly the lines the writers handed over.
    std::uint64_t queued_lines_ = 0;
    std::uint64_t writing_lines_ = 0;
    std::uint64_t dropped_ = 0;
    bool failed_ = false;
    bool stopping_ = false;
    // A hand-over that nobody waits for wakes nobody (no system call).
    bool thread_idle_ = false;
    int flushers_ = 0;
    std::thread thread_;  // last: it starts once every other member is ready
};

// What a process's standard error may hold back while its reader lags.
inline constexpr std::size_t kStandardErrorCapacity = std::size_t{1} << 20;

// The process-wide writer over platform::standard_error(), created on first
// use and never destroyed: its thread lives until the process ends (exit_now).
BoundedWriter& standard_error_unblocked();

}  // namespace qm
