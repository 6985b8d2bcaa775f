// The six pruning drivers. Their sub-tree solving and node locking are not
// part of this build yet: every driver answers that pruning is unavailable,
// so a viewer that sends a prune command gets a clear answer, never a stall.
#include <stdexcept>

#include "quill_mere_relay/pruning/turn_pruner.h"

namespace qm {

namespace {
[[noreturn]] void unavailable() {
    throw std::runtime_error("pruning is not available in this build of QuillmereRelay");
}
}  // namespace

AnswerLines TurnPruner::prune_node(const std::string&, std::int64_t, std::optional<double>, bool) { unavailable(); }
AnswerLines TurnPruner::prune_node_2sizes(const std::string&, std::int64_t, std::optional<double>, bool) {
    unavailable();
}
AnswerLines TurnPruner::prune_node_3sizes(const std::string&, std::int64_t, std::optional<double>, bool) {
    unavailable();
}
AnswerLines TurnPruner::prune_all_runouts(const std::string&, std::int64_t, std::optional<double>, bool) {
    unavailable();
}
AnswerLines TurnPruner::prune_all_runouts_2sizes(const std::string&, std::int64_t, std::optional<double>, bool) {
    unavailable();
}
AnswerLines TurnPruner::prune_all_runouts_3sizes(const std::string&, std::int64_t, std::optional<double>, bool) {
    unavailable();
}

}  // namespace qm
