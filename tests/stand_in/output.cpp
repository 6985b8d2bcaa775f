/*
 * Sends text to stdout through put(), which takes no lock itself, so write and write_raw hold
 * mutex_ around it.
 */
#include "output.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace qm::stand_in {

void Output::put(std::string_view bytes) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

void Output::write(const std::vector<std::string>& lines, int line_delay_ms, std::string_view raw_first) {
    std::lock_guard<std::mutex> hold(mutex_);
    put(raw_first);
    if (line_delay_ms <= 0) {
        // Without a delay the whole reply is joined first and leaves in one fwrite.
        std::string buf;
        std::size_t size = 0;
        for (const auto& line : lines) size += line.size() + eol_.size();
        buf.reserve(size);
        for (const auto& line : lines) {
            buf += line;
            buf += eol_;
        }
        put(buf);
        std::fflush(stdout);
        return;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The pause falls between lines only: three lines at 10 ms take about 20 ms. The lock
        // stays held meanwhile, so other writers wait.
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(line_delay_ms));
        put(lines[i]);
        put(eol_);
        std::fflush(stdout);
    }
    std::fflush(stdout);
}

void Output::write_raw(std::string_view bytes) {
    std::lock_guard<std::mutex> hold(mutex_);
    put(bytes);
    std::fflush(stdout);
}

}  // namespace qm::stand_in
