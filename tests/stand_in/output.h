// Standard output shared by the command loop and the background solve: each
// reply and each progress block goes out whole under one lock, so
// asynchronous lines fall between replies, never inside one.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qm::stand_in {

class Output {
public:
    explicit Output(std::string line_end) : eol_(std::move(line_end)) {}

    // Writes the lines (each with a line end) and flushes. `raw_first` goes
    // out before them exactly as given; with `line_delay_ms` the lines are
    // written one by one with that pause between them.
    void write(const std::vector<std::string>& lines, int line_delay_ms = 0, std::string_view raw_first = {});
    // Bytes exactly as given (a scenario's banner flood, say), flushed.
    void write_raw(std::string_view bytes);

    const std::string& line_end() const { return eol_; }

private:
    void put(std::string_view bytes);

    std::mutex mutex_;
    std::string eol_;
};

}  // namespace qm::stand_in
