/*
 * Appends time-stamped entries to a file under one mutex and switches itself off for good at the
 * first failure. A non-null file_ means logging is on; given_up_ makes later calls to set return
 * at once. give_up_locked takes no lock itself: its callers already hold the mutex, which is not
 * recursive.
 */
#include "quill_mere_relay/relay_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/bounded_writer.h"
#include "common/fs.h"
#include "platform/platform.h"
#include "text/text.h"

namespace qm {

RelayLog::~RelayLog() = default;

// A file already open stays in use; the new path counts from the next time set opens one.
void RelayLog::set_path(std::string path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
}

bool RelayLog::is_on() const {
    std::lock_guard lock(mutex_);
    return file_ != nullptr;
}

void RelayLog::give_up_locked(const std::string& reason) noexcept {
    file_.reset();
    given_up_ = true;
    try {
        standard_error_unblocked().write("WARN: log not writable: " + reason + std::string(platform::kLineEnd));
    } catch (...) {
        // Nowhere left to say it.
    }
}

void RelayLog::set(bool enabled) noexcept {
    std::lock_guard lock(mutex_);
    if (given_up_) return;
    try {
        if (enabled && !file_) {
            const auto path = fs_path(path_);
            if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
            // Cleared so that a stale error from earlier work is not reported as the reason; if it
            // stays 0, the reason is left out.
            errno = 0;
            // Append mode keeps earlier entries when logging is turned on again, and binary mode
            // keeps the CR LF ends from being translated.
            auto file = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::app);
            if (!*file) {
                const int err = errno;
                give_up_locked("cannot open " + path_ + (err ? ": " + std::string(std::strerror(err)) : ""));
                return;
            }
            file_ = std::move(file);
        } else if (!enabled && file_) {
            file_->close();
            file_.reset();
        }
    } catch (const std::exception& e) {
        give_up_locked(e.what());
    }
}

void RelayLog::write(std::string_view msg) noexcept {
    std::lock_guard lock(mutex_);
    if (!file_) return;
    try {
        const platform::LocalTime t = platform::local_time();
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d] ", t.hour, t.minute, t.second);
        // The log is UTF-8 with CR LF line ends, also inside a message.
        const std::string entry = stamp + text::replace_line_breaks(text::sanitize_utf8(msg), "\r\n") + "\r\n";
        errno = 0;
        file_->write(entry.data(), static_cast<std::streamsize>(entry.size()));
        // Flushed before the check, so that an error held back by buffering shows up in this call.
        file_->flush();
        if (!*file_) {
            const int err = errno;
            give_up_locked("cannot write " + path_ + (err ? ": " + std::string(std::strerror(err)) : ""));
        }
    } catch (const std::exception& e) {
        give_up_locked(e.what());
    }
}

}  // namespace qm
