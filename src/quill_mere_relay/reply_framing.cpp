/*
 * Sorts a solver's output into reply lines and asynchronous blocks, and builds outgoing text in
 * the same END-closed form. read_end_framed pops lines from a queue and acts on what EndFramer
 * makes of each; the framer holds the state that spans lines.
 */
#include "quill_mere_relay/reply_framing.h"

namespace qm {

EndFramer::Event EndFramer::feed(std::string_view line) {
    if (line == "SOLVER:") {
        block_.clear();  // an open block is discarded
        block_.emplace_back(line);
        in_block_ = true;
        return Event::Held;
    }
    // An "END" in here closes only the block: "a", "SOLVER:", "x", "END", "b", "END" gives the
    // reply "a", "b" and the block "SOLVER:", "x".
    if (in_block_) {
        if (line == "END") {
            in_block_ = false;
            return Event::Block;
        }
        block_.emplace_back(line);
        return Event::Held;
    }
    return line == "END" ? Event::End : Event::Line;
}

FramedReply read_end_framed(LineQueue& queue, Seconds timeout, const BlockSink& on_block) {
    EndFramer framer;
    return read_end_framed(queue, timeout, framer, on_block);
}

FramedReply read_end_framed(LineQueue& queue, Seconds timeout, EndFramer& framer, const BlockSink& on_block) {
    FramedReply reply;
    for (;;) {
        // The timeout starts anew for each line, so it does not bound the whole reply. On a
        // timeout, the lines gathered so far are still returned.
        LineQueue::Item item = queue.pop_for(timeout);
        if (item.status == LineQueue::Status::Timeout) {
            reply.how = ReplyEnd::Timeout;
            return reply;
        }
        if (item.status == LineQueue::Status::End) {
            reply.how = ReplyEnd::Closed;
            return reply;
        }
        switch (framer.feed(item.line)) {
            case EndFramer::Event::Line: reply.lines.push_back(std::move(item.line)); break;
            case EndFramer::Event::Block:
                // The sink gets a reference to the framer's own storage, which the next "SOLVER:"
                // clears, so it must copy what it keeps.
                if (on_block) on_block(framer.block());
                break;
            case EndFramer::Event::End: return reply;
            case EndFramer::Event::Held: break;
        }
    }
}

void append_line(std::string& out, std::string_view line) {
    out += line;
    out += platform::kLineEnd;
}

void append_block(std::string& out, const std::vector<std::string>& block) {
    for (const auto& l : block) append_line(out, l);
    append_line(out, "END");
}

void write_lines(platform::ByteWriter& out, const std::vector<std::string>& lines, bool add_end) {
    std::string buffer;
    for (const auto& l : lines) append_line(buffer, l);
    if (add_end) append_line(buffer, "END");
    out.write(buffer);
}

}  // namespace qm
