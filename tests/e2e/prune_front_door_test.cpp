// The relay's handling of prune commands and of the tracked node, driven in
// process with scripted drivers against the stand-in solver.
#include <gtest/gtest.h>

#include "common/bounded_writer.h"
#include "quill_mere_relay/quill_mere_relay.h"
#include "support/capture.h"
#include "support/relay_harness.h"
#include "text/text.h"

namespace qm {
namespace {

using test::CaptureWriter;

// One recorded driver call. record() fills it by position, so the order of the fields must match
// the order of its brace list.
struct DriverCall {
    std::string method;
    std::string prune_root;
    std::int64_t timeout;
    std::optional<double> acc;
    bool save;
    bool stdout_was_stderr;
};

// Answers every driver call from a script and records it.
class ScriptedDrivers : public PruneDrivers {
public:
    // Runs on each driver call and supplies its answer. A script that throws stands for a driver
    // that fails.
    std::function<AnswerLines()> answer = [] { return AnswerLines{"Prune OK: b50 EV=1.0 (1s)"}; };
    // Not owned. It points at the fixture's vector, so the records can still be read once the
    // relay has dropped the drivers object.
    std::vector<DriverCall>* calls;

    explicit ScriptedDrivers(std::vector<DriverCall>* c) : calls(c) {}
    // The call is stored before the script runs, so a script that throws still leaves its record.
    // The output is compared by address: the flag is true only if viewer_output() is the standard
    // error writer at the moment of the call.
    AnswerLines record(const char* method, const std::string& root, std::int64_t t, std::optional<double> a, bool s) {
        calls->push_back({method, root, t, a, s, &viewer_output() == &standard_error_unblocked()});
        return answer();
    }
// #name turns the method's own name into the recorded text, so the two cannot differ, and override
// stops the build if a signature no longer matches PruneDrivers.
#define QM_SCRIPTED(name)                                                                                   \
    AnswerLines name(const std::string& r, std::int64_t t, std::optional<double> a, bool s) override { \
        return record(#name, r, t, a, s);                                                                   \
    }
    QM_SCRIPTED(prune_node)
    QM_SCRIPTED(prune_node_2sizes)
    QM_SCRIPTED(prune_node_3sizes)
    QM_SCRIPTED(prune_all_runouts)
    QM_SCRIPTED(prune_all_runouts_2sizes)
    QM_SCRIPTED(prune_all_runouts_3sizes)
#undef QM_SCRIPTED
};

// Members are destroyed in reverse order of declaration. relay_ is declared last so that it goes
// first, while the solver folder, the writer and the call list it uses still exist.
class PruneFrontDoor : public ::testing::Test {
protected:
    // The relay's configuration is looked up below LOCALAPPDATA, so each test gets an empty folder
    // of its own. This has to happen before the first relay() call.
    void SetUp() override {
        platform::set_env("LOCALAPPDATA", appdata.str());
        set_viewer_output_for_tests(&out);
    }
    // Runs before the fixture's members are destroyed, so the global viewer output never points at
    // a dead writer.
    void TearDown() override { set_viewer_output_for_tests(nullptr); }

    // Builds the relay on first use, so a test can write a configuration before the relay exists.
    QuillmereRelay& relay() {
        if (!relay_) {
            // The factory copies the script that is current when it runs. A test that changes
            // answer between two commands relies on the factory running again for the second one.
            relay_ = std::make_unique<QuillmereRelay>(solver.exe_text(), [this](MainSolverLink&) {
                auto d = std::make_unique<ScriptedDrivers>(&calls);
                if (answer) d->answer = answer;
                return d;
            });
        }
        return *relay_;
    }
    // What the relay writes for one input line (the banner excluded).
    std::string answer_to(const std::string& line) {
        // Must come before the size is taken: the first call builds the relay, and its banner
        // would otherwise count as part of the answer.
        QuillmereRelay& r = relay();
        const std::size_t before = out.text().size();
        r._handle_line(line);
        r._finish_forward();  // a forwarded reply goes out from the reader thread
        return out.text().substr(before);
    }
    void write_config(const std::string& json) {
        std::filesystem::create_directories(appdata / "Quillmere");
        test::write_file(appdata / "Quillmere" / "relay_config.json", json);
    }
    static std::string lines(std::initializer_list<std::string> ls) {
        std::string s;
        for (const auto& l : ls) s += l + std::string(platform::kLineEnd);
        return s;
    }

    test::TempDir appdata;
    test::SolverFolder solver;
    CaptureWriter out;
    std::vector<DriverCall> calls;
    std::function<AnswerLines()> answer;
    std::unique_ptr<QuillmereRelay> relay_;
};

TEST_F(PruneFrontDoor, DispatchByPrefixWithTheCommandsParameters) {
    struct Case {
        const char* line;
        const char* method;
        std::int64_t timeout;
        std::optional<double> acc;
        bool save;
    };
    // Names match by prefix and in any case, so the longer name has to be tried first:
    // "2sizes_allrunouts" also begins with "2sizes". "allrunouts_2sizes" begins with "allrunouts"
    // and therefore gets the plain driver. Without parameters the time limit is 60 and there is no
    // accuracy; -5 and 0 reach the driver unchanged.
    const Case cases[] = {
        {"quill_mere_prune_1size", "prune_node", 60, std::nullopt, false},
        {"QUILL_MERE_PRUNE_1SIZE 90 0.5 save", "prune_node", 90, 0.5, true},
        {"quill_mere_prune_1size_save", "prune_node", 60, std::nullopt, true},
        {"quill_mere_prune_2sizes 30", "prune_node_2sizes", 30, std::nullopt, false},
        {"quill_mere_prune_3sizesx", "prune_node_3sizes", 60, std::nullopt, false},
        {"quill_mere_prune_3sizes_allrunouts -5 1e-3", "prune_all_runouts_3sizes", -5, 0.001, false},
        {"quill_mere_prune_2sizes_allrunouts", "prune_all_runouts_2sizes", 60, std::nullopt, false},
        {"quill_mere_prune_allrunouts_2sizes", "prune_all_runouts", 60, std::nullopt, false},
        {"Quill_Mere_Prune_AllRunouts 0 2 SaVe", "prune_all_runouts", 0, 2.0, true},
    };
    // The card at the end makes this a turn node. On a flop node the command would be skipped and
    // no driver called.
    relay()._track("show_node r:0:c:c:3d");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Cleared for each case, so the size check below counts this command's calls alone.
        calls.clear();
        EXPECT_EQ(answer_to(c.line), lines({"Prune OK: b50 EV=1.0 (1s)", "END"}));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, c.method);
        EXPECT_EQ(calls[0].prune_root, "r:0:c:c:3d");
        EXPECT_EQ(calls[0].timeout, c.timeout);
        EXPECT_EQ(calls[0].acc, c.acc);
        EXPECT_EQ(calls[0].save, c.save);
        // While a driver runs, viewer output goes to standard error, so nothing it prints can land
        // between the answer lines.
        EXPECT_TRUE(calls[0].stdout_was_stderr);
    }
    EXPECT_EQ(&viewer_output(), &out);  // restored after every command
    // None of the prune commands reached the solver.
    for (const auto& received : solver.received()) EXPECT_EQ(received.find("quill_mere_prune"), std::string::npos);
}

TEST_F(PruneFrontDoor, FlopNodeIsSkippedAfterTheConfigurationIsRead) {
    // One threshold is a text and the other a number; both forms are accepted.
    write_config(R"({"freq_threshold_bet": "0.05", "freq_threshold_raise": 0.125})");
    // Loading a tree sets the current node back to r:0, a flop node. The quotes are removed and
    // the space in the path is kept.
    relay()._handle_line("load_tree \"C:\\trees\\my tree.cfr\"");
    EXPECT_EQ(relay().current_file, "C:\\trees\\my tree.cfr");
    EXPECT_EQ(answer_to("quill_mere_prune_1size"),
              lines({"SKIP: flop node \xE2\x80\x94 pruning supported for turn and river only", "END"}));
    EXPECT_TRUE(calls.empty());
    EXPECT_DOUBLE_EQ(FREQ_THRESHOLD_BET, 0.05);
    EXPECT_DOUBLE_EQ(FREQ_THRESHOLD_RAISE, 0.125);
    const auto log = solver.log_messages();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "config prune: bet_thr=0.0500  raise_thr=0.1250  timeout=60s  save=False"),
              log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "File: C:\\trees\\my tree.cfr"), log.end());
}

TEST_F(PruneFrontDoor, DriverErrorsBecomeOneAnswerLine) {
    relay()._track("show_node r:0:c:c:3d");
    // A line break in the message would split the answer, so it becomes a space there. The log
    // keeps both lines and adds the exception's type.
    answer = [] () -> AnswerLines { throw std::runtime_error("first\nsecond"); };
    EXPECT_EQ(answer_to("quill_mere_prune_2sizes"), lines({"ERROR: first second", "END"}));
    answer = [] () -> AnswerLines { throw std::runtime_error(""); };
    EXPECT_EQ(answer_to("quill_mere_prune_2sizes"), lines({"ERROR: ", "END"}));
    EXPECT_EQ(&viewer_output(), &out);
    const std::string log = solver.log_text();
    EXPECT_NE(log.find("ERROR: first\r\nsecond\r\nTraceback: std::runtime_error"), std::string::npos) << log;
}

TEST_F(PruneFrontDoor, InterruptPassesThroughWithStandardOutputRestored) {
    relay()._track("show_node r:0:c:c:3d");
    // Unlike a driver error, Interrupted is not turned into an answer: it leaves _handle_line, and
    // the viewer output is put back on the way out.
    answer = [] () -> AnswerLines { throw Interrupted{}; };
    const std::size_t before = out.text().size();
    EXPECT_THROW(relay()._handle_line("quill_mere_prune_1size"), Interrupted);
    EXPECT_EQ(out.text().size(), before);  // no answer
    EXPECT_EQ(&viewer_output(), &out);
}

TEST_F(PruneFrontDoor, BadNumbersAreAnsweredAndTheRelayGoesOn) {
    // The bet threshold is read first and stored, then "lots" fails. A time limit in the command
    // does not help, because the thresholds are read all the same.
    write_config(R"({"freq_threshold_bet": 0.25, "freq_threshold_raise": "lots"})");
    relay()._track("show_node r:0:c:c:3d");
    for (const char* line : {"quill_mere_prune_1size 60", "quill_mere_prune_1size save"}) {
        SCOPED_TRACE(line);
        const std::string a = answer_to(line);
        EXPECT_EQ(a.rfind("ERROR: ", 0), 0u) << a;
        EXPECT_NE(a.find("END"), std::string::npos);
    }
    // The threshold read before the failing value stays in force.
    EXPECT_DOUBLE_EQ(FREQ_THRESHOLD_BET, 0.25);
    EXPECT_TRUE(calls.empty());

    write_config(R"({"subtree_timeout": "60.5"})");
    // Three different causes: the configured "60.5" is no whole number, the command's own 60.5 is
    // none either, and x is no accuracy.
    for (const char* line : {"quill_mere_prune_1size", "quill_mere_prune_1size 60.5", "quill_mere_prune_1size 60 x"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(answer_to(line).rfind("ERROR: ", 0), 0u);
    }
    EXPECT_TRUE(calls.empty());
    // A time limit in the command wins over the broken configuration value.
    EXPECT_EQ(answer_to("quill_mere_prune_1size 45"), lines({"Prune OK: b50 EV=1.0 (1s)", "END"}));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].timeout, 45);
    // No END here, since END mode was never switched on. Prune answers carry their END regardless.
    EXPECT_EQ(answer_to("is_ready"), lines({"is_ready ok!"}));
}

TEST_F(PruneFrontDoor, SaveLogSwitchedByEachPruneCommand) {
    relay()._track("show_node r:0:c:c:3d");
    write_config(R"({"save_log": 0})");
    // The command line is logged before the configuration is read, so this one is still written
    // although save_log is 0.
    answer_to("quill_mere_prune_1size");
    answer_to("quill_mere_status");  // logged only while the log is on
    write_config(R"({"save_log": "false"})");  // a non-empty text is true
    answer_to("quill_mere_prune_1size");
    const auto log = solver.log_messages();
    auto count = [&](const std::string& m) { return std::count(log.begin(), log.end(), m); };
    EXPECT_EQ(count("CMD: quill_mere_prune_1size"), 1);  // the second one came while the log was off
    EXPECT_EQ(count("CMD: quill_mere_status"), 0);
    // Both commands reach this message, but the log is on for only one of them. Thresholds missing
    // from the configuration show as 0.0000.
    EXPECT_EQ(count("config prune: bet_thr=0.0000  raise_thr=0.0000  timeout=60s  save=False"), 1);
}

TEST_F(PruneFrontDoor, TrackedNodeAndFile) {
    struct Case {
        const char* line;
        const char* node;  // current node afterwards
    };
    // The cases share one relay and run in order, so a row that repeats the node before it shows a
    // line that changed nothing: an extra word, an unlisted command or a missing node. load_tree
    // takes the rest of the line as the path, spaces included.
    const Case cases[] = {
        {"show_node r:0:c:b30", "r:0:c:b30"},
        {"SHOW_STRATEGY \"r:0:c:b60\"", "r:0:c:b60"},
        {"show_children\tr:0:c", "r:0:c"},
        {"show_hand_combos r:0:b10  ", "r:0:b10"},
        {"show_locked_combos r:0:b20", "r:0:b20"},
        {"calc_line_freq r:0:b30", "r:0:b30"},
        {"show_node r:0:c other", "r:0:b30"},
        {"show_range OOP r:0:c", "r:0:b30"},
        {"show_nodes r:0", "r:0:b30"},
        {"show_node", "r:0:b30"},
        {"load_tree C:\\trees\\a.cfr extra", "r:0"},
        {"show_node r:0:c:c:3d", "r:0:c:c:3d"},
        {"load_tree set_end_string.cfr", "r:0:c:c:3d"},  // END mode only
        {"load_tree \"\"", "r:0:c:c:3d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        relay()._track(c.line);
        EXPECT_EQ(relay().current_node, c.node);
    }
    // Neither of the two later load_tree lines replaced the file.
    EXPECT_EQ(relay().current_file, "C:\\trees\\a.cfr extra");
    // The text set_end_string anywhere in a line is enough, here inside a file name.
    EXPECT_TRUE(relay()._end_active);
}

TEST_F(PruneFrontDoor, EndModeFramingOfForwardedReplies) {
    EXPECT_EQ(answer_to("is_ready"), lines({"is_ready ok!"}));
    EXPECT_EQ(answer_to("   \t "), "");
    // The reply to the switching command itself already ends with END.
    EXPECT_EQ(answer_to("set_end_string END"), lines({"set_end_string ok!", "END"}));
    EXPECT_EQ(answer_to("  is_ready  "), lines({"is_ready ok!", "END"}));
    EXPECT_EQ(answer_to("quill_mere_prune_4sizes"),
              lines({"ERROR: Command quill_mere_prune_4sizes not recognized", "END"}));
    const auto received = solver.received();
    EXPECT_NE(std::find(received.begin(), received.end(), "is_ready"), received.end());
    // The unknown prune name was forwarded, so the error line above is the solver's reply and not
    // the relay's own.
    EXPECT_NE(std::find(received.begin(), received.end(), "quill_mere_prune_4sizes"), received.end());
}

}  // namespace
}  // namespace qm
