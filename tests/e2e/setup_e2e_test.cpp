// The installer program as a user runs it: against a PioSOLVER folder it
// writes the launcher batch file and the plugin menu file, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app_runtime.h"
#include "common/fs.h"
#include "platform/platform.h"
#include "support/relay_harness.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct SetupRun {
    int exit_code;
    std::string out;  // carriage returns removed (text mode on Windows)
    std::string err;
};

SetupRun run_setup_program(const fs::path& program, const std::vector<std::string>& args, const std::string& input = "") {
    TempDir err_dir;
    platform::ProcessOptions options;
    options.executable = path_text(program);
    options.args = args;
    options.stderr_path = path_text(err_dir / "stderr.txt");
    const auto process = platform::start_process(options);
    if (!input.empty()) process->stdin_pipe().write(input);
    process->close_stdin();
    std::string out;
    char buffer[4096];
    const auto reader = process->stdout_pipe();
    while (const std::size_t n = reader->read(buffer, sizeof buffer)) out.append(buffer, n);
    const int code = process->wait();
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    return {code, out, test::read_file(err_dir / "stderr.txt")};
}

// A PioSOLVER folder holding an empty stand-in executable.
class SetupProgram : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_file(solver.path() / "PioSOLVER3.exe", "");
        folder = solver.str();
        std::replace(folder.begin(), folder.end(), '/', '\\');
    }

    void expect_installed(const std::string& relay) const {
        const std::string exe = folder + "\\PioSOLVER3.exe";
        const std::string bat = folder + "\\Quill_Mere.bat";
        EXPECT_EQ(test::read_file(solver.path() / "Quill_Mere.bat"),
                  "@echo off\r\nsetlocal DisableDelayedExpansion\r\n\"" + relay + "\" \"" + exe + "\"\r\n");
        EXPECT_EQ(test::read_file(solver.path() / "Plugins" / "Quill_Mere.txt"),
                  "Quill_Mere|Tree Pruning|1 Size Optimal;quill_mere_prune_1size\r\n"
                  "Quill_Mere|Tree Pruning|2 Size Optimal;quill_mere_prune_2sizes\r\n"
                  "Quill_Mere|Tree Pruning|3 Size Optimal;quill_mere_prune_3sizes\r\n"
                  "Quill_Mere|Tree Pruning - all runouts|1 Size Optimal;quill_mere_prune_allrunouts\r\n"
                  "Quill_Mere|Tree Pruning - all runouts|2 Size Optimal;quill_mere_prune_2sizes_allrunouts\r\n"
                  "Quill_Mere|Tree Pruning - all runouts|3 Size Optimal;quill_mere_prune_3sizes_allrunouts\r\n"
                  "Quill_Mere|Connect to Quill_Mere;$connect " + bat + "\r\n" +
                  "Quill_Mere|Disconnect from Quill_Mere;$connect " + exe + "\r\n");
    }

    // The messages that name the files written (the unit tests check every line).
    void expect_reported(const std::string& out) const {
        for (const std::string& line : {"Created: " + folder + "\\Plugins\\Quill_Mere.txt\n",
                                        "Created: " + folder + "\\Quill_Mere.bat\n", std::string("Setup completed.\n"),
                                        "  Log: " + folder + "\\Quill_Mere_logs\\\n"}) {
            EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
        }
    }

    TempDir solver;
    std::string folder;  // the solver folder with Windows separators
};

TEST_F(SetupProgram, WritesBothFilesForTheFolderGivenAsItsArgument) {
    const SetupRun run = run_setup_program(test::built_program("QuillmereSetup"), {solver.str()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    expect_reported(run.out);
    // The relay is the one built beside this test, in the same folder as the installer.
    expect_installed(relay_program());
}

TEST_F(SetupProgram, AsksForTheFolderWhenNoneIsGiven) {
    const SetupRun run = run_setup_program(test::built_program("QuillmereSetup"), {}, "  \"" + solver.str() + "\"  \n");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("PioSolver3 folder path (e.g. E:\\PioSolver3): Created: ")) << run.out;
    expect_reported(run.out);
    expect_installed(relay_program());
}

TEST_F(SetupProgram, EndOfInputAtThePromptExitsWithOneAndAMessageAndWritesNothing) {
    const SetupRun run = run_setup_program(test::built_program("QuillmereSetup"), {});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "PioSolver3 folder path (e.g. E:\\PioSolver3): \n");
    EXPECT_NE(run.err.find("QuillmereSetup: no answer given"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(solver.path() / "Plugins"));
}

TEST_F(SetupProgram, MoreThanOneArgumentShowsUsageAndWritesNothing) {
    const SetupRun run = run_setup_program(test::built_program("QuillmereSetup"), {solver.str(), "extra"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Usage: QuillmereSetup.exe [PioSolver folder]"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(solver.path() / "Plugins"));
}

TEST_F(SetupProgram, StartedThroughALinkItNamesTheRelayInTheRealProgramFolder) {
    TempDir links;
    const fs::path link = links.path() / test::built_program("QuillmereSetup").filename();
    std::error_code ec;
    fs::create_symlink(test::built_program("QuillmereSetup"), link, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    const SetupRun run = run_setup_program(link, {solver.str()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    expect_installed(relay_program());
    EXPECT_EQ(fs_path(relay_program()).parent_path(), fs::canonical(test::built_program("QuillmereSetup")).parent_path());
}

}  // namespace
}  // namespace qm
