// QuillmereSetup: puts the relay into a PioSOLVER installation. The folder
// comes as the one argument, or is asked for when none is given.
#include <exception>
#include <istream>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "quill_mere_relay/setup.h"

namespace {

namespace platform = qm::platform;

// The person at the console types and reads UTF-8 text through these, in
// whatever code page the console uses.
class TextInputBuffer : public std::streambuf {
public:
    explicit TextInputBuffer(platform::ByteReader& reader) : reader_(reader) {}

protected:
    int_type underflow() override {
        const std::size_t n = reader_.read(buffer_, sizeof buffer_);
        if (n == 0) return traits_type::eof();
        setg(buffer_, buffer_, buffer_ + n);
        return traits_type::to_int_type(buffer_[0]);
    }

private:
    platform::ByteReader& reader_;
    char buffer_[4096];
};

// Line ends become the platform's; nothing leaves before a flush.
class TextOutputBuffer : public std::streambuf {
public:
    explicit TextOutputBuffer(platform::ByteWriter& writer) : writer_(writer) {}
    ~TextOutputBuffer() override { sync(); }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        if (ch == '\n') {
            pending_ += platform::kLineEnd;
        } else {
            pending_ += ch;
        }
        return c;
    }
    int sync() override {
        if (pending_.empty()) return 0;
        try {
            writer_.write(pending_);
        } catch (const std::exception&) {
            return -1;
        }
        pending_.clear();
        return 0;
    }

private:
    platform::ByteWriter& writer_;
    std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
    platform::process_startup();
    TextInputBuffer in_buffer(platform::text_input());
    TextOutputBuffer out_buffer(platform::text_output()), err_buffer(platform::text_error());
    std::istream in(&in_buffer);
    std::ostream out(&out_buffer), err(&err_buffer);
    int code = 1;
    try {
        const std::vector<std::string> args = platform::program_arguments(argc, argv);
        if (args.size() > 2) {
            // Most likely a folder with blanks typed without quotes.
            err << "Usage: QuillmereSetup.exe [PioSolver folder]\n" << std::flush;
            return 2;
        }
        std::optional<std::string> folder;
        if (args.size() == 2) folder = args[1];
        // Nothing installed after an "ERROR: " line: a script must not see success.
        code = qm::setup(folder, in, out) ? 0 : 1;
    } catch (const qm::EndOfInput& e) {
        out << std::endl;  // the prompt line stays unfinished otherwise
        err << "QuillmereSetup: no answer given (" << e.what() << ")\n";
    } catch (const std::exception& e) {
        out.flush();
        err << "QuillmereSetup: " << e.what() << '\n';
    }
    out.flush();
    err.flush();
    return code;
}
