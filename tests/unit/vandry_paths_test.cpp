/*
 * Checks a set of text functions that treat paths by Windows rules, wherever the tests run, and
 * the features built on them. The path cases come first: joining, normalizing, making full,
 * comparing and case folding. Later cases rest on the same rules: resolving a report manifest
 * turns its relative node paths into full ones, and the portable form turns full paths inside the
 * report folder back into relative ones. The current folder is passed in as an argument in these
 * cases, so expected values can be fixed strings. The rest covers the installation folder, which
 * stays the program's folder whatever is asked or stored, and the batch text that starts the
 * relay.
 */
#include "vandry_paths.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "app_runtime.h"
#include "common/fs.h"
#include "support/relay_harness.h"

namespace qm {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// ---- Windows path rules -----------------------------------------------------

struct JoinCase {
    std::string first;
    std::vector<std::string> rest;
    std::string expected;
};

// Parts are taken from left to right, and each one either extends, re-roots or replaces what is
// there so far. For "C:\R" with "/x" and "y", the rooted "/x" keeps just the drive, giving "C:/x",
// and "y" then adds a backslash, giving "C:/x\y". Separators already in the input are not
// rewritten, and an empty last part leaves a trailing backslash.
TEST(WinPathJoin, FollowsTheWindowsJoiningRule) {
    const JoinCase cases[] = {
        {"C:\\R", {}, "C:\\R"},
        {"C:\\R", {"n"}, "C:\\R\\n"},
        {"C:\\R\\", {"n"}, "C:\\R\\n"},
        {"C:\\R/", {"n"}, "C:\\R/n"},
        {"a", {"b", "c"}, "a\\b\\c"},
        {"C:", {"n"}, "C:n"},  // a bare drive gets no separator
        {"C:\\R\\n", {"\\x"}, "C:\\x"},  // a rooted part keeps the drive
        {"C:\\R", {"/x", "y"}, "C:/x\\y"},
        {"C:\\R", {"D:\\x"}, "D:\\x"},  // another drive restarts
        {"C:\\R", {"D:x"}, "D:x"},
        {"C:\\R", {"C:x"}, "C:\\R\\x"},  // the same drive goes on
        {"\\\\srv\\share", {"x"}, "\\\\srv\\share\\x"},
        {"\\\\srv\\share\\a", {"\\x"}, "\\\\srv\\share\\x"},
        {"C:\\R", {"\\\\srv\\share\\x"}, "\\\\srv\\share\\x"},
        {"C:\\R", {"Quill_Mere_logs", ""}, "C:\\R\\Quill_Mere_logs\\"},
        {"", {"x"}, "x"},
        {".", {"Plugins", "Quill_Mere.txt"}, ".\\Plugins\\Quill_Mere.txt"},
    };
    for (const JoinCase& c : cases) {
        // The views point into the strings of c.rest, which live in the table and so outlast the
        // call.
        const std::vector<std::string_view> rest(c.rest.begin(), c.rest.end());
        EXPECT_EQ(winpath::join_all(c.first, rest), c.expected) << c.first << " + " << c.rest.size() << " parts";
    }
}

// How ".." behaves depends on whether the path has a root. "C:a\..\..\b" has a drive but no root,
// so the first ".." cancels "a" and the second stays, giving "C:..\b". "C:\..\x" has a root, so
// the ".." is dropped. A share counts as a root and keeps its closing backslash, and a path with
// nothing left becomes ".".
TEST(WinPathNormalize, CollapsesSeparatorsAndDotComponentsWithoutMakingAbsolute) {
    const std::pair<std::string, std::string> cases[] = {
        {"E:/PioSolver3/", "E:\\PioSolver3"},
        {"E:\\\\PioSolver3\\.\\", "E:\\PioSolver3"},
        {"a//b\\.\\c", "a\\b\\c"},
        {"", "."},
        {".", "."},
        {"a\\..", "."},
        {"a\\..\\..\\b", "..\\b"},  // relative: ".." above the start stays
        {"C:\\..\\x", "C:\\x"},     // nothing above a root
        {"C:a\\..\\..\\b", "C:..\\b"},
        {"C:", "C:"},
        {"//srv/share/a/../..", "\\\\srv\\share\\"},
        {"Cost 100%\\x", "Cost 100%\\x"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(winpath::normalize(path), expected) << path;
}

// "C:x" lacks the root and "\x" lacks the drive, so both still depend on a current folder. Two
// leading separators are enough by themselves: "//srv" passes without a share name.
TEST(WinPathIsAbsolute, NeedsDriveAndRootOrTwoSeparators) {
    const std::pair<std::string, bool> cases[] = {
        {"C:\\x", true}, {"c:/x", true},  {"C:\\", true},      {"\\\\srv\\share", true}, {"//srv", true},
        {"\\x", false},  {"/x", false},   {"C:x", false},      {"C:", false},            {"x\\y", false},
        {"", false},     {".\\x", false}, {"..\\x", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(winpath::is_absolute(path), expected) << path;
}

// The result is normalized as well as full. "..\..\..\x" in "C:\R" uses one ".." to leave R, and
// the other two have no effect at the root, giving "C:\x". An empty path means the current folder
// itself.
TEST(WinPathFullPath, TakesRelativePathsAgainstTheGivenCurrentFolder) {
    struct Case {
        std::string path, cwd, expected;
    };
    const Case cases[] = {
        {"n\\a", "C:\\R\\sub", "C:\\R\\sub\\n\\a"},
        {"n/a/", "C:\\R", "C:\\R\\n\\a"},
        {"..\\..\\..\\x", "C:\\R", "C:\\x"},
        {"\\x", "C:\\R\\sub", "C:\\x"},
        {"\\x", "\\\\srv\\share\\d", "\\\\srv\\share\\x"},
        {"C:/Old/./a.cfr", "D:\\", "C:\\Old\\a.cfr"},
        {"C:x", "C:\\R", "C:\\R\\x"},
        {"D:x", "C:\\R", "D:\\x"},  // another drive: against its root
        {"//srv/share/a", "C:\\R", "\\\\srv\\share\\a"},
        {"", "C:\\R", "C:\\R"},
        {".", "C:\\R", "C:\\R"},
    };
    for (const Case& c : cases) EXPECT_EQ(winpath::full_path(c.path, c.cwd), c.expected) << c.path << " in " << c.cwd;
}

TEST(WinPathRelativeInside, ComparesWholeComponentsWithoutRegardToCase) {
    struct Case {
        std::string base, full;
        // No value means that full lies outside base. A value uses forward slashes, and base
        // itself gives "." rather than an empty string.
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"C:\\R", "C:\\R\\n\\a.cfr", "n/a.cfr"},
        {"C:\\R", "c:\\r\\N\\A.cfr", "N/A.cfr"},  // the value's own case
        {"C:\\R", "C:\\R", "."},
        {"c:\\r", "C:\\R", "."},
        {"C:\\R", "C:\\R2\\a", std::nullopt},  // whole components only
        {"C:\\R", "C:\\other\\a", std::nullopt},
        {"C:\\R\\n", "C:\\R", std::nullopt},
        {"C:\\", "C:\\x\\y", "x/y"},
        {"\\\\srv\\share\\R", "\\\\SRV\\Share\\r\\x", "x"},
        {"C:\\Ärger", "c:\\ärger\\x", "x"},
        {"C:\\ПАПКА", "C:\\папка\\x", "x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(winpath::relative_inside(c.base, c.full), c.expected) << c.base << " / " << c.full;
    }
}

// Being outside the base on the same drive gives an empty result, but paths with no common root
// throw. Callers that accept both must handle both: the portable manifest cases below expect a
// path on another drive to come back unchanged.
TEST(WinPathRelativeInside, DifferentDrivesOrSharesAreAValueError) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\R", "D:\\R\\a"},
        {"\\\\srv\\a\\R", "\\\\srv\\b\\R"},
        {"C:\\R", "\\\\srv\\share\\R"},
    };
    for (const auto& [base, full] : cases) {
        EXPECT_THROW(winpath::relative_inside(base, full), winpath::DriveMismatch) << base << " / " << full;
        // The call is repeated to show that code catching std::invalid_argument also receives this
        // error.
        EXPECT_THROW(winpath::relative_inside(base, full), std::invalid_argument);
    }
}

TEST(WinPathFoldCase, FoldsLettersAndSeparatorsOnly) {
    // The last Σ folds to σ and not to the word-final ς, so folding doesn't depend on a letter's
    // place in the word.
    EXPECT_EQ(winpath::fold_case("C:/Reports/ÄÖÜ/ΣΑΣ/ЁЖ"), "c:\\reports\\äöü\\σασ\\ёж");
    // × (U+00D7) lies among the Latin-1 capitals, and adding the usual 0x20 would turn it into ÷
    // (U+00F7). The fold has to leave it out.
    EXPECT_EQ(winpath::fold_case("×÷ß1_-"), "×÷ß1_-");
    // 0xC3 opens a two-byte UTF-8 character, but "(" can't continue it, and 0xFF occurs nowhere in
    // UTF-8. Folding must pass both through without throwing or dropping bytes, while still
    // lowering the "A".
    const std::string broken = "A\xC3(\xFF";
    EXPECT_EQ(winpath::fold_case(broken), "a\xC3(\xFF");  // bytes that are no letter stay
}

// ---- installation folder ----------------------------------------------------

TEST(InstallationDir, IsTheProgramFolder) {
    EXPECT_EQ(SOURCE_ROOT(), program_dir());
    EXPECT_EQ(CONFIG_FILE(), SOURCE_ROOT() + "\\installation.json");
    EXPECT_EQ(get_installation_dir(), SOURCE_ROOT());
    // Both functions ignore the folder they are given, including an empty one and ".", and answer
    // with the program's folder.
    for (const char* folder : {"D:\\Elsewhere", "", "."}) {
        EXPECT_EQ(validate_installation_dir(folder), SOURCE_ROOT());
        EXPECT_EQ(save_installation_dir(folder), SOURCE_ROOT());
    }
    // This comes after the save calls on purpose, to show that saving created no file. It also
    // requires that no installation.json lies in the program folder beforehand.
    EXPECT_FALSE(fs::exists(fs_path(platform::native_path(CONFIG_FILE()))));
}

TEST(InstallationDir, WhateverTheFileHoldsTheFolderIsTheProgramFolderAndTheFileStaysAsItWas) {
    // No value stands for a missing file. The others are a valid setting, cut-off JSON, a wrong
    // top-level type, a string that is not UTF-8 and a wrong value type; all must give the same
    // answer without an exception.
    const std::optional<std::string> contents[] = {
        std::nullopt,
        R"({"installation_folder": "D:\\Other"})",
        R"({"installation_folder": )",
        R"(["D:\\Other"])",
        "{\"installation_folder\": \"\xFF\"}",
        R"({"installation_folder": 5})",
    };
    const std::string source_root = "C:\\Program Files\\Quillmere";
    for (const auto& content : contents) {
        test::TempDir dir;
        const fs::path file = dir / "installation.json";
        if (content) test::write_file(file, *content);
        EXPECT_EQ(installation_dir_from(path_text(file), source_root), source_root) << content.value_or("(no file)");
        if (content) {
            EXPECT_EQ(test::read_file(file), *content);
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

TEST(InstallationPath, JoinsThePartsToTheProgramFolder) {
    EXPECT_EQ(installation_path(), SOURCE_ROOT());
    EXPECT_EQ(installation_path("quill_mere_relay", "relay_config.json"),
              SOURCE_ROOT() + "\\quill_mere_relay\\relay_config.json");
    // An absolute part on another drive than the program's replaces it all.
    const std::string other = std::string(1, SOURCE_ROOT().starts_with("Q:") ? 'R' : 'Q') + ":\\Data\\x.json";
    // The drive letter is chosen to differ from the program's: normally "Q:\Data\x.json", or
    // "R:\Data\x.json" when the program itself runs from Q:.
    EXPECT_EQ(installation_path(other), other);
}

// ---- report manifests -------------------------------------------------------

json manifest_with(const json& node) { return json{{"name", "rep"}, {"nodes", json::array({node})}}; }

// One row for the resolve and the portable tables alike. The portable test puts the value under
// "report" instead of "dir".
struct ManifestCase {
    json value;     // the node's "dir"
    json expected;  // what the new manifest holds there
};

// Empty values ("", null, false, 0 and an empty array) pass through with their type unchanged. A
// non-empty value that isn't a string is an error, which a later test covers. Absolute paths are
// copied as written, while a relative one is joined to the folder and normalized, so "..\x" under
// "C:\R" becomes "C:\x".
TEST(ResolveReportManifest, MakesRelativeNodePathsFullAgainstTheFolder) {
    const ManifestCase cases[] = {
        {"n/a.cfr", "C:\\R\\n\\a.cfr"},
        {"..\\x", "C:\\x"},
        {"\\x", "C:\\x"},
        {"C:/Old/a.cfr", "C:/Old/a.cfr"},  // absolute: untouched, slashes and all
        {"\\\\srv\\share\\a.cfr", "\\\\srv\\share\\a.cfr"},
        {"", ""},
        {nullptr, nullptr},
        {false, false},
        {0, 0},
        {json::array(), json::array()},
    };
    for (const ManifestCase& c : cases) {
        const json out = resolve_report_manifest(manifest_with({{"dir", c.value}}), "C:\\R", "E:\\cwd");
        EXPECT_EQ(out["nodes"][0]["dir"], c.expected) << c.value.dump();
    }
}

// The path keys are "dir", "report" and "full", and they count just inside a node. "cfr_dir" stays
// relative both at the top level and within a node.
TEST(ResolveReportManifest, RewritesOnlyTheThreePathKeysOfEachNode) {
    const json data = {{"cfr_dir", "rel\\cfr"},
                       {"nodes", {{{"dir", "a"}, {"report", "b"}, {"weights", "w"}},
                                  {{"full", "c"}, {"cfr_dir", "d"}}}}};
    const json out = resolve_report_manifest(data, "C:\\R", "E:\\cwd");
    const json expected = {{"cfr_dir", "rel\\cfr"},
                           {"nodes", {{{"dir", "C:\\R\\a"}, {"report", "C:\\R\\b"}, {"weights", "w"}},
                                      {{"full", "C:\\R\\c"}, {"cfr_dir", "d"}}}}};
    EXPECT_EQ(out, expected);  // no "full" added to the first node, none to the second
}

// Two steps are needed: "reports\r1" first becomes "E:\cwd\reports\r1", and the node's "n\a" is
// then taken against that.
TEST(ResolveReportManifest, ARelativeFolderIsTakenAgainstTheCurrentFolder) {
    const json out = resolve_report_manifest(manifest_with({{"dir", "n\\a"}}), "reports\\r1", "E:\\cwd");
    EXPECT_EQ(out["nodes"][0]["dir"], "E:\\cwd\\reports\\r1\\n\\a");
}

// The value is made full and normalized for the comparison, so "C:/R/n/./x/../a.cfr" is found
// inside "C:\R" and stored as "n/a.cfr". A value found outside is kept as it was written, not in
// its full form: "n\a" means "E:\cwd\n\a" here, yet comes back as "n\a".
TEST(PortableReportManifest, StoresPathsInsideTheFolderRelativeWithSlashes) {
    const ManifestCase cases[] = {
        {"C:\\R\\n\\a.cfr", "n/a.cfr"},
        {"c:\\r\\N\\A.cfr", "N/A.cfr"},
        {"C:/R/n/./x/../a.cfr", "n/a.cfr"},
        {"C:\\R", "."},
        {"C:\\R\\", "."},
        {"C:\\R2\\a", "C:\\R2\\a"},
        {"C:\\other\\a", "C:\\other\\a"},
        {"D:\\R\\a", "D:\\R\\a"},  // another drive
        {"\\\\srv\\share\\R\\a", "\\\\srv\\share\\R\\a"},
        {"n\\a", "n\\a"},  // relative, against a current folder outside C:\R
        {"", ""},
        {nullptr, nullptr},
    };
    for (const ManifestCase& c : cases) {
        const json out = portable_report_manifest(manifest_with({{"report", c.value}}), "C:\\R", "E:\\cwd");
        EXPECT_EQ(out["nodes"][0]["report"], c.expected) << c.value.dump();
    }
}

// This differs from resolving, which takes relative values against the report folder. "n\a" with
// the current folder "C:\R\sub" means "C:\R\sub\n\a" and is stored as "sub/n/a". Making a manifest
// portable twice can therefore change its paths, so the input should hold full paths.
TEST(PortableReportManifest, RelativeValuesAreTakenAgainstTheCurrentFolderNotTheReportFolder) {
    const json out = portable_report_manifest(manifest_with({{"dir", "n\\a"}}), "C:\\R", "C:\\R\\sub");
    EXPECT_EQ(out["nodes"][0]["dir"], "sub/n/a");
    const json from_rel = portable_report_manifest(manifest_with({{"dir", "C:\\cwd\\R\\x"}}), "R", "C:\\cwd");
    EXPECT_EQ(from_rel["nodes"][0]["dir"], "x");
}

// The round trip keeps the meaning of a path, not its spelling. "deep\er\f.cfr" returns with
// slashes, and "..\outside\r.json" stays in its full form because it lies outside the folder.
TEST(ReportManifests, ResolveThenPortableGivesRelativePathsBackForPathsInside) {
    const json data = {{"nodes", {{{"dir", "n/a"}, {"report", "..\\outside\\r.json"}, {"full", "D:\\f"}},
                                  {{"dir", "."}, {"full", "deep\\er\\f.cfr"}}}}};
    const json full = resolve_report_manifest(data, "C:\\Reports\\R", "E:\\cwd");
    const json back = portable_report_manifest(full, "C:\\Reports\\R", "E:\\cwd");
    const json expected = {{"nodes", {{{"dir", "n/a"}, {"report", "C:\\Reports\\outside\\r.json"}, {"full", "D:\\f"}},
                                      {{"dir", "."}, {"full", "deep/er/f.cfr"}}}}};
    EXPECT_EQ(back, expected);
}

using ManifestFunction = std::function<json(const json&)>;

// Lets the tests below run the same inputs through both directions with the same folders. The name
// shows in failure messages which direction broke.
std::vector<std::pair<const char*, ManifestFunction>> both_manifest_functions() {
    return {
        {"resolve", [](const json& d) { return resolve_report_manifest(d, "C:\\R", "E:\\cwd"); }},
        {"portable", [](const json& d) { return portable_report_manifest(d, "C:\\R", "E:\\cwd"); }},
    };
}

// Any empty "nodes" counts as having no nodes, even an empty object or string. A missing key is
// fine too, but a null one is not: the error table below expects a type error for it.
TEST(ReportManifests, ManifestsWithoutNodesComeBackAsEqualCopies) {
    const json inputs[] = {
        json{{"name", "x"}},
        json{{"name", "x"}, {"nodes", json::array()}},
        json{{"nodes", json::object()}},
        json{{"nodes", ""}},
        json{{"nodes", json::array({json::object()})}},
    };
    for (const auto& [name, function] : both_manifest_functions()) {
        for (const json& input : inputs) EXPECT_EQ(function(input), input) << name << " " << input.dump();
    }
}

TEST(ReportManifests, ChangingTheResultNeverChangesTheInput) {
    // Each direction needs a path that it rewrites, or the inequality check below would fail.
    // Resolving changes "dir" to "C:\R\n\a", and the portable form changes "report" to "r".
    const json input = {{"name", "x"}, {"nodes", {{{"dir", "n\\a"}, {"report", "C:\\R\\r"}, {"extra", {1, 2}}}}}};
    const json before = input;
    for (const auto& [name, function] : both_manifest_functions()) {
        json out = function(input);
        EXPECT_NE(out, input) << name;  // something was rewritten on the copy
        out["name"] = "changed";
        out["nodes"][0]["dir"] = "changed";
        // "extra" is no path key and is merely carried over, so this checks that untouched nested
        // data is separate from the input as well.
        out["nodes"][0]["extra"].push_back(3);
        EXPECT_EQ(input, before) << name;
    }
}

// An attribute error means that something expected to be an object isn't one: the manifest or an
// entry of "nodes". A type error means that "nodes" can't be walked at all, or that a path key
// holds a non-empty value other than a string. A non-empty string or object under "nodes" can be
// walked, but its entries are not nodes, so "abc" gives an attribute error where 3 gives a type
// error.
TEST(ReportManifests, ShapesThatCannotBeWalkedRaiseDistinctErrors) {
    enum class Error { Attribute, Type };
    const std::pair<json, Error> cases[] = {
        {json::array({{{"dir", "x"}}}), Error::Attribute},  // the manifest itself is not an object
        {json("text"), Error::Attribute},
        {json{{"nodes", nullptr}}, Error::Type},
        {json{{"nodes", 3}}, Error::Type},
        {json{{"nodes", true}}, Error::Type},
        {json{{"nodes", "abc"}}, Error::Attribute},
        {json{{"nodes", {{"k", 1}}}}, Error::Attribute},
        {json{{"nodes", json::array({"n\\a"})}}, Error::Attribute},
        {json{{"nodes", json::array({5})}}, Error::Attribute},
        {json{{"nodes", json::array({json::array({1})})}}, Error::Attribute},
        {manifest_with({{"dir", 5}}), Error::Type},
        {manifest_with({{"full", true}}), Error::Type},
        {manifest_with({{"report", json::array({"a"})}}), Error::Type},
        {manifest_with({{"dir", {{"a", 1}}}}), Error::Type},
    };
    for (const auto& [name, function] : both_manifest_functions()) {
        for (const auto& [input, error] : cases) {
            // Kept to show that a call that throws leaves its input unchanged too.
            const json before = input;
            if (error == Error::Attribute) {
                EXPECT_THROW(function(input), ManifestAttributeError) << name << " " << input.dump();
            } else {
                EXPECT_THROW(function(input), ManifestTypeError) << name << " " << input.dump();
            }
            EXPECT_EQ(input, before);
        }
    }
}

// ---- launcher batch text ----------------------------------------------------

TEST(RelayBatch, ThreeLinesQuotingBothPathsWithPercentDoubled) {
    // Holds characters that cmd treats specially. Inside quotes &, ^, <, > and | are plain text,
    // and "!" is plain while delayed expansion is off. "%" is still expanded inside quotes, so it
    // has to be doubled.
    const std::string exe = "E:\\Cost 100%\\Pio & Co!^<x>|\\PioSOLVER3.exe";
    const std::string batch = relay_batch(exe);
    EXPECT_EQ(std::count(batch.begin(), batch.end(), '\n'), 3);
    EXPECT_EQ(batch.find('\r'), std::string::npos);
    // The expected text below inserts the relay path as it is. A "%" in that path would be doubled
    // in the batch and make the comparison fail for a reason unrelated to the test.
    ASSERT_EQ(relay_program().find('%'), std::string::npos);
    EXPECT_EQ(batch, "@echo off\nsetlocal DisableDelayedExpansion\n\"" + relay_program() +
                         "\" \"E:\\Cost 100%%\\Pio & Co!^<x>|\\PioSOLVER3.exe\"\n");
}

// cmd reads a batch file in the console's code page: a command line with any
// other character than ASCII needs the switch to UTF-8 before it. An ASCII
// one stays exactly as it was.
TEST(RelayBatch, ACharacterOutsideAsciiSwitchesCmdToUtf8BeforeTheCommandLine) {
    const std::string relay = relay_program();
    // The relay path is part of the command line, so a non-ASCII folder would bring in the switch
    // even for the ASCII cases. The cast matters where char is signed: a byte such as 0xC3 would
    // be negative and pass as less than 0x80.
    ASSERT_TRUE(std::all_of(relay.begin(), relay.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        << "the cases below need a relay folder in ASCII: " << relay;
    const std::string head = "@echo off\nsetlocal DisableDelayedExpansion\n";
    // The bytes are spelled out as UTF-8. One literal is split before its "d" because a hex escape
    // takes every hex digit that follows, and "\xb3d" would be read as a single value.
    const struct {
        std::string exe;
        bool switches;
    } cases[] = {
        {"E:\\PioSolver3 ~!$^&()\\PioSOLVER3.exe", false},
        {"E:\\Solvers\x7f\\PioSOLVER3.exe", false},        // the last ASCII character
        {"E:\\caf\xc3\xa9\\PioSOLVER3.exe", true},          // Latin-1
        {"E:\\\xc5\x81\xc3\xb3" "d\xc5\xba\\PioSOLVER3.exe", true},  // beyond Latin-1
        {"E:\\\xe6\xb1\x82\xe8\xa7\xa3\\PioSOLVER3.exe", true},   // three-byte characters
        {"E:\\\xf0\x9f\x82\xa1\\PioSOLVER3.exe", true},      // beyond the basic plane
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        const std::string command = "\"" + relay + "\" \"" + c.exe + "\"\n";
        // Compares the whole text, so the switch must stand directly before the command and be
        // absent in the ASCII cases. cmd reads the file line by line, so the new code page is
        // already in force when it reaches the paths.
        EXPECT_EQ(relay_batch(c.exe), head + (c.switches ? "chcp 65001 >nul\n" : "") + command);
    }
}

}  // namespace
}  // namespace qm
