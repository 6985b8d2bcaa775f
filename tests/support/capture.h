// A byte stream that keeps what is written to it, for tests of output.
#pragma once

#include <mutex>
#include <string>

#include "platform/platform.h"

namespace qm::test {

class CaptureWriter : public platform::ByteWriter {
public:
    void write(std::string_view bytes) override {
        std::lock_guard lock(mutex_);
        text_.append(bytes);
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// Reads a fixed text, as standard input would deliver it.
class StringReader : public platform::ByteReader {
public:
    explicit StringReader(std::string text) : text_(std::move(text)) {}
    std::size_t read(char* buffer, std::size_t size) override {
        const std::size_t n = std::min(size, text_.size() - pos_);
        text_.copy(buffer, n, pos_);
        pos_ += n;
        return n;
    }

private:
    std::string text_;
    std::size_t pos_ = 0;
};

}  // namespace qm::test
