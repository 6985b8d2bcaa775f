// What the main solver and the extra solvers share: how a solver child is
// started, and how an error text names one of its commands.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace qm {

// The main solver outlives the relay: it ends when its input closes, after
// the command in hand (a save the viewer asked for is finished). Extra
// solvers die with the relay.
enum class Lifetime { OwnInput, DiesWithRelay };

// Starts the solver at `solver_path` in its own folder, where it finds its files.
std::unique_ptr<platform::Process> start_solver(const std::string& solver_path, Lifetime lifetime);

// A command as an error text names it: a set_strategy line carries thousands
// of numbers, so only its head is shown.
std::string command_head(std::string_view command);

}  // namespace qm
