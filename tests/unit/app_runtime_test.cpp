/*
 * Checks the helpers that describe the running program: its folder, the paths of its companion
 * programs, the worker's command line, the window title and the mutexes that mark it as running.
 * The path tests take program_dir() as their base, so their expected values come from the machine
 * they run on. The mutex test works on the shared count _held and therefore compares with the
 * value it read first.
 */
#include "app_runtime.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "platform/platform.h"
#include "release.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

TEST(ProgramDir, IsTheFullFolderOfTheRunningProgram) {
    const std::string dir = program_dir();
    const fs::path folder = fs_path(dir);
    EXPECT_TRUE(folder.is_absolute()) << dir;
    EXPECT_TRUE(fs::is_directory(folder)) << dir;
    EXPECT_EQ(fs::canonical(folder), folder) << "links and dot components resolved";
    const fs::path self = fs_path(platform::program_file_path()).filename();
    // The test's own file must lie in the folder, which ties the result to the executable and not
    // to the working directory.
    EXPECT_TRUE(fs::exists(folder / self)) << dir;
    EXPECT_FALSE(dir.starts_with("\\\\?\\")) << dir;
}

TEST(ProgramFiles, LieInTheProgramFolderWhetherOrNotTheyExist) {
    const std::string dir = program_dir();
    EXPECT_EQ(relay_program(), dir + platform::kPathSeparator + "QuillmereRelay.exe");
    EXPECT_EQ(app_program(), dir + platform::kPathSeparator + "Quillmere.exe");
    EXPECT_EQ(fs_path(relay_program()).parent_path(), fs_path(dir));
}

TEST(WorkerCommand, IsTheGraphicalProgramStartedAsAWorker) {
    for (const char* engine_file : {"engine.py", "D:\\engines\\turn.bin"}) {
        const std::vector<std::string> command = worker_command(engine_file, "C:\\Temp\\w 1\\spec.json");
        ASSERT_EQ(command.size(), 3u);
        EXPECT_EQ(command[0], app_program());
        EXPECT_EQ(command[1], "--worker");
        EXPECT_EQ(command[2], "C:\\Temp\\w 1\\spec.json");
        // Reaching end() proves that the engine file is nowhere in the command, whether given as a
        // bare name or a full path.
        EXPECT_EQ(std::find(command.begin(), command.end(), engine_file), command.end());
    }
}

TEST(WindowTitle, IsTheProductNameAndTheVersionsTextForm) {
    EXPECT_EQ(window_title(VERSION), "Quillmere 1.0 beta 5");
    EXPECT_EQ(window_title("2.0"), "Quillmere 2.0");
    EXPECT_EQ(window_title(2), "Quillmere 2");
    EXPECT_EQ(window_title(-7L), "Quillmere -7");
    // A whole double keeps its decimal point, unlike the integer 2 above.
    EXPECT_EQ(window_title(2.0), "Quillmere 2.0");
    EXPECT_EQ(window_title(1.5), "Quillmere 1.5");
    EXPECT_EQ(window_title(true), "Quillmere True");
}

TEST(AnnounceRunning, HoldsEachMutexAndCountsAllHandlesHeld) {
    EXPECT_EQ(RUNNING_MUTEXES, (std::vector<std::string>{"Quillmere.Running", "Global\\Quillmere.Running"}));
    const std::size_t before = _held;
    EXPECT_EQ(announce_running(), before + 2);
    // A mutex already held (here by ourselves) is taken again, not refused.
    EXPECT_EQ(announce_running(), before + 4);
    // An empty list takes no mutex and just returns the current count.
    EXPECT_EQ(announce_running({}), before + 4);
    EXPECT_EQ(_held, before + 4);
}

}  // namespace
}  // namespace qm
