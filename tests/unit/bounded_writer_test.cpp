// Writes that never wait for a stalled stream: bounded buffering, whole-line
// drops, draining and a failed stream.
#include "common/bounded_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"

namespace qm {
namespace {

// How long a test waits for something that must happen soon; a hang shows
// as a failed check instead of a stuck test.
constexpr Seconds kPatience{30};

// A sink whose writes the test can hold at a gate, or make raise from a
// given call on. text() is what it took.
class GatedSink : public test::CaptureWriter {
public:
    void write(std::string_view bytes) override {
        std::unique_lock lock(mutex_);
        const int call = ++calls_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        if (fail_from_call_ != 0 && call >= fail_from_call_) throw platform::OsError("write: broken pipe");
        CaptureWriter::write(bytes);
        largest_write_ = std::max(largest_write_, bytes.size());
    }
    void hold() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Calls numbered from 1; this one and every later one raise.
    void fail_from_call(int call) {
        std::lock_guard lock(mutex_);
        fail_from_call_ = call;
    }
    // True once write has been entered `n` times (a held call counts).
    bool wait_for_calls(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return calls_ >= n; });
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t largest_write() const {
        std::lock_guard lock(mutex_);
        return largest_write_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int fail_from_call_ = 0;
    int calls_ = 0;
    std::size_t largest_write_ = 0;
};

TEST(BoundedWriter, WritesReturnWhileTheSinkIsHeldAndArriveInOrderOnceItTakesThem) {
    GatedSink sink;
    sink.hold();
    BoundedWriter writer(sink, 4096);
    EXPECT_TRUE(writer.flush_for(Seconds(0))) << "nothing accepted, nothing to wait for";

    writer.write("first\n");
    ASSERT_TRUE(sink.wait_for_calls(1));
    // The writer's thread is stuck in the sink now; reaching the end of this
    // loop is the proof that no write waited for it.
    std::string expected = "first\n";
    for (int i = 0; i < 100; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        writer.write(line);
        expected += line;
    }
    EXPECT_EQ(sink.text(), "");
    EXPECT_FALSE(writer.flush_for(Seconds(0.05)));

    sink.release();
    EXPECT_TRUE(writer.flush_for(kPatience));
    EXPECT_EQ(sink.text(), expected);
    EXPECT_EQ(writer.dropped_lines(), 0u);
    EXPECT_TRUE(writer.flush_for(Seconds(0))) << "drained stays drained";
}

struct OverflowCase {
    const char* name;
    std::size_t capacity;
    // Made while the sink is held. The first keeps something: the sink is
    // holding it when the others come, so they are measured against a
    // buffer that is partly in the sink's hands.
    std::vector<std::string> writes;
    std::string delivered;
    std::uint64_t dropped;
};
void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.name; }

class BoundedWriterOverflow : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(BoundedWriterOverflow, KeepsTheWholeLinesThatFitAndCountsTheRest) {
    const OverflowCase& c = GetParam();
    GatedSink sink;
    sink.hold();
    BoundedWriter writer(sink, c.capacity);
    writer.write(c.writes.front());
    ASSERT_TRUE(sink.wait_for_calls(1));
    for (std::size_t i = 1; i < c.writes.size(); ++i) writer.write(c.writes[i]);
    EXPECT_EQ(writer.dropped_lines(), c.dropped) << "counted when dropped, not when written out";

    sink.release();
    ASSERT_TRUE(writer.flush_for(kPatience));
    EXPECT_EQ(sink.text(), c.delivered);
    EXPECT_EQ(writer.dropped_lines(), c.dropped);

    // Once drained, the whole capacity is free again.
    const std::string full = std::string(c.capacity - 1, 'x') + "\n";
    writer.write(full);
    ASSERT_TRUE(writer.flush_for(kPatience));
    EXPECT_EQ(sink.text(), c.delivered + full);
    EXPECT_EQ(writer.dropped_lines(), c.dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedWriterOverflow,
    ::testing::Values(
        OverflowCase{"ExactFit", 8, {"abc\ndef\n"}, "abc\ndef\n", 0},
        OverflowCase{"OneByteOver", 7, {"abc\ndef\n"}, "abc\n", 1},
        OverflowCase{"SomeOfSeveralLines", 6, {"a\nbb\nccc\ndddd\n"}, "a\nbb\n", 2},
        OverflowCase{"PartOfALaterWriteFitsTheRoomLeft", 10, {"abcd\n", "ef\ngh\nij\n"}, "abcd\nef\n", 2},
        // Lines are kept from the front only: a short line after one that
        // does not fit is not moved ahead of it.
        OverflowCase{"LineLongerThanTheCapacity", 6, {"ab\n", "abcdefgh\nx\n", "c\n"}, "ab\nc\n", 2},
        OverflowCase{"LaterWriteFitsAfterADroppedOne", 7, {"abcd\n", "ef\ngh\n", "i\n"}, "abcd\ni\n", 2},
        OverflowCase{"TrailingPieceThatDoesNotFit", 6, {"ab\ncdefg"}, "ab\n", 1},
        OverflowCase{"TrailingPieceThatFits", 8, {"ab\ncdefg"}, "ab\ncdefg", 0},
        OverflowCase{"EmptyLinesCount", 2, {"\n\n\n\n"}, "\n\n", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoundedWriter, AFailedSinkIsNeverWrittenAgainAndEveryLineAfterIsDropped) {
    GatedSink sink;
    sink.fail_from_call(2);
    sink.hold();
    auto writer = std::make_unique<BoundedWriter>(sink, 4096);
    writer->write("a\n");
    ASSERT_TRUE(sink.wait_for_calls(1));
    writer->write("b\nc\n");  // queued behind the held call, written in the failing one
    writer->write("d");
    sink.release();
    // Unbounded on purpose: a flush that missed the failure would hang here
    // instead of passing after a time-out.
    EXPECT_FALSE(writer->flush_for(Seconds(1e12)));
    EXPECT_EQ(sink.text(), "a\n");
    EXPECT_EQ(writer->dropped_lines(), 3u);

    writer->write("e\nf\n");
    EXPECT_EQ(writer->dropped_lines(), 5u);
    EXPECT_FALSE(writer->flush_for(Seconds(0)));
    writer.reset();
    EXPECT_EQ(sink.calls(), 2);
}

TEST(BoundedWriter, DestructionWritesOutWhatIsPending) {
    GatedSink sink;
    sink.hold();
    auto writer = std::make_unique<BoundedWriter>(sink, 4096);
    writer->write("a\n");
    ASSERT_TRUE(sink.wait_for_calls(1));
    writer->write("b\n");
    writer->write("c\n");
    // The stop may come before or after the sink takes bytes again; either
    // way nothing pending may be lost.
    std::thread destroyer([&] { writer.reset(); });
    sink.release();
    destroyer.join();
    EXPECT_EQ(sink.text(), "a\nb\nc\n");
}

TEST(BoundedWriter, ConcurrentWritersKeepTheirLinesWholeAndInOrder) {
    constexpr int kThreads = 4;
    constexpr int kLines = 400;
    constexpr std::size_t kCapacity = 256;  // small enough that some lines are likely dropped
    GatedSink sink;
    BoundedWriter writer(sink, kCapacity);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&writer, t] {
            for (int i = 0; i < kLines; ++i) writer.write("t" + std::to_string(t) + " " + std::to_string(i) + "\n");
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(writer.flush_for(kPatience));

    const std::string got = sink.text();
    ASSERT_TRUE(got.empty() || got.back() == '\n');
    std::vector<int> last(kThreads, -1);
    std::uint64_t delivered = 0;
    std::istringstream in(got);
    std::string line;
    while (std::getline(in, line)) {
        int t = -1;
        int i = -1;
        char tag = 0;
        std::istringstream fields(line);
        ASSERT_TRUE(fields >> tag >> t >> i) << line;
        ASSERT_EQ(tag, 't') << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_GT(i, last[t]) << line;
        last[t] = i;
        ++delivered;
    }
    EXPECT_EQ(delivered + writer.dropped_lines(), std::uint64_t{kThreads} * kLines);
    EXPECT_LE(sink.largest_write(), kCapacity);
}

}  // namespace
}  // namespace qm
