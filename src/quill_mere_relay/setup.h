// The console installer: asks for the PioSOLVER folder, finds the solver
// executable in it and writes the launcher batch file Quill_Mere.bat beside
// it and the plugin menu file Plugins\Quill_Mere.txt for PioViewer.
#pragma once

#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

namespace qm {

// Standard input ended while a prompt was waiting for an answer.
class EndOfInput : public std::runtime_error {
public:
    EndOfInput() : std::runtime_error("EOF when reading a line") {}
};

// Installs the plugin into `solver_dir` (asked for on `in` when absent).
// Messages and prompts go to `out`. A folder that does not exist, or whose
// path holds a double quote, gets one "ERROR: " line and nothing is written.
// File-system errors and EndOfInput escape; what was written stays.
// Returns true when both files were written, false after an "ERROR: " line.
bool setup(const std::optional<std::string>& solver_dir = std::nullopt, std::istream& in = std::cin,
           std::ostream& out = std::cout);

}  // namespace qm
