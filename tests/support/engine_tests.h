// What the pruning engine's unit tests share: the engine, its scripted
// solvers and their helpers, named without the test:: prefix (every engine
// test lives in namespace qm).
#pragma once

#include <string>
#include <vector>

#include "quill_mere_relay/pruning/turn_pruner.h"
#include "support/scripted_solvers.h"

namespace qm {

using test::filled;
using test::numbers_line;
using test::ScriptedExtraSolver;
using test::ScriptedMainSolver;
using test::ScriptedSubSolverFactory;
// Reply lines, log lines and command lists alike.
using Lines = std::vector<std::string>;

}  // namespace qm
