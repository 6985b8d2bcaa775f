/*
 * Runs setup on temporary folders and compares its console output and the two files it writes, the
 * viewer's menu file and a batch file, with text built here from the same folder. Answers to the
 * prompts come from a string stream, so a test without input also checks that nothing was asked.
 * Setup shows and writes paths with Windows separators on every platform; expected text therefore
 * uses that form, while the files are opened by their native path. Refused input is checked by its
 * message and, in several tests, by what is left on disk.
 */
#include "quill_mere_relay/setup.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "app_runtime.h"
#include "common/fs.h"
#include "support/relay_harness.h"
#include "vandry_paths.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The prompts end without a line break, so in the captured output the next text follows directly
// behind them.
constexpr const char* kFolderPrompt = "PioSolver3 folder path (e.g. E:\\PioSolver3): ";
constexpr const char* kNamePrompt = "PioSolver executable name: ";

// Without a folder, setup asks for one and takes the first input line; a given folder skips that
// question. If setup throws, the output collected here is lost, so tests that need it call setup
// themselves.
std::string run_setup(const std::optional<std::string>& folder, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out;
    setup(folder, in, out);
    return out.str();
}

// The folder as setup shows and writes it: Windows separators.
std::string windows_form(const fs::path& p) { return winpath::normalize(path_text(p)); }

std::string expected_output(const std::string& folder) {
    // Console lines end in a plain "\n", unlike the CRLF in both files.
    return "Created: " + folder + "\\Plugins\\Quill_Mere.txt\n" +
           "Created: " + folder + "\\Quill_Mere.bat\n"
           "\n"
           "Setup completed.\n"
           "  1. PioViewer: Quill_Mere -> Connect to Quill_Mere\n"
           "  2. Load or create a tree\n"
           "  3. Browse to the turn node\n"
           "  4a. PioViewer: Quill_Mere -> Tree Pruning -> 1 Size Optimal\n"
           "  4b. PioViewer: Quill_Mere -> Tree Pruning -> 2 Size Optimal\n"
           "\n"
           "  Log: " + folder + "\\Quill_Mere_logs\\\n";
}

std::string expected_menu(const std::string& batch_file, const std::string& solver_exe) {
    // The connect entry starts the batch file and the disconnect entry starts the solver itself.
    // Both paths stand without quotes and with any "%" left single, since this file is read by the
    // viewer and not by cmd.
    return "Quill_Mere|Tree Pruning|1 Size Optimal;quill_mere_prune_1size\r\n"
           "Quill_Mere|Tree Pruning|2 Size Optimal;quill_mere_prune_2sizes\r\n"
           "Quill_Mere|Tree Pruning|3 Size Optimal;quill_mere_prune_3sizes\r\n"
           "Quill_Mere|Tree Pruning - all runouts|1 Size Optimal;quill_mere_prune_allrunouts\r\n"
           "Quill_Mere|Tree Pruning - all runouts|2 Size Optimal;quill_mere_prune_2sizes_allrunouts\r\n"
           "Quill_Mere|Tree Pruning - all runouts|3 Size Optimal;quill_mere_prune_3sizes_allrunouts\r\n"
           "Quill_Mere|Connect to Quill_Mere;$connect " + batch_file + "\r\n" +
           "Quill_Mere|Disconnect from Quill_Mere;$connect " + solver_exe + "\r\n";
}

// `quoted_exe` as the batch file must show it (any "%" doubled).
std::string expected_batch(const std::string& quoted_exe) {
    // The quotes keep a path with blanks in one argument, and with delayed expansion disabled cmd
    // leaves a "!" in a path alone.
    return "@echo off\r\nsetlocal DisableDelayedExpansion\r\n\"" + relay_program() + "\" \"" + quoted_exe + "\"\r\n";
}

std::string menu_of(const fs::path& solver_dir) { return test::read_file(solver_dir / "Plugins" / "Quill_Mere.txt"); }
std::string batch_of(const fs::path& solver_dir) { return test::read_file(solver_dir / "Quill_Mere.bat"); }
std::string last_menu_line(const fs::path& solver_dir) {
    const std::vector<std::string> lines = test::read_lines(solver_dir / "Plugins" / "Quill_Mere.txt");
    // Calling back() on an empty list would be undefined, so a missing or empty file gives an
    // empty text and the comparison simply fails.
    return lines.empty() ? "" : lines.back();
}

// Counts direct entries only, so a folder is one entry whatever it holds.
std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // expected_batch inserts the relay's own path unchanged, so a "%" in it would need
        // doubling there. The tests stop here rather than fail with a confusing difference.
        ASSERT_EQ(relay_program().find('%'), std::string::npos);
        // An empty file is enough, since setup goes by the name and does not look at the content.
        test::write_file(dir.path() / "PioSOLVER3.exe", "");
        folder = windows_form(dir.path());
    }
    test::TempDir dir;
    std::string folder;
};

TEST_F(SetupTest, GivenFolderWritesBothFilesByteForByte) {
    EXPECT_EQ(run_setup(dir.str()), expected_output(folder));
    EXPECT_EQ(menu_of(dir.path()), expected_menu(folder + "\\Quill_Mere.bat", folder + "\\PioSOLVER3.exe"));
    EXPECT_EQ(batch_of(dir.path()), expected_batch(folder + "\\PioSOLVER3.exe"));
}

TEST_F(SetupTest, FolderAnswersAreTrimmedOfBlanksThenQuotesAndNormalised) {
    std::string forward = folder;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    // Each answer must come down to the same folder. Blanks are removed first, tab and CR
    // included, then the quotes, even doubled ones, and then the path is normalised: slashes turn
    // round, and "\." and trailing separators go. The "sub" folder does not exist, so "sub\.." is
    // resolved in the text and not on disk.
    const std::string answers[] = {
        "  \"" + folder + "\"  ",
        forward + "/",
        "\t" + folder + "\\.\\\\\r",
        "\"\"" + folder + "\\sub\\..\"",
    };
    for (const std::string& answer : answers) {
        EXPECT_EQ(run_setup(std::nullopt, answer + "\n"), kFolderPrompt + expected_output(folder)) << answer;
        EXPECT_EQ(last_menu_line(dir.path()), "Quill_Mere|Disconnect from Quill_Mere;$connect " + folder + "\\PioSOLVER3.exe");
    }
}

TEST_F(SetupTest, BlanksInsideTheQuotesStayPartOfTheFolder) {
    // Blanks are not trimmed a second time once the quotes are gone. The message therefore shows
    // two blanks before the folder, its own and the one from the answer.
    EXPECT_EQ(run_setup(std::nullopt, "\" " + folder + "\"\n"),
              std::string(kFolderPrompt) + "ERROR: folder not found:  " + folder + "\n");
}

TEST_F(SetupTest, AFolderThatIsNotThereOrIsAFileGetsOneErrorLineAndNothingIsWritten) {
    test::write_file(dir.path() / "a_file", "x");
    for (const char* name : {"missing", "a_file"}) {
        EXPECT_EQ(run_setup(path_text(dir.path() / name)), "ERROR: folder not found: " + folder + "\\" + name + "\n");
    }
    // The two entries are the solver and a_file, so neither a Plugins folder nor a batch file was
    // made.
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST_F(SetupTest, AFolderPathWithADoubleQuoteIsRefusedAndNothingIsWritten) {
    const fs::path quoted = dir.path() / "Pio\"Solver";
    std::error_code ec;
    // Windows does not allow this name, so there the folder does not exist and the quote must be
    // reported ahead of "folder not found". Elsewhere it exists with a solver in it and is still
    // refused. The quote is in the middle of the path, out of reach of the trimming of the answer.
    if (fs::create_directory(quoted, ec)) test::write_file(quoted / "PioSOLVER3.exe", "");  // not on Windows
    const std::string message = "ERROR: folder path must not contain a double quote: " + folder + "\\Pio\"Solver\n";
    EXPECT_EQ(run_setup(path_text(quoted)), message);
    EXPECT_EQ(run_setup(std::nullopt, path_text(quoted) + "\n"), kFolderPrompt + message);
    if (!ec) {
        EXPECT_EQ(entries_in(quoted), 1u);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "Plugins"));
}

struct ExeCase {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::string chosen;
};

TEST(SetupExecutable, TheFirstMatchingEntryInByteOrderIsTheSolver) {
    // A match starts with "piosolver" and ends with ".exe", in any case, which rules out
    // "PioSOLVER3.exe.bak" and "xPioSOLVER3.exe". Among several, byte order decides: upper-case
    // "P" (0x50) comes before "p" (0x70), so PioSOLVER3-edge.exe wins over piosolver3.exe. The
    // files then carry the name as it is spelled on disk.
    const ExeCase cases[] = {
        {{"PioSOLVER3-edge.exe", "piosolver3.exe"}, {}, "PioSOLVER3-edge.exe"},
        {{"PioSOLVER3.exe", "PioSOLVER3-pro.exe"}, {}, "PioSOLVER3-pro.exe"},  // "-" sorts before "."
        {{"PIOSOLVER3.EXE"}, {}, "PIOSOLVER3.EXE"},
        {{"PioViewer.exe", "PioSOLVER3.exe.bak", "xPioSOLVER3.exe", "piosolver2.exe"}, {}, "piosolver2.exe"},
        {{"readme.txt"}, {"piosolver.exe"}, "piosolver.exe"},  // a folder counts like a file
        {{"PioSolver_Pro.EXE"}, {"PioSOLVER"}, "PioSolver_Pro.EXE"},
    };
    for (const ExeCase& c : cases) {
        test::TempDir dir;
        for (const auto& f : c.files) test::write_file(dir / f, "");
        for (const auto& d : c.folders) fs::create_directory(dir / d);
        const std::string folder = windows_form(dir.path());
        EXPECT_EQ(run_setup(dir.str()), expected_output(folder)) << c.chosen;
        EXPECT_EQ(last_menu_line(dir.path()), "Quill_Mere|Disconnect from Quill_Mere;$connect " + folder + "\\" + c.chosen);
        EXPECT_EQ(batch_of(dir.path()), expected_batch(folder + "\\" + c.chosen));
    }
}

TEST(SetupExecutable, WithoutAMatchTheNameIsAskedForAndTakenTrimmedOfBlanksOnly) {
    // The folder holds no file of these names, which shows that the answer is not checked against
    // the disk. An empty answer leaves the paths ending in the separator.
    const std::pair<std::string, std::string> cases[] = {
        {"  My Pio 3.exe \t\r", "My Pio 3.exe"},
        {"solver.bin", "solver.bin"},
        {"", ""},  // taken without any test
    };
    for (const auto& [answer, name] : cases) {
        test::TempDir dir;
        test::write_file(dir / "PioViewer.exe", "");
        const std::string folder = windows_form(dir.path());
        EXPECT_EQ(run_setup(dir.str(), answer + "\n"), kNamePrompt + expected_output(folder)) << answer;
        EXPECT_EQ(last_menu_line(dir.path()), "Quill_Mere|Disconnect from Quill_Mere;$connect " + folder + "\\" + name);
        EXPECT_EQ(batch_of(dir.path()), expected_batch(folder + "\\" + name));
    }
}

TEST(SetupExecutable, ANameWithADoubleQuoteIsRefusedAndNothingIsWritten) {
    test::TempDir dir;
    // Quotes around a name are not stripped as they are around a folder answer, so even a fully
    // quoted name is refused.
    EXPECT_EQ(run_setup(dir.str(), "\"Pio Solver.exe\"\n"),
              std::string(kNamePrompt) + "ERROR: executable name must not contain a double quote: \"Pio Solver.exe\"\n");
    EXPECT_EQ(entries_in(dir.path()), 0u);
}

TEST_F(SetupTest, AnEmptyAnswerUsesTheCurrentFolderAndKeepsThePathsRelative) {
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    std::string output;
    // The current folder belongs to the whole process. Catching an exception here makes sure that
    // the next line puts it back, both for later tests and because Windows cannot remove a folder
    // that is still current.
    EXPECT_NO_THROW(output = run_setup(std::nullopt, "   \n"));
    fs::current_path(previous);
    EXPECT_EQ(output, kFolderPrompt + expected_output("."));
    EXPECT_EQ(menu_of(dir.path()), expected_menu(".\\Quill_Mere.bat", ".\\PioSOLVER3.exe"));
    EXPECT_EQ(batch_of(dir.path()), expected_batch(".\\PioSOLVER3.exe"));
}

TEST_F(SetupTest, APercentInTheFolderIsDoubledInTheBatchFileOnly) {
    const fs::path cost = dir.path() / "Cost 100%";
    fs::create_directory(cost);
    test::write_file(cost / "PioSOLVER3.exe", "");
    const std::string cost_folder = folder + "\\Cost 100%";
    EXPECT_EQ(run_setup(path_text(cost)), expected_output(cost_folder));
    EXPECT_EQ(menu_of(cost), expected_menu(cost_folder + "\\Quill_Mere.bat", cost_folder + "\\PioSOLVER3.exe"));
    // In a batch file cmd reads "%%" as one "%", while a single one could start a variable name
    // and spoil the path. The console output and the menu file keep it single.
    EXPECT_EQ(batch_of(cost), expected_batch(folder + "\\Cost 100%%\\PioSOLVER3.exe"));
}

// Both paths stay UTF-8 in both files; the batch file switches cmd to UTF-8
// before its command line.
TEST_F(SetupTest, AFolderNamedOutsideAsciiGetsTheCodePageSwitchInTheBatchFile) {
    // The second literal is split after \xb3 because a hex escape takes in every hex digit that
    // follows, and the letter "d" is one.
    for (const std::string name : {"caf\xc3\xa9", "\xc5\x81\xc3\xb3" "d\xc5\xba \xe6\xb1\x82\xe8\xa7\xa3"}) {
        SCOPED_TRACE(name);
        const fs::path solver_dir = dir.path() / fs_path(name);
        fs::create_directory(solver_dir);
        test::write_file(solver_dir / "PioSOLVER3.exe", "");
        const std::string named = folder + "\\" + name;
        EXPECT_EQ(run_setup(path_text(solver_dir)), expected_output(named));
        EXPECT_EQ(menu_of(solver_dir), expected_menu(named + "\\Quill_Mere.bat", named + "\\PioSOLVER3.exe"));
        EXPECT_EQ(batch_of(solver_dir), "@echo off\r\nsetlocal DisableDelayedExpansion\r\nchcp 65001 >nul\r\n\"" +
                                            relay_program() + "\" \"" + named + "\\PioSOLVER3.exe\"\r\n");
    }
}

// Whether anything was installed, for the program's exit code: not after
// an "ERROR: " line.
TEST_F(SetupTest, TellsWhetherItInstalled) {
    fs::create_directory(dir.path() / "no_solver");
    // The last two cases share a folder: the refused name leaves it as it was, and the valid name
    // then installs there. The first case has empty input because its folder already holds a
    // solver and nothing is asked.
    const struct {
        std::string folder;
        std::string input;
        bool installed;
    } cases[] = {
        {dir.str(), "", true},
        {path_text(dir.path() / "missing"), "", false},
        {folder + "\\Pio\"Solver", "", false},
        {path_text(dir.path() / "no_solver"), "\"Pio Solver.exe\"\n", false},
        {path_text(dir.path() / "no_solver"), "solver.exe\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder + " / " + c.input);
        std::istringstream in(c.input);
        std::ostringstream out;
        EXPECT_EQ(setup(c.folder, in, out), c.installed) << out.str();
        EXPECT_EQ(out.str().find("ERROR: ") == std::string::npos, c.installed) << out.str();
    }
}

TEST_F(SetupTest, RunningAgainReplacesBothFilesWithTheSameContent) {
    fs::create_directory(dir.path() / "Plugins");
    // Longer than either new file, so a tail of old bytes would show if the files were written
    // over without being cut. The second run repeats the check on setup's own output.
    const std::string longer(4096, 'x');
    test::write_file(dir.path() / "Plugins" / "Quill_Mere.txt", longer);
    test::write_file(dir.path() / "Quill_Mere.bat", longer);
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(run_setup(dir.str()), expected_output(folder)) << run;
        EXPECT_EQ(menu_of(dir.path()), expected_menu(folder + "\\Quill_Mere.bat", folder + "\\PioSOLVER3.exe"));
        EXPECT_EQ(batch_of(dir.path()), expected_batch(folder + "\\PioSOLVER3.exe"));
    }
}

TEST_F(SetupTest, EndOfInputAtAPromptEscapesBeforeAnythingIsWritten) {
    EXPECT_THROW(run_setup(std::nullopt, ""), EndOfInput);
    // With the solver present, setup would not ask for a name. Removing it makes the second call
    // reach that prompt, and it also leaves the folder empty, so the count of 0 shows that neither
    // call wrote anything.
    fs::remove(dir.path() / "PioSOLVER3.exe");
    EXPECT_THROW(run_setup(dir.str(), ""), EndOfInput);
    EXPECT_EQ(entries_in(dir.path()), 0u);
}

TEST_F(SetupTest, FileSystemErrorsEscapeAndOnlyFinishedFilesAreReported) {
    // A file where the plugins folder belongs: nothing can be written.
    test::write_file(dir.path() / "Plugins", "");
    std::ostringstream out;
    std::istringstream in;
    // The menu file comes first and needs the Plugins folder, so the failure happens before the
    // first "Created" line is printed.
    EXPECT_THROW(setup(dir.str(), in, out), fs::filesystem_error);
    EXPECT_EQ(out.str(), "");

    // A folder where the batch file belongs: the menu file stays written.
    fs::remove(dir.path() / "Plugins");
    fs::create_directory(dir.path() / "Quill_Mere.bat");
    std::ostringstream out2;
    EXPECT_THROW(setup(dir.str(), in, out2), fs::filesystem_error);
    // Each "Created" line is printed after its file is finished. The batch file fails second, so
    // the menu file is reported and stays; nothing is rolled back.
    EXPECT_EQ(out2.str(), "Created: " + folder + "\\Plugins\\Quill_Mere.txt\n");
    EXPECT_EQ(menu_of(dir.path()), expected_menu(folder + "\\Quill_Mere.bat", folder + "\\PioSOLVER3.exe"));
}

}  // namespace
}  // namespace qm
