// The connection to the main solver: its process, the reader thread that
// hands every read of its output to the router, the start-up banner, and the
// sending and reading of commands.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/sync.h"
#include "platform/platform.h"
#include "quill_mere_relay/output_router.h"
#include "quill_mere_relay/reply_framing.h"

namespace qm {

// What becomes of the rest of a reply whose read was cut short by its wait.
enum class CutShort {
    PassThrough,  // it reaches the viewer side when it comes (the viewer's own commands)
    Resync,       // the stream is brought back into step: no later reply or line gets any of it
};

// The main solver's process and the routing of its output. Used from the
// main thread only; the reader thread it starts works on the router alone.
class MainSolverConnection {
public:
    // Starts the solver and its reader; the solver's first lines go to the
    // queue, for the banner.
    MainSolverConnection(const std::string& solver_path, OutputRouter::Logger log);
    MainSolverConnection(const MainSolverConnection&) = delete;
    MainSolverConnection& operator=(const MainSolverConnection&) = delete;

    // Collects the start-up banner and writes it to standard output; then
    // passthrough, a banner line later than the collection going out too.
    void forward_startup_banner();
    // One command; its reply goes to the queue.
    void send(std::string_view cmd);
    // Reads the reply to the command sent last; before END mode one line.
    // In END mode, a read that `rest` asks to resync and that its wait cuts
    // short sends the marker command, and the stream is discarded up to its reply.
    FramedReply read(double timeout, CutShort rest, bool end_mode);
    // Sends one of the viewer's commands in END mode: the reader writes its
    // reply the moment its END comes.
    void forward(std::string_view cmd);
    // Waits until the reply forwarded last has gone out (or was cut short).
    void finish_forward();
    // A read taken straight from the queue has ended (the partial re-solve).
    void end_intercept(bool end_mode);
    // The same read gives up on the reply to the command sent last. In END
    // mode its rest reaches nobody: the marker command is sent, and the stream
    // is discarded up to its reply (`framer` and `begun` as the read left them).
    void give_up_reply(const EndFramer& framer, bool begun, bool end_mode);
    // Before a prune: every reply still owed (the viewer's, or one given up)
    // must have ended before the engine reads anything, so the marker is sent
    // and its reply awaited, at most `timeout` seconds for each read of the
    // solver's output. Nullopt once in step; when the wait runs out, every
    // reply owed to the viewer is closed with "END", and it gives the command
    // whose reply was owed first.
    std::optional<std::string> bring_into_step(double timeout);
    // Lines still queued from an earlier reply go out now, in order.
    void hand_back_queued();
    // True once the solver's output has ended or a write to it has failed.
    bool solver_gone() const;
    LineQueue& queue() { return router_->queue(); }

private:
    void collect_banner();
    // One command line to the solver, without changing where its output goes.
    void write(std::string_view cmd);
    // The marker command after a read cut short; a failed write means the solver is gone.
    void write_marker() noexcept;

    // Shared with the reader thread, which may outlive the connection.
    std::shared_ptr<OutputRouter> router_;
    std::unique_ptr<platform::Process> process_;
    std::string last_command_;  // what a late reply answers
    std::atomic<bool> write_failed_{false};
    bool forward_pending_ = false;  // the reader still frames a forwarded reply
};

}  // namespace qm
