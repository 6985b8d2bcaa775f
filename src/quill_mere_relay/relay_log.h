// The day's log of the relay.
#pragma once

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qm {

// The log file while logging is on. Entries are "[HH:MM:SS] message" with
// CR LF line ends (also inside a message), UTF-8, flushed at once. Both
// solver readers and the main thread write it. A log that cannot be opened
// or written never stops the relay: one "WARN: log not writable: " line goes
// to standard error and logging stays off for the rest of the session.
class RelayLog {
public:
    RelayLog() = default;
    explicit RelayLog(std::string path) : path_(std::move(path)) {}
    ~RelayLog();
    RelayLog(const RelayLog&) = delete;
    RelayLog& operator=(const RelayLog&) = delete;
    void set_path(std::string path);
    // Opens (creating the folder) or closes the file.
    void set(bool enabled) noexcept;
    // Writes one entry when on.
    void write(std::string_view msg) noexcept;
    bool is_on() const;

private:
    // Turns logging off for good, saying why on standard error.
    void give_up_locked(const std::string& reason) noexcept;

    mutable std::mutex mutex_;
    std::string path_;
    std::unique_ptr<std::ofstream> file_;
    bool given_up_ = false;
};

}  // namespace qm
