// The framing of solver replies: END-framed replies with the asynchronous
// "SOLVER:" ... "END" blocks that a running solve writes in between, and
// lines written with the platform's line end.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync.h"
#include "platform/platform.h"

namespace qm {

inline constexpr double DEFAULT_READ_TIMEOUT = 30;  // seconds per reply line

// The text lines of one solver reply, without line ends, without the closing
// "END" and without asynchronous "SOLVER:" blocks.
using ReplyLines = std::vector<std::string>;

// How asynchronous "SOLVER:" ... "END" blocks met while reading a reply are
// handled: written to the viewer side (main solver) or dropped (extra solver).
using BlockSink = std::function<void(const std::vector<std::string>& block)>;

// How an END-framed reply ended: its own "END", a wait that ran out, or the
// end of the solver's output.
enum class ReplyEnd { End, Timeout, Closed };
struct FramedReply {
    ReplyLines lines;
    ReplyEnd how = ReplyEnd::End;
};

// The framing of END-framed output, fed one line at a time: reply lines,
// asynchronous blocks from a line "SOLVER:" to the next "END" (a second
// "SOLVER:" starts the block anew), and the "END" that closes the reply.
class EndFramer {
public:
    enum class Event {
        Line,   // a line of the reply
        Block,  // a block is complete: block() holds it, without its "END"
        End,    // the reply's own "END"
        Held,   // the line belongs to a block that is still open
    };
    Event feed(std::string_view line);
    const std::vector<std::string>& block() const { return block_; }
    // Forgets an open block (a reply that ends drops it).
    void reset() { in_block_ = false; }

private:
    bool in_block_ = false;
    std::vector<std::string> block_;
};

// Reads one END-framed reply from `queue`, waiting at most `timeout` for each
// line. A complete block goes to `on_block` (when set) and is no part of the
// reply; a block still open when the reply ends is dropped.
FramedReply read_end_framed(LineQueue& queue, Seconds timeout, const BlockSink& on_block);
// The same with the caller's framer, which tells afterwards whether the read
// ended inside a block.
FramedReply read_end_framed(LineQueue& queue, Seconds timeout, EndFramer& framer, const BlockSink& on_block);

// ---- lines as the relay writes them ------------------------------------------------

void append_line(std::string& out, std::string_view line);
// A block's lines, then its "END".
void append_block(std::string& out, const std::vector<std::string>& block);
// Lines, then "END" when `add_end`, as one write.
void write_lines(platform::ByteWriter& out, const std::vector<std::string>& lines, bool add_end);

}  // namespace qm
