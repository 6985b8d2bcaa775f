/*
 * Resolves the scenario JSON into the Profile of one instance. load_profile() parses the text,
 * sets the role objects aside, lays the ones for this instance over the top level with overlay(),
 * and passes the merged object to parse_profile(). Merging happens on JSON, before any typed field
 * is filled, so a struct's default applies only to what no layer has given. Rule::fits() is the
 * part used later, once per rule tried against a command.
 */
#include "scenario.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "json_util.h"

namespace qm::stand_in {

namespace {

using nlohmann::json;
using json_util::take;

// Keys a role object (and the top level) may hold.
const std::initializer_list<std::string_view> kProfileKeys = {
    "banner",         "banner_delay_ms", "banner_line_delay_ms", "silent_banner",   "exit_after_banner",
    "exit_before_ready", "stderr_flood_kb", "line_end",          "fast",            "record",
    "rules",          "tree",            "flags",                "fast_load",       "fast_load_flag",
    "fast_load_refusal", "rake",         "tree_info_extra",      "settings",        "results",
    "solve",          "solve_partial",   "rebuild_tree",         "load_all_nodes",  "seed",
    "strategies",     "locks",           "ranges"};

std::string native_line_end() {
#ifdef _WIN32
    return "\r\n";
#else
    return "\n";
#endif
}

// `over` replaces keys of `base`; rules add up, the more specific ones first.
json overlay(const json& base, const json& over, std::string_view what) {
    json_util::check_keys(over, kProfileKeys, what);
    json merged = base;
    for (const auto& [key, value] : over.items()) {
        // The first fitting rule wins, so order decides. With base rules [A, B] and role rules
        // [C], the result is [C, A, B], and C gets the first chance at a command.
        if (key == "rules" && merged.contains("rules")) {
            json rules = value;
            for (const auto& r : merged["rules"]) rules.push_back(r);
            merged["rules"] = rules;
        } else {
            // Other keys are replaced whole, not merged inside. If the top level has "settings"
            // with accuracy 1 and thread_no 4, and the role has "settings" with accuracy 2 alone,
            // thread_no falls back to its default of 0.
            merged[key] = value;
        }
    }
    return merged;
}

Rule parse_rule(const json& r) {
    json_util::check_keys(r,
                          {"match", "prefix", "times", "lines", "repeat_line", "repeat_count", "raw", "silent",
                           "execute", "invalid_utf8", "exit", "delay_ms", "line_delay_ms", "after", "after_delay_ms", "after_pause_ms"},
                          "rule");
    Rule rule;
    // With both texts empty, fits() would compare an empty prefix and accept every command. A rule
    // that should catch everything has to say so with an explicit empty "prefix".
    if (!r.contains("match") && !r.contains("prefix")) throw std::runtime_error("a rule needs \"match\" or \"prefix\"");
    take(r, "match", rule.match);
    take(r, "prefix", rule.prefix);
    take(r, "times", rule.times);
    // Set only when the key is present, because replaces_reply() asks whether there are lines, not
    // what they hold.
    if (r.contains("lines")) rule.lines = json_util::lines_of(r["lines"], "rule lines");
    take(r, "repeat_line", rule.repeat_line);
    take(r, "repeat_count", rule.repeat_count);
    take(r, "raw", rule.raw);
    take(r, "silent", rule.silent);
    take(r, "execute", rule.execute);
    take(r, "invalid_utf8", rule.invalid_utf8);
    take(r, "exit", rule.exit_code);
    take(r, "delay_ms", rule.delay_ms);
    take(r, "line_delay_ms", rule.line_delay_ms);
    if (r.contains("after")) rule.after = json_util::lines_of(r["after"], "rule after");
    take(r, "after_delay_ms", rule.after_delay_ms);
    take(r, "after_pause_ms", rule.after_pause_ms);
    return rule;
}

// An outcome is a keyword or one line of text, or a list of lines.
const json& checked_outcome(const json& v, const char* what) {
    // all_of is true for an empty array, so an empty list passes as an outcome, while a list such
    // as ["ok", 3] is refused.
    bool lines = v.is_array() && std::all_of(v.begin(), v.end(), [](const json& l) { return l.is_string(); });
    if (!v.is_string() && !lines) throw std::runtime_error(std::string(what) + ": an outcome is a text or a list of texts");
    return v;
}

OutcomePlan parse_outcome(const json& v, bool with_algorithms, const char* what) {
    OutcomePlan plan;
    // Short form: a bare text or list is the outcome itself, with no delay. "rebuild_tree":
    // "no_memory" gives delay_ms 0 and the outcome "no_memory".
    if (!v.is_object()) {
        plan.outcome = checked_outcome(v, what);
        return plan;
    }
    // Only rebuild_tree is parsed with algorithms; for load_all_nodes the key "by_algorithm" is
    // not among the accepted ones.
    if (with_algorithms) {
        json_util::check_keys(v, {"delay_ms", "outcome", "by_algorithm"}, what);
    } else {
        json_util::check_keys(v, {"delay_ms", "outcome"}, what);
    }
    plan.delay_ms = v.value("delay_ms", 0);
    if (v.contains("outcome")) plan.outcome = checked_outcome(v["outcome"], what);
    if (v.contains("by_algorithm")) {
        for (const auto& [name, outcome] : v["by_algorithm"].items())
            plan.by_algorithm[name] = checked_outcome(outcome, what);
    }
    return plan;
}

void read_settings(const json& s, SolverSettings& settings) {
    json_util::check_keys(s, {"isomorphism", "accuracy", "thread_no", "recalc_accuracy", "algorithm", "extra_lines"},
                          "settings");
    if (s.contains("isomorphism")) {
        // Null and a missing key differ: null clears the value, while a missing key keeps the
        // default "1 0".
        if (s["isomorphism"].is_null()) {
            settings.isomorphism.reset();
        } else {
            settings.isomorphism = s["isomorphism"].get<std::string>();
        }
    }
    take(s, "accuracy", settings.accuracy);
    take(s, "thread_no", settings.thread_no);
    take(s, "recalc_accuracy", settings.recalc_accuracy);
    take(s, "algorithm", settings.algorithm);
    if (s.contains("extra_lines")) settings.extra_lines = json_util::lines_of(s["extra_lines"], "settings extra_lines");
}

Profile parse_profile(const json& p, int instance) {
    Profile profile;
    profile.instance = instance;
    if (p.contains("banner")) profile.banner = json_util::lines_of(p["banner"], "banner");
    take(p, "banner_delay_ms", profile.banner_delay_ms);
    take(p, "banner_line_delay_ms", profile.banner_line_delay_ms);
    take(p, "silent_banner", profile.silent_banner);
    take(p, "exit_after_banner", profile.exit_after_banner);
    if (p.contains("exit_before_ready")) {
        const auto& v = p["exit_before_ready"];
        // true means exit code 1 and false leaves the exit unset. A number is taken as the code,
        // so 0 is not the same as false: it sets an exit with code 0.
        if (v.is_boolean()) {
            if (v.get<bool>()) profile.exit_before_ready = 1;
        } else {
            profile.exit_before_ready = v.get<int>();
        }
    }
    take(p, "stderr_flood_kb", profile.stderr_flood_kb);
    // The keyword is read into a local first, because profile.line_end holds the actual bytes to
    // write, not the name.
    std::string line_end = "native";
    take(p, "line_end", line_end);
    if (line_end == "native") {
        profile.line_end = native_line_end();
    } else if (line_end == "lf" || line_end == "crlf" || line_end == "cr") {
        profile.line_end = line_end == "lf" ? "\n" : line_end == "cr" ? "\r" : "\r\n";
    } else {
        throw std::runtime_error("\"line_end\" is native, lf, crlf or cr");
    }
    take(p, "fast", profile.fast);
    take(p, "record", profile.record);

    if (p.contains("rules")) {
        for (const auto& r : p["rules"]) profile.rules.push_back(parse_rule(r));
    }
    if (p.contains("tree")) profile.tree = p["tree"];
    if (p.contains("flags")) profile.flags = json_util::lines_of(p["flags"], "flags");
    take(p, "fast_load", profile.fast_load);
    take(p, "fast_load_flag", profile.fast_load_flag);
    take(p, "fast_load_refusal", profile.fast_load_refusal);
    // Only the key names are checked here; the values stay raw JSON for whoever uses the profile.
    if (p.contains("rake")) {
        json_util::check_keys(p["rake"], {"enabled", "fraction", "cap"}, "rake");
        profile.rake = p["rake"];
    }
    if (p.contains("tree_info_extra")) profile.tree_info_extra = json_util::lines_of(p["tree_info_extra"], "tree_info_extra");
    if (p.contains("settings")) read_settings(p["settings"], profile.settings);
    if (p.contains("results")) {
        const auto& r = p["results"];
        json_util::check_keys(r, {"ev_oop", "ev_ip", "oop_mes", "ip_mes", "exploitable"}, "results");
        take(r, "ev_oop", profile.results.ev_oop);
        take(r, "ev_ip", profile.results.ev_ip);
        take(r, "oop_mes", profile.results.oop_mes);
        take(r, "ip_mes", profile.results.ip_mes);
        take(r, "exploitable", profile.results.exploitable);
    }
    if (p.contains("solve")) {
        const auto& s = p["solve"];
        json_util::check_keys(s, {"duration_ms", "progress_interval_ms", "stop_reason"}, "solve");
        take(s, "duration_ms", profile.solve.duration_ms);
        take(s, "progress_interval_ms", profile.solve.progress_interval_ms);
        take(s, "stop_reason", profile.solve.stop_reason);
    }
    if (p.contains("solve_partial")) {
        const auto& s = p["solve_partial"];
        json_util::check_keys(s, {"delay_ms", "blocks", "block_interval_ms"}, "solve_partial");
        take(s, "delay_ms", profile.solve_partial.delay_ms);
        take(s, "blocks", profile.solve_partial.blocks);
        take(s, "block_interval_ms", profile.solve_partial.block_interval_ms);
    }
    if (p.contains("rebuild_tree")) profile.rebuild_tree = parse_outcome(p["rebuild_tree"], true, "rebuild_tree");
    if (p.contains("load_all_nodes")) profile.load_all_nodes = parse_outcome(p["load_all_nodes"], false, "load_all_nodes");
    // Takes the whole merged object, since "seed", "strategies", "locks" and "ranges" are accepted
    // as profile keys but not read above.
    profile.store = StoreConfig::from_json(p);
    return profile;
}

}  // namespace

bool Rule::fits(std::string_view command) const {
    // A spent rule stops fitting, which lets a later rule or the built-in reply take over. With
    // times 2 it fits while used is 0 or 1; with times 0 it never fits. The count is raised by the
    // responder, not here.
    if (times && used >= *times) return false;
    // A non-empty match settles the question alone, so a prefix given beside it has no effect.
    if (!match.empty()) return command == match;
    // substr stops at the end of a short command instead of throwing: "go" against the prefix "go
    // 5" compares as "go" and does not fit.
    return command.substr(0, prefix.size()) == prefix;
}

Profile load_profile(const std::string& path, int instance) {
    // Starting from an empty object sends a scenario that cannot be opened down the same path as a
    // real one, ending in the defaults. A file that opens but is empty is a parse error instead.
    json scenario = json::object();
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        try {
            scenario = json::parse(text.str(), nullptr, true, /*ignore_comments=*/true);
        } catch (const json::exception& e) {
            throw std::runtime_error(path + ": " + e.what());
        }
    }
    try {
        if (!scenario.is_object()) throw std::runtime_error("the scenario must be a JSON object");
        json top = json::object();
        for (const auto& [key, value] : scenario.items()) {
            // Role objects are held back because they are not profile keys and would fail the key
            // check in overlay().
            if (key != "main" && key != "sub" && key != "subs") top[key] = value;
        }
        // Laid over an empty object so that the top-level keys get the same check as the role
        // objects. Only the roles this instance uses are checked after that.
        json merged = overlay(json::object(), top, "the scenario");
        if (instance == 0) {
            if (scenario.contains("main")) merged = overlay(merged, scenario["main"], "\"main\"");
        } else {
            if (scenario.contains("sub")) merged = overlay(merged, scenario["sub"], "\"sub\"");
            if (scenario.contains("subs")) {
                const auto& subs = scenario["subs"];
                if (!subs.is_array()) throw std::runtime_error("\"subs\" must be a list");
                // Extra solvers count from 1 and the list from 0: with two entries, instance 1
                // takes subs[0], instance 2 takes subs[1], and instance 3 keeps just the top level
                // and "sub". Being laid on last, the entry wins over "sub", and its rules come
                // first.
                if (static_cast<std::size_t>(instance) <= subs.size())
                    merged = overlay(merged, subs[instance - 1], "\"subs\" entry");
            }
        }
        return parse_profile(merged, instance);
    } catch (const json::exception& e) {
        // The JSON library's exceptions do not derive from std::runtime_error, so a value of the
        // wrong type needs this handler to reach the caller as the declared error type.
        throw std::runtime_error(path + ": " + e.what());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

}  // namespace qm::stand_in
