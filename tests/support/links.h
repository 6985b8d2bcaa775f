// Links in the file system, for tests of programs and paths reached through
// them.
#pragma once

#include <filesystem>
#include <string>

namespace qm::test {

// A link at `link` that leads to the file or folder `target`, removed (the
// link alone, never what it leads to) when the object goes. Made as a
// symbolic link where the system lets us, on Windows for a folder else as a
// junction; under Wine, which makes neither, as a link of the host's file
// system, which Wine follows like the real thing.
class Link {
public:
    Link(const std::filesystem::path& target, const std::filesystem::path& link);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Empty when the link stands; else why none could be made.
    const std::string& failure() const { return failure_; }
    const std::filesystem::path& path() const { return link_; }

private:
    std::filesystem::path link_;
    bool folder_ = false;
    std::string host_link_;  // made on Wine's host side (its path there): removed there too
    std::string failure_;
};

}  // namespace qm::test
