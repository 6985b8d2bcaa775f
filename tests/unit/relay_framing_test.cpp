// Reply framing, node ids and folder rules of the relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/bounded_writer.h"
#include "quill_mere_relay/quill_mere_relay.h"
#include "support/capture.h"

namespace qm {
namespace {

using Lines = std::vector<std::string>;

struct FramingCase {
    const char* name;
    // Lines pushed into the queue before the read starts, so a case without a final END or end
    // marker runs into the timeout.
    Lines queued;
    bool end_after;  // queue the end marker after the lines
    Lines reply;
    ReplyEnd how;
    std::vector<Lines> blocks;  // blocks handed on, in order
};
// GoogleTest calls this to print a parameter in its messages; without it the struct would be shown
// as raw bytes.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }


class EndFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(EndFraming, SplitsReplyFromAsynchronousBlocks) {
    const FramingCase& c = GetParam();
    LineQueue q;
    for (const auto& l : c.queued) q.push(l);
    if (c.end_after) q.push_end();
    std::vector<Lines> blocks;
    // The read returns the reply's own lines, while each finished block goes to the callback
    // during the read. The short wait keeps the cases that end in silence quick.
    FramedReply r = read_end_framed(q, Seconds(0.05), [&](const Lines& b) { blocks.push_back(b); });
    EXPECT_EQ(r.lines, c.reply);
    EXPECT_EQ(r.how, c.how);
    EXPECT_EQ(blocks, c.blocks);
}

// In block_first, "SOLVER:" opens a block, "50" joins it and the first END closes the block, not
// the reply; "a" and the second END then form the reply. Markers must match the whole line
// exactly, so "END " with a blank and "SOLVER: 5%" are ordinary text. A block still open when the
// wait runs out is neither handed on nor mixed into the reply.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndFraming,
    ::testing::Values(
        FramingCase{"plain", {"a", "b", "END"}, false, {"a", "b"}, ReplyEnd::End, {}},
        FramingCase{"block_first", {"SOLVER:", "50", "END", "a", "END"}, false, {"a"}, ReplyEnd::End,
                    {{"SOLVER:", "50"}}},
        FramingCase{"open_block_dropped_on_silence", {"a", "SOLVER:", "x"}, false, {"a"}, ReplyEnd::Timeout, {}},
        FramingCase{"second_solver_line_restarts_block", {"SOLVER:", "x", "SOLVER:", "y", "END", "END"}, false, {},
                    ReplyEnd::End, {{"SOLVER:", "y"}}},
        FramingCase{"near_markers_are_text", {"END ", "end", "SOLVER: 5%", "END"}, false,
                    {"END ", "end", "SOLVER: 5%"}, ReplyEnd::End, {}},
        FramingCase{"bare_end", {"END"}, false, {}, ReplyEnd::End, {}},
        FramingCase{"output_closed", {"a"}, true, {"a"}, ReplyEnd::Closed, {}},
        FramingCase{"silence", {}, false, {}, ReplyEnd::Timeout, {}}),
    [](const auto& info) { return info.param.name; });

TEST(EndFraming, LaterLinesStayForTheNextReply) {
    LineQueue q;
    for (const char* l : {"a", "END", "b", "END"}) q.push(l);
    // A read stops at its END and takes nothing beyond it, so the second call starts at "b". No
    // block occurs here, so no callback is needed.
    EXPECT_EQ(read_end_framed(q, Seconds(0.05), nullptr).lines, Lines{"a"});
    EXPECT_EQ(read_end_framed(q, Seconds(0.05), nullptr).lines, Lines{"b"});
}

TEST(EndFraming, WaitIsPerLineNotPerReply) {
    LineQueue q;
    // Six lines at 100 ms apart take about 600 ms, longer than the 400 ms wait, yet each single
    // gap is well within it. A limit on the whole reply would end this with a timeout. The thread
    // uses the local queue by reference and must be joined before the queue goes away.
    std::thread feeder([&] {
        for (const char* l : {"a", "b", "c", "d", "e", "END"}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            q.push(l);
        }
    });
    // Every line comes within the wait, the whole reply takes longer than one wait.
    FramedReply r = read_end_framed(q, Seconds(0.4), nullptr);
    feeder.join();
    EXPECT_EQ(r.lines, (Lines{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(r.how, ReplyEnd::End);
}

TEST(Interrupt, EndsAWaitingRead) {
    LineQueue q;
    std::thread interrupter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        interrupt::request();
    });
    // The queue stays empty and the wait is 30 seconds, so a quick end can come only from the
    // request made after 50 ms. That request is state of the whole process and has to be cleared,
    // or it would reach reads in later tests.
    EXPECT_THROW(read_end_framed(q, Seconds(30), nullptr), Interrupted);
    interrupter.join();
    interrupt::reset_for_tests();
}

// ---- node ids ---------------------------------------------------------------------

struct StreetCase {
    const char* id;
    const char* street;
    std::optional<std::string> root;
    std::optional<std::string> turn_root;
};

TEST(NodeIds, StreetsAndRoots) {
    // The number of card tokens gives the street: none is the flop, one the turn, two or more the
    // river. The root is the id up to and including the last card, the turn root up to the first.
    // For "r:0:b99:c:3d:c:c:Jd:b50" the root ends at Jd, dropping b50, and the turn root ends at
    // 3d. On the flop neither exists, and an empty token as in "r:0::3d" is kept in the root.
    const StreetCase cases[] = {
        {"r:0", "flop", std::nullopt, std::nullopt},
        {"r", "flop", std::nullopt, std::nullopt},
        {"", "flop", std::nullopt, std::nullopt},
        {"r:0:b99:c", "flop", std::nullopt, std::nullopt},
        {"r:0:b99:c:3d", "turn", "r:0:b99:c:3d", "r:0:b99:c:3d"},
        {"r:0:b99:c:3d:b198:b376", "turn", "r:0:b99:c:3d", "r:0:b99:c:3d"},
        {"r:0:b99:c:3d:c:c:Jd:b50", "river", "r:0:b99:c:3d:c:c:Jd", "r:0:b99:c:3d"},
        {"r:0:c:c:3d:c:c:Jd:c:c:As:b5", "river", "r:0:c:c:3d:c:c:Jd:c:c:As", "r:0:c:c:3d"},
        {"r:0::3d", "turn", "r:0::3d", "r:0::3d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        StreetInfo s = _street_of(c.id);
        EXPECT_EQ(s.street, c.street);
        EXPECT_EQ(s.root, c.root);
        EXPECT_EQ(QuillmereRelay::_get_turn_root(c.id), c.turn_root);
    }
}

TEST(NodeIds, CardTokens) {
    // A card is exactly two characters, an upper-case rank and a lower-case suit. Ten is written
    // T, so "10h" fails, and the case rule keeps "ah" and "5H" out.
    for (const char* yes : {"Tc", "2s", "As", "9h", "Kd"}) EXPECT_TRUE(_is_card(yes)) << yes;
    for (const char* no : {"ah", "AH", "5H", "10h", "b20", "c", "f", "", "Asx", "1c"}) EXPECT_FALSE(_is_card(no)) << no;
}

TEST(NodeIds, AllCardsInRankMajorOrder) {
    // The four suits of a rank stand together, so 3c, the first card of the second rank, is at
    // index 4.
    EXPECT_EQ(ALL_CARDS.front(), "2c");
    EXPECT_EQ(ALL_CARDS[1], "2d");
    EXPECT_EQ(ALL_CARDS[4], "3c");
    EXPECT_EQ(ALL_CARDS.back(), "As");
    for (const auto& c : ALL_CARDS) EXPECT_TRUE(_is_card(c));
}

// ---- folders ----------------------------------------------------------------------------

TEST(Paths, FolderPartOfTheSolverPath) {
    // Both kinds of separator are understood on every platform. A root keeps its separator,
    // because "C:" alone would mean the current folder of that drive and an empty text would mean
    // no folder at all. A run of separators before the file name is dropped as a whole, so "a//b"
    // gives "a".
    EXPECT_EQ(path_folder("E:\\PioSolver3\\PioSOLVER3.exe"), "E:\\PioSolver3");
    EXPECT_EQ(path_folder("/opt/pio/PioSOLVER3.exe"), "/opt/pio");
    EXPECT_EQ(path_folder("PioSOLVER3.exe"), "");
    EXPECT_EQ(path_folder("/PioSOLVER3.exe"), "/");
    EXPECT_EQ(path_folder("C:\\PioSOLVER3.exe"), "C:\\");
    EXPECT_EQ(path_folder("a//b"), "a");
    // An empty folder adds no separator; "/x" would point at the root instead of the current
    // folder.
    EXPECT_EQ(path_join_native("", "x"), "x");
}

// ---- viewer output ------------------------------------------------------------------------

TEST(ViewerOutput, StdoutToStderrSwapsAndRestores) {
    platform::ByteWriter* before = &viewer_output();
    {
        StdoutToStderr isolate;
        EXPECT_EQ(&viewer_output(), &standard_error_unblocked());
    }
    EXPECT_EQ(&viewer_output(), before);
}

// ---- routing of the main solver's output ------------------------------------------------

// The viewer's standard output as a list of writes, for the router tests.
class WriteLog : public platform::ByteWriter {
public:
    void write(std::string_view bytes) override {
        std::lock_guard lock(mutex_);
        writes_.emplace_back(bytes);
    }
    std::vector<std::string> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    // Takes no lock itself: writes() locks and returns a copy, and locking the same non-recursive
    // mutex here as well would deadlock.
    std::string text() const {
        std::string all;
        for (const auto& w : writes()) all += w;
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> writes_;
};

// Serves both for what the solver sends and for what the viewer should receive, so the comparisons
// hold with either platform's line end.
std::string as_output(const Lines& lines) {
    std::string out;
    for (const auto& l : lines) out += l + std::string(platform::kLineEnd);
    return out;
}

// A router with the viewer's output and the log recorded.
struct RouterParts {
    RouterParts() { set_viewer_output_for_tests(&out); }
    ~RouterParts() { set_viewer_output_for_tests(nullptr); }
    // What the reader thread brings in one read.
    void read(const Lines& lines) { ASSERT_TRUE(router.route(as_output(lines))); }
    // The main thread takes one END-framed reply from the queue.
    FramedReply reply() { return read_end_framed(router.queue(), Seconds(0.05), nullptr); }

    WriteLog out;
    Lines log;
    // Declared last, so that it is destroyed before the log its callback writes to.
    OutputRouter router{[this](std::string_view msg) { log.emplace_back(msg); }};
};

struct RouterFixture : ::testing::Test, RouterParts {};

TEST_F(RouterFixture, LinesQueuedBehindAReplysEndGoOutBeforePassthroughResumes) {
    // From here on, what is read goes to the queue instead of to the viewer. The reply takes the
    // queue up to the first END; ending the read then hands the four lines left to the viewer and
    // switches back to passthrough.
    router.intercept();
    read({"go ok!", "END", "SOLVER: started", "SOLVER:", "running time: 1", "END"});
    const FramedReply r = reply();
    EXPECT_EQ(r.lines, Lines{"go ok!"});
    router.end_read(true);
    read({"SOLVER: stopped (required accuracy reached)"});
    // What was queued behind the reply goes out in one write, in order; a
    // later line follows and the next reply starts empty.
    EXPECT_EQ(out.writes(), (Lines{as_output({"SOLVER: started", "SOLVER:", "running time: 1", "END"}),
                                   as_output({"SOLVER: stopped (required accuracy reached)"})}));
    router.intercept();
    EXPECT_EQ(reply().how, ReplyEnd::Timeout);
}

TEST_F(RouterFixture, BeforeEndModeTheRestOfAReplyStaysQueued) {
    router.intercept();
    read({"a", "b"});
    EXPECT_EQ(router.queue().pop_for(Seconds(0.05)).line, "a");
    // With false, the lines left over are still part of the same reply and not output of the
    // solver's own accord, so "b" may not reach the viewer and waits for the next pop.
    router.end_read(false);
    EXPECT_TRUE(out.writes().empty());
    EXPECT_EQ(router.queue().try_pop().line, "b");
}

TEST_F(RouterFixture, PassthroughWritesOneReadInOneWrite) {
    // The router starts in passthrough. One read must stay one write, so that the blocks in it
    // reach the viewer together.
    read({"SOLVER:", "running time: 1", "END", "SOLVER:", "running time: 2", "END"});
    EXPECT_EQ(out.writes(), Lines{as_output({"SOLVER:", "running time: 1", "END", "SOLVER:", "running time: 2", "END"})});
}

// Before END mode the rest of a longer reply stays queued and later lines
// queue behind it; the next command, whichever way its reply goes, hands
// them to the viewer first.
TEST_F(RouterFixture, LinesLeftQueuedBeforeEndModeGoOutBeforeTheNextReply) {
    for (const bool forwarded : {true, false}) {
        SCOPED_TRACE(forwarded ? "forwarded" : "read from the queue");
        RouterParts f;
        f.router.intercept();
        f.read({"a", "b"});
        EXPECT_EQ(f.router.queue().pop_for(Seconds(0.05)).line, "a");
        f.router.end_read(false);
        f.read({"c"});
        EXPECT_TRUE(f.out.writes().empty());
        if (forwarded) {
            f.router.forward("x");
        } else {
            f.router.intercept();
        }
        EXPECT_EQ(f.out.text(), as_output({"b", "c"}));
        f.read({"x ok!", "END"});
        if (forwarded) {
            EXPECT_EQ(f.router.await_forwarded(0.05), ReplyEnd::End);
            EXPECT_EQ(f.out.text(), as_output({"b", "c", "x ok!", "END"}));
        } else {
            EXPECT_EQ(f.reply().lines, Lines{"x ok!"});
        }
    }
}

TEST_F(RouterFixture, LinesLeftQueuedBeforeEndModeGoOutWhenTheViewersNextLineComes) {
    router.intercept();
    read({"a", "b"});
    EXPECT_EQ(router.queue().pop_for(Seconds(0.05)).line, "a");
    router.end_read(false);
    router.hand_back_queued();
    read({"SOLVER: started"});
    EXPECT_EQ(out.text(), as_output({"b", "SOLVER: started"}));
}

// After a read cut short, everything up to the reply to the marker sent
// after it is discarded, whatever comes in between.
TEST_F(RouterFixture, AfterAReadCutShortTheStreamIsDiscardedUpToTheMarkersReply) {
    router.intercept();
    read({"first line"});  // came in time, but the rest did not
    router.resync("show_strategy r:0:c", EndFramer{}, false);
    // The rest arrives with a progress block, then the reply's END, then the
    // marker's reply; meanwhile the next command waits for its own reply.
    read({"second line", "SOLVER:", "running time: 5"});
    router.intercept();
    read({"END", "third line", "END", "is_ready ok!", "END", "next ok!", "END"});
    EXPECT_EQ(reply().lines, Lines{"next ok!"});
    EXPECT_EQ(out.text(), as_output({"SOLVER:", "running time: 5", "END"}));
    EXPECT_EQ(log, (Lines{"  is_ready sent after the read of 'show_strategy r:0:c' was cut short: PioSolver's "
                          "output is discarded up to its reply",
                          "  late reply to 'show_strategy r:0:c': first line",
                          "  late reply to 'show_strategy r:0:c': second line",
                          "  late reply to 'show_strategy r:0:c': third line",
                          "  late reply to 'show_strategy r:0:c': END",
                          "  PioSolver is in step again (4 late lines discarded)"}));
}

struct ResyncCase {
    const char* name;
    Lines late;                // the commands whose reads were cut short, in order
    std::string forwarded;     // the viewer's next command
    std::vector<Lines> reads;  // what the solver's output brings afterwards
    Lines viewer;              // what reaches the viewer: the forwarded reply of the viewer's next command
    Lines logged;              // the late lines as logged, with the command each is named by
};
void PrintTo(const ResyncCase& c, std::ostream* os) { *os << c.name; }

class Resync : public RouterFixture, public ::testing::WithParamInterface<ResyncCase> {};

TEST_P(Resync, OnlyTheReplyAfterTheLastMarkersReplyReachesTheViewer) {
    const ResyncCase& c = GetParam();
    for (const std::string& command : c.late) {
        router.intercept();
        router.resync(command, EndFramer{}, false);
    }
    router.forward(c.forwarded);
    for (const Lines& r : c.reads) read(r);
    EXPECT_EQ(router.await_forwarded(0.05), ReplyEnd::End);
    EXPECT_EQ(out.text(), as_output(c.viewer));
    Lines late;
    for (const std::string& l : log) {
        if (l.rfind("  late reply to ", 0) == 0) late.push_back(l.substr(16));
    }
    EXPECT_EQ(late, c.logged);
    EXPECT_EQ(log.back().rfind("  PioSolver is in step again (", 0), 0u) << log.back();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Resync,
    ::testing::Values(
        // The solver never answered the late command at all.
        ResyncCase{"never_answered", {"show_effective_stack"}, "is_ready", {{"is_ready ok!", "END", "is_ready ok!", "END"}},
                   {"is_ready ok!", "END"}, {}},
        // A second read cut short before the first marker's reply came: its
        // marker counts too, and each late reply is named by its command.
        ResyncCase{"two_in_a_row",
                   {"show_strategy r:0:c", "show_node r:0"},
                   "x",
                   {{"0.5 0.5", "END", "is_ready ok!", "END"}, {"r:0", "END"}, {"is_ready ok!", "END", "x ok!", "END"}},
                   {"x ok!", "END"},
                   {"'show_strategy r:0:c': 0.5 0.5", "'show_strategy r:0:c': END", "'show_node r:0': r:0",
                    "'show_node r:0': END"}},
        // Only "is_ready ok!" outside a block answers a marker.
        ResyncCase{"marker_text_inside_a_block",
                   {"rebuild_tree"},
                   "y",
                   {{"SOLVER:", "is_ready ok!", "END", "rebuild_tree ok!", "END", "is_ready ok!", "END", "y ok!", "END"}},
                   {"SOLVER:", "is_ready ok!", "END", "y ok!", "END"},
                   {"'rebuild_tree': rebuild_tree ok!", "'rebuild_tree': END"}},
        // Nor does a line of a late reply, whether it comes first or later.
        ResyncCase{"marker_text_first_in_a_late_reply",
                   {"show_strategy r:0:c"},
                   "x",
                   {{"comment: is_ready ok! (echo)", "0.25 0.75", "END", "is_ready ok!", "END", "x ok!", "END"}},
                   {"x ok!", "END"},
                   {"'show_strategy r:0:c': comment: is_ready ok! (echo)", "'show_strategy r:0:c': 0.25 0.75",
                    "'show_strategy r:0:c': END"}},
        // With the marker in front, a line that only holds its text is late
        // output too, and blanks after its reply change nothing.
        ResyncCase{"marker_text_inside_a_line_with_the_marker_in_front",
                   {"show_node r:0"},
                   "x",
                   {{"r:0", "END"}, {"note: is_ready ok! here", "END", "is_ready ok!", "END", "x ok!", "END"}},
                   {"x ok!", "END"},
                   {"'show_node r:0': r:0", "'show_node r:0': END", "'show_node r:0': note: is_ready ok! here",
                    "'show_node r:0': END"}},
        ResyncCase{"the_markers_reply_with_trailing_blanks",
                   {"show_node r:0"},
                   "x",
                   {{"r:0", "END", "is_ready ok!  ", "END", "x ok!", "END"}},
                   {"x ok!", "END"},
                   {"'show_node r:0': r:0", "'show_node r:0': END"}},
        ResyncCase{"marker_text_later_in_a_late_reply",
                   {"show_strategy r:0:c"},
                   "x",
                   {{"0.25 0.75", "comment: is_ready ok! (echo)", "END", "is_ready ok!", "END", "x ok!", "END"}},
                   {"x ok!", "END"},
                   {"'show_strategy r:0:c': 0.25 0.75", "'show_strategy r:0:c': comment: is_ready ok! (echo)",
                    "'show_strategy r:0:c': END"}},
        // A running solve's own lines reach the viewer like its blocks.
        ResyncCase{"solve_lines_during_the_discard",
                   {"show_strategy r:0:c"},
                   "x",
                   {{"SOLVER: started", "SOLVER:", "running time: 1", "END"},
                    {"SOLVER: stopped (required accuracy reached)", "0.5 0.5", "END", "is_ready ok!", "END", "x ok!",
                     "END"}},
                   {"SOLVER: started", "SOLVER:", "running time: 1", "END",
                    "SOLVER: stopped (required accuracy reached)", "x ok!", "END"},
                   {"'show_strategy r:0:c': 0.5 0.5", "'show_strategy r:0:c': END"}}),
    [](const auto& info) { return info.param.name; });

// A read cut short inside a progress block: the block's own END must not
// count as the end of anything, and the block goes out whole.
TEST_F(RouterFixture, ABlockOpenWhenTheReadWasCutShortGoesOutWhole) {
    router.intercept();
    read({"SOLVER:", "running time: 1.0"});
    EndFramer framer;
    const FramedReply cut = read_end_framed(router.queue(), Seconds(0.05), framer, nullptr);
    ASSERT_EQ(cut.how, ReplyEnd::Timeout);
    router.resync("show_strategy r:0:c", framer, false);
    read({"EV OOP: 1.0", "END", "0.5 0.5", "END", "is_ready ok!", "END"});
    EXPECT_EQ(out.text(), as_output({"SOLVER:", "running time: 1.0", "EV OOP: 1.0", "END"}));
    router.forward("z");
    read({"z ok!", "END"});
    EXPECT_EQ(router.await_forwarded(0.05), ReplyEnd::End);
    EXPECT_EQ(out.text(), as_output({"SOLVER:", "running time: 1.0", "EV OOP: 1.0", "END", "z ok!", "END"}));
}

TEST_F(RouterFixture, TheEndMarkerStaysForTheNextReadWhenLinesAreHandedBack) {
    router.intercept();
    read({"a", "END", "b"});
    // The end marker now stands in the queue behind "b". Handing "b" back must not use the marker
    // up, or the next read would wait for its full time and report a timeout instead of a closed
    // output.
    router.close();
    EXPECT_EQ(reply().lines, Lines{"a"});
    router.end_read(true);
    EXPECT_EQ(out.text(), as_output({"b"}));
    EXPECT_TRUE(router.output_ended());
    router.intercept();
    EXPECT_EQ(reply().how, ReplyEnd::Closed);
}

TEST_F(RouterFixture, AFailedPassthroughWriteStopsTheReader) {
    class Closed : public platform::ByteWriter {
    public:
        void write(std::string_view) override { throw platform::OsError("write: Broken pipe"); }
    } closed;
    set_viewer_output_for_tests(&closed);
    // The write error is turned into a false return, the sign for the reader to stop, and does not
    // escape as an exception.
    EXPECT_FALSE(router.route(as_output({"SOLVER: started"})));
    // The failing writer is local to this test, so the global pointer must leave it before it goes
    // out of scope.
    set_viewer_output_for_tests(&out);
}

struct ForwardCase {
    const char* name;
    std::vector<Lines> reads;  // what the solver's output brings, read by read
    bool closes;               // the output ends after the reads
    Lines viewer;              // what reaches the viewer
    ReplyEnd how;
};
void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.name; }

// RouterFixture already derives from the test base class, so just the parameter interface is
// added; TestWithParam would bring in that base a second time.
class ForwardedReply : public RouterFixture, public ::testing::WithParamInterface<ForwardCase> {};

TEST_P(ForwardedReply, GoesOutWhenItsEndComesWithWhatFollowsIt) {
    const ForwardCase& c = GetParam();
    router.forward("x");
    for (const Lines& r : c.reads) read(r);
    if (c.closes) router.close();
    EXPECT_EQ(router.await_forwarded(0.05), c.how);
    EXPECT_EQ(out.text(), as_output(c.viewer));
    // Whatever way the reply ended, nothing is left for a later reply.
    EXPECT_EQ(router.queue().try_pop().status, c.closes ? LineQueue::Status::End : LineQueue::Status::Timeout);
}

// When the output closes before the END, the viewer is given "a" and an added END, so the reply
// looks complete to it. After silence no END is added, because the real one may still come. In
// one_read, the line behind the END follows the reply out in the same order.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardedReply,
    ::testing::Values(
        ForwardCase{"one_read", {{"go ok!", "END", "SOLVER: started"}}, false, {"go ok!", "END", "SOLVER: started"},
                    ReplyEnd::End},
        ForwardCase{"over_reads", {{"a"}, {"b"}, {"END", "x"}}, false, {"a", "b", "END", "x"}, ReplyEnd::End},
        // A block complete within the reply goes out before the reply's lines.
        ForwardCase{"block_inside", {{"a", "SOLVER:", "50", "END", "b", "END"}}, false,
                    {"SOLVER:", "50", "END", "a", "b", "END"}, ReplyEnd::End},
        ForwardCase{"open_block_dropped_on_silence", {{"a", "SOLVER:", "x"}}, false, {"a"}, ReplyEnd::Timeout},
        ForwardCase{"bare_end", {{"END"}}, false, {"END"}, ReplyEnd::End},
        ForwardCase{"output_closed", {{"a"}}, true, {"a", "END"}, ReplyEnd::Closed},
        ForwardCase{"silence", {}, false, {}, ReplyEnd::Timeout}),
    [](const auto& info) { return info.param.name; });

TEST_F(RouterFixture, TheRestOfAForwardedReplyCutShortPassesThrough) {
    router.forward("calc_results");
    read({"EV OOP: 23.552"});
    EXPECT_EQ(router.await_forwarded(0.05), ReplyEnd::Timeout);
    read({"END"});
    EXPECT_EQ(out.writes(), (Lines{as_output({"EV OOP: 23.552"}), as_output({"END"})}));
}

TEST_F(RouterFixture, AForwardedReplyFollowsTheMarkersReplyItWaitedBehind) {
    router.intercept();
    router.resync("rebuild_tree", EndFramer{}, false);
    router.forward("is_ready");
    read({"rebuild_tree ok!", "END", "is_ready ok!", "END", "is_ready ok!", "END"});
    EXPECT_EQ(router.await_forwarded(0.05), ReplyEnd::End);
    EXPECT_EQ(out.text(), as_output({"is_ready ok!", "END"}));
}

// A viewer's reply cut short by the forward wait is still the viewer's: its
// rest goes there up to its END, whatever way the next command's reply takes.
TEST_F(RouterFixture, TheRestOfAViewersReplyCutShortGoesToTheViewerBeforeTheNextReply) {
    router.forward("slowcmd");
    ASSERT_EQ(router.await_forwarded(0.05), ReplyEnd::Timeout);
    router.intercept();
    read({"slowcmd ok!", "END", "r:0:b99", "END"});
    EXPECT_EQ(out.text(), as_output({"slowcmd ok!", "END"}));
    EXPECT_EQ(reply().lines, Lines{"r:0:b99"});
}

struct InStepCase {
    const char* name;
    std::string command;  // the viewer's, cut short by the forward wait
    Lines first;          // what came of its reply before the wait ran out
    Lines reads;          // what comes once the marker has been sent
    Lines viewer;         // what the viewer gets in all
};
void PrintTo(const InStepCase& c, std::ostream* os) { *os << c.name; }

class InStepBeforeAPrune : public RouterFixture, public ::testing::WithParamInterface<InStepCase> {};

// Before a prune's first command the marker is sent: every line before its
// reply is the viewer's, and the viewer's reply ends there at the latest.
// The same whether the lines come in one read or a read each.
TEST_P(InStepBeforeAPrune, TheViewersReplyEndsBeforeTheMarkersAndThePruneReadsWhatFollows) {
    const InStepCase& c = GetParam();
    for (const bool one_read : {true, false}) {
        SCOPED_TRACE(one_read ? "one read" : "a read each");
        RouterParts f;
        f.router.forward(c.command);
        if (!c.first.empty()) f.read(c.first);
        ASSERT_EQ(f.router.await_forwarded(0.05), ReplyEnd::Timeout);
        ASSERT_TRUE(f.router.owes_replies());
        EXPECT_TRUE(f.router.expect_marker());
        EXPECT_FALSE(f.router.expect_marker()) << "a second marker behind the first";
        if (one_read) {
            f.read(c.reads);
        } else {
            for (const std::string& l : c.reads) f.read({l});
        }
        EXPECT_EQ(f.router.await_in_step(0.05), std::nullopt);
        EXPECT_FALSE(f.router.owes_replies());
        EXPECT_EQ(f.out.text(), as_output(c.viewer));
        f.router.intercept();
        f.read({"r:0", "END"});
        EXPECT_EQ(f.reply().lines, Lines{"r:0"});
        EXPECT_EQ(f.log.back().rfind("  PioSolver is in step again (0 late lines discarded)", 0), 0u) << f.log.back();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InStepBeforeAPrune,
    ::testing::Values(
        InStepCase{"rest_before_the_markers_reply", "slowcmd", {}, {"slowcmd ok!", "END", "is_ready ok!", "END"},
                   {"slowcmd ok!", "END"}},
        InStepCase{"never_answered", "slowcmd", {}, {"is_ready ok!", "END"}, {"END"}},
        // A line inside the viewer's reply is never the marker's reply.
        InStepCase{"marker_text_inside_the_viewers_reply", "slowcmd", {"part 1"},
                   {"is_ready ok!", "END", "is_ready ok!", "END"}, {"part 1", "is_ready ok!", "END"}},
        // The viewer's own is_ready is answered before the marker.
        InStepCase{"the_viewers_is_ready", "is_ready", {}, {"is_ready ok!", "END", "is_ready ok!", "END"},
                   {"is_ready ok!", "END"}},
        // A running solve's line begins no reply.
        InStepCase{"a_solve_line_first", "slowcmd", {}, {"SOLVER: started", "is_ready ok!", "END"},
                   {"SOLVER: started", "END"}},
        // Only the line itself is the marker's reply: one that holds its text
        // among other text is the viewer's, and blanks after it change nothing.
        InStepCase{"a_line_holding_the_marker_text", "f1", {}, {"note: is_ready ok! here", "END", "is_ready ok!", "END"},
                   {"note: is_ready ok! here", "END"}},
        InStepCase{"the_markers_reply_with_trailing_blanks", "f1", {}, {"f1 ok!", "END", "is_ready ok! \t", "END"},
                   {"f1 ok!", "END"}},
        InStepCase{"never_answered_and_trailing_blanks", "f1", {}, {"is_ready ok!  ", "END"}, {"END"}},
        // Whatever the solve writes behind an "is_ready ok!" line whose owner
        // is not known yet stays behind it.
        InStepCase{"a_solve_line_behind_the_first_line", "f1", {},
                   {"is_ready ok!", "SOLVER: started", "x", "END", "is_ready ok!", "END"},
                   {"is_ready ok!", "SOLVER: started", "x", "END"}},
        InStepCase{"a_block_behind_the_first_line", "f1", {},
                   {"is_ready ok!", "SOLVER:", "p 1", "END", "x", "END", "is_ready ok!", "END"},
                   {"is_ready ok!", "SOLVER:", "p 1", "END", "x", "END"}},
        InStepCase{"a_solve_line_behind_the_markers_reply", "f1", {},
                   {"is_ready ok!", "SOLVER: started", "SOLVER:", "p 1", "END", "END"},
                   {"END", "SOLVER: started", "SOLVER:", "p 1", "END"}}),
    [](const auto& info) { return info.param.name; });

// Neither the viewer's reply nor the marker's comes in time: the viewer's
// reply is closed, and whatever comes of it later reaches nobody; the
// viewer's is_ready late is not taken for the marker's reply.
TEST(InStepBeforeAPruneLate, TheViewersReplyIsClosedAndItsRestReachesNobody) {
    for (const std::string command : {"slowcmd", "is_ready"}) {
        SCOPED_TRACE(command);
        RouterParts f;
        f.router.forward(command);
        ASSERT_EQ(f.router.await_forwarded(0.05), ReplyEnd::Timeout);
        ASSERT_TRUE(f.router.expect_marker());
        EXPECT_EQ(f.router.await_in_step(0.05), command);
        EXPECT_EQ(f.out.text(), as_output({"END"}));
        const std::string late = command + " ok!";
        f.read({late, "END", "is_ready ok!", "END", "SOLVER: started"});
        EXPECT_EQ(f.out.text(), as_output({"END", "SOLVER: started"}));
        EXPECT_FALSE(f.router.owes_replies());
        EXPECT_EQ(Lines(f.log.end() - 3, f.log.end()),
                  (Lines{"  late reply to '" + command + "': " + late, "  late reply to '" + command + "': END",
                         "  PioSolver is in step again (2 late lines discarded)"}));
    }
}

// The wait runs out when all that is owed is the marker's reply: the relay's
// own is_ready is what did not come, not the command it followed.
TEST_F(RouterFixture, AWaitRunningOutOnTheMarkersReplyNamesTheRelaysIsReady) {
    router.forward("f1");
    ASSERT_EQ(router.await_forwarded(0.05), ReplyEnd::Timeout);
    ASSERT_TRUE(router.expect_marker());
    read({"f1 ok!", "END"});
    EXPECT_EQ(router.await_in_step(0.05), "is_ready");
    EXPECT_EQ(log.back(),
              "  PioSolver did not answer 'is_ready' in time: the replies still owed are discarded when they come");
    read({"is_ready ok!", "END", "SOLVER: started"});
    EXPECT_EQ(out.text(), as_output({"f1 ok!", "END", "SOLVER: started"}));
    EXPECT_FALSE(router.owes_replies());
}

// An "is_ready ok!" line whose owner is not known yet when the viewer's own
// is_ready follows a reply that may never come: the solve's lines behind it
// follow it into whichever reply takes it, and so when the output ends first.
TEST_F(RouterFixture, TheSolvesLinesBehindAnUndecidedLineFollowItWhereverItGoes) {
    {
        SCOPED_TRACE("the viewer's is_ready takes it");
        RouterParts f;
        f.router.forward("f1");
        ASSERT_EQ(f.router.await_forwarded(0.05), ReplyEnd::Timeout);
        f.router.forward("is_ready");
        f.read({"is_ready ok!", "SOLVER: started"});
        f.read({"END"});
        EXPECT_EQ(f.router.await_forwarded(0.05), ReplyEnd::End);
        EXPECT_EQ(f.out.text(), as_output({"END", "is_ready ok!", "SOLVER: started", "END"}));
    }
    {
        SCOPED_TRACE("the output ends");
        RouterParts f;
        f.router.forward("f1");
        ASSERT_EQ(f.router.await_forwarded(0.05), ReplyEnd::Timeout);
        ASSERT_TRUE(f.router.expect_marker());
        f.read({"is_ready ok!", "SOLVER: started", "SOLVER:", "p 1", "END"});
        f.router.close();
        EXPECT_EQ(f.out.text(), as_output({"is_ready ok!", "SOLVER: started", "SOLVER:", "p 1", "END", "END"}));
    }
}

TEST_F(RouterFixture, ALargeLateReplyLeavesAShortLog) {
    router.intercept();
    router.resync("show_strategy r:0:c", EndFramer{}, false);
    Lines late(1000, "0.5 0.5");
    late.insert(late.end(), {"END", "is_ready ok!", "END"});
    read(late);
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("  late reply", 0) == 0; }),
              40);
    EXPECT_EQ(log.back(), "  PioSolver is in step again (1001 late lines discarded, 961 of them not logged)");
}

TEST_F(RouterFixture, EveryReplyOwedToTheViewerEndsWithTheOutput) {
    router.forward("slowcmd");
    read({"part 1"});
    ASSERT_EQ(router.await_forwarded(0.05), ReplyEnd::Timeout);
    router.forward("next");
    router.close();
    EXPECT_EQ(router.await_forwarded(0.05), ReplyEnd::Closed);
    EXPECT_EQ(out.text(), as_output({"part 1", "END", "END"}));
    EXPECT_FALSE(router.owes_replies());
}

TEST_F(RouterFixture, LinesSplitAcrossReadsAndLineEndsOfEveryKind) {
    router.forward("is_ready");
    ASSERT_TRUE(router.route("is_re"));
    ASSERT_TRUE(router.route("ady ok!\r"));
    ASSERT_TRUE(router.route("\nEND\rx\n"));
    EXPECT_EQ(router.await_forwarded(0.05), ReplyEnd::End);
    EXPECT_EQ(out.text(), as_output({"is_ready ok!", "END", "x"}));
}

}  // namespace
}  // namespace qm
