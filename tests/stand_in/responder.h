// Answers one command: the scenario's first fitting rule, or the session's
// built-in reply, with END framing in END mode.
#pragma once

#include <string_view>
#include <thread>
#include <vector>

#include "output.h"
#include "scenario.h"
#include "session.h"

namespace qm::stand_in {

class Responder {
public:
    Responder(Profile& profile, Session& session, Output& out) : profile_(profile), session_(session), out_(out) {}
    ~Responder() { finish(); }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    void answer(std::string_view command);
    // Waits for late "after" lines still to be written.
    void finish();

private:
    Rule* rule_for(std::string_view command);
    void answer_by_rule(Rule& rule, std::string_view command);
    void write_after(const Rule& rule);
    void frame(std::vector<std::string>& lines) const;

    Profile& profile_;
    Session& session_;
    Output& out_;
    std::vector<std::thread> late_writers_;
};

}  // namespace qm::stand_in
