// The relay configuration, the viewer settings and the day log.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/fs.h"
#include "quill_mere_relay/quill_mere_relay.h"
#include "support/relay_harness.h"
#include "text/text.h"

namespace qm {
namespace {

using test::TempDir;
using test::read_file;
using test::write_file;

// Each test gets its own temporary folder, and SetUp points LOCALAPPDATA at it, so loading reads
// and creates files there and not in the user's real profile. The variable belongs to the whole
// process and is set again before each of these tests, which is why one of them may overwrite it.
class RelayConfigTest : public ::testing::Test {
protected:
    void SetUp() override { platform::set_env("LOCALAPPDATA", appdata.str()); }
    std::filesystem::path config_file() const { return appdata / "Quillmere" / "relay_config.json"; }
    // The bytes go to the file as given, so a test can store text that is not valid JSON or not
    // valid UTF-8. The folder has to be made first because no load has run yet to create it.
    void write_config(const std::string& bytes) {
        std::filesystem::create_directories(appdata / "Quillmere");
        write_file(config_file(), bytes);
    }
    TempDir appdata;
};

TEST_F(RelayConfigTest, MissingFileGivesDefaultsAndCreatesTheDataFolder) {
    RelayConfig cfg = _load_relay_config();
    EXPECT_TRUE(std::filesystem::is_directory(appdata / "Quillmere"));
    EXPECT_EQ(cfg.freq_threshold_bet, 0.0);
    EXPECT_EQ(cfg.freq_threshold_raise, 0.0);
    EXPECT_EQ(cfg.subtree_timeout, 60);
    EXPECT_EQ(cfg.save_log, true);
    EXPECT_EQ(cfg.save_subtrees, false);
    EXPECT_EQ(_relay_config_path(), path_text(config_file()));
}

TEST_F(RelayConfigTest, BrokenFilesGiveDefaults) {
    // The cases are: empty, not JSON, a byte order mark before valid JSON, a byte that is not
    // UTF-8 inside a string, three JSON values that are not objects, and keys in the wrong case.
    // Where a case carries false for save_log, the check for true proves that the value was not
    // picked up.
    const char* broken[] = {"", "{not json", "\xEF\xBB\xBF{\"save_log\": false}", "{\"save_log\": \"\xff\"}",
                            "[1, 2]", "\"text\"", "42", "{\"SAVE_LOG\": false, \"comment\": 1}"};
    for (const char* bytes : broken) {
        SCOPED_TRACE(bytes);
        write_config(bytes);
        RelayConfig cfg = _load_relay_config();
        EXPECT_EQ(cfg.save_log, true);
        EXPECT_EQ(cfg.subtree_timeout, 60);
    }
}

TEST_F(RelayConfigTest, ValuesAreKeptAsTheFileGivesThem) {
    // Loading does not convert to the default's type: the text "0.05" stays a text and 90.9 stays
    // a fraction. Code that uses a value must pass it through the json_to_ helpers, which give
    // 0.05 and, with the fraction cut off, 90.
    write_config(R"({"save_log": null, "freq_threshold_bet": "0.05", "subtree_timeout": 90.9,
                     "save_subtrees": "false", "freq_threshold_raise": 1})");
    RelayConfig cfg = _load_relay_config();
    EXPECT_EQ(cfg.save_log, true);  // null keeps the default
    EXPECT_EQ(cfg.freq_threshold_bet, "0.05");
    EXPECT_DOUBLE_EQ(text::json_to_float(cfg.freq_threshold_bet), 0.05);
    EXPECT_EQ(text::json_to_whole(cfg.subtree_timeout), 90);
    EXPECT_TRUE(text::json_truthy(cfg.save_subtrees));  // a non-empty text is true
    EXPECT_EQ(cfg.freq_threshold_raise, 1);
}

TEST_F(RelayConfigTest, EmptyLocalAppDataFallsBackToTheHomeFolder) {
    TempDir home;
    // An empty variable counts as not set. The home variable differs by platform, but the path
    // below it is AppData/Local on both, and loading has to create that whole chain because the
    // home folder starts empty.
    platform::set_env("LOCALAPPDATA", "");
#ifdef _WIN32
    platform::set_env("USERPROFILE", home.str());
#else
    platform::set_env("HOME", home.str());
#endif
    EXPECT_EQ(data_dir(), path_join_native(path_join_native(path_join_native(home.str(), "AppData"), "Local"),
                                           "Quillmere"));
    _load_relay_config();
    EXPECT_TRUE(std::filesystem::is_directory(home / "AppData" / "Local" / "Quillmere"));
}

// ---- viewer settings -------------------------------------------------------------------

ViewerSettings settings_from(const std::string& content) {
    // The folder is needed just for the duration of the load; the settings are returned by value
    // and outlive it.
    TempDir dir;
    write_file(dir / "pioviewer.settings", content);
    return _load_pioviewer_settings(dir.str());
}

TEST(ViewerSettingsTest, MissingFileGivesDefaults) {
    TempDir dir;
    ViewerSettings s = _load_pioviewer_settings(dir.str());
    EXPECT_EQ(s.num_threads, 0);
    EXPECT_EQ(s.flop_recalc_acc, 0.0025);
    EXPECT_EQ(s.turn_recalc_acc, 0.001);
    EXPECT_EQ(s.river_recalc_acc, 0.0005);
    EXPECT_EQ(s.default_algorithm, "v4_small");
    EXPECT_EQ(s.backup_algorithm, "original_pio");
}

TEST(ViewerSettingsTest, ReadsTheSixKeys) {
    // The text mixes CRLF, a lone CR and LF as line ends, and the last line has none. The section
    // header and the unknown key Other are passed over, blanks around key and value are dropped,
    // and 1e-3 is read as 0.001.
    ViewerSettings s = settings_from(
        "[Solver]\r\nnumberofthreads=4\r\n  NumberOfThreads = 8  \r\nFlopRecalcAccuracy=0.002\rTurnRecalcAccuracy=1e-3\n"
        "RiverRecalcAccuracy=0.0004\nDefaultPostflopAlgorithm=\nBackupPostflopAlgorithm=pio_cfr\nOther=x");
    EXPECT_EQ(s.num_threads, 8);
    EXPECT_EQ(s.flop_recalc_acc, 0.002);
    EXPECT_EQ(s.turn_recalc_acc, 0.001);
    EXPECT_EQ(s.river_recalc_acc, 0.0004);
    EXPECT_EQ(s.default_algorithm, "v4_small");  // an empty value keeps the default
    EXPECT_EQ(s.backup_algorithm, "pio_cfr");
}

TEST(ViewerSettingsTest, FirstBadValueEndsTheReading) {
    // 8.0 is not accepted as a whole number, so the thread count keeps its default 0 and the line
    // after it is not read: the turn accuracy stays 0.001, not 0.0005. The flop value read earlier
    // is kept.
    ViewerSettings s = settings_from("FlopRecalcAccuracy=0.002\nNumberOfThreads=8.0\nTurnRecalcAccuracy=0.0005\n");
    EXPECT_EQ(s.flop_recalc_acc, 0.002);
    EXPECT_EQ(s.num_threads, 0);
    EXPECT_EQ(s.turn_recalc_acc, 0.001);
}

TEST(ViewerSettingsTest, ValuesKeepEqualSignsAndInvalidBytesBecomeReplacementCharacters) {
    // The line is split at its first equal sign, so the value is "a=b". The byte 0xFF becomes
    // U+FFFD, which takes the three bytes EF BF BD in UTF-8.
    ViewerSettings s = settings_from("DefaultPostflopAlgorithm=a=b\nBackupPostflopAlgorithm=x\xffy\n");
    EXPECT_EQ(s.default_algorithm, "a=b");
    EXPECT_EQ(s.backup_algorithm, "x\xEF\xBF\xBDy");
}

TEST(ViewerSettingsTest, ByteOrderMarkStaysPartOfTheFirstKey) {
    // With the mark in front, the first key is merely unknown. Unlike a bad value it does not end
    // the reading, so the river accuracy on the next line is still taken.
    ViewerSettings s = settings_from("\xEF\xBB\xBFNumberOfThreads=8\nRiverRecalcAccuracy=0.0001\n");
    EXPECT_EQ(s.num_threads, 0);
    EXPECT_EQ(s.river_recalc_acc, 0.0001);
}

// ---- log --------------------------------------------------------------------------------

TEST(RelayLogTest, EntriesAreStampedWithCrLfAlsoInsideAMessage) {
    TempDir dir;
    const std::string path = path_text(dir / "logs" / "relay_20240131.txt");
    RelayLog log(path);
    log.write("while off");  // nothing, no error
    log.set(true);
    log.write("a\nb");
    log.write("bad \xff byte");
    log.set(false);
    log.write("after close");
    log.set(true);  // appends to the same file
    log.write("again");
    log.set(false);
    const std::string content = read_file(fs_path(path));
    ASSERT_GE(content.size(), 11u);
    auto lines = test::read_lines(fs_path(path));
    // Three entries are written while the log is on, and the first holds a line break, so four
    // lines result. The stamp fills indexes 0 to 9, and the text after it starts with a blank; the
    // second half of a split message gets no stamp.
    ASSERT_EQ(lines.size(), 4u) << content;
    EXPECT_EQ(lines[0].substr(10), " a");
    EXPECT_EQ(lines[1], "b");
    EXPECT_EQ(lines[2].substr(10), " bad \xEF\xBF\xBD byte");
    EXPECT_EQ(lines[3].substr(10), " again");
    // The first line feed must belong to the first CRLF pair, and a single stray feed or return
    // later on would upset the equal counts.
    EXPECT_EQ(content.find('\n'), content.find("\r\n") + 1);
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), std::count(content.begin(), content.end(), '\r'));
    EXPECT_EQ(lines[0][0], '[');
    EXPECT_EQ(lines[0][3], ':');
    EXPECT_EQ(lines[0][9], ']');
}

TEST(RelayLogTest, FolderThatCannotBeCreatedTurnsLoggingOffForTheSession) {
    TempDir dir;
    // A plain file in the place of the parent folder makes creating that folder fail on every
    // platform, without any need to change permissions.
    write_file(dir / "blocker", "a file where the folder should be");
    const auto path = dir / "blocker" / "relay_20240131.txt";
    RelayLog log(path_text(path));
    EXPECT_NO_THROW(log.set(true));
    EXPECT_FALSE(log.is_on());
    EXPECT_NO_THROW(log.write("dropped"));
    // Once given up, the log stays off even where it could now be written.
    std::filesystem::remove(dir / "blocker");
    log.set(true);
    log.write("still dropped");
    EXPECT_FALSE(log.is_on());
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace qm
