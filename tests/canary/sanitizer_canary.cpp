// Proves that the sanitized test steps see the reports of programs nobody
// watches. For each fault named on the command line it starts itself again
// as a child the way the relay starts a solver (standard error on the null
// device, exit status never read), the child commits that fault, and the
// parent exits 0 whatever happened. scripts/test.sh then expects one report
// per fault in its report folder; a missing one means that a report of the
// relay or the stand-in solver could pass unseen too.
//   sanitizer_canary FAULT...    FAULT: signed-overflow, use-after-free, data-race

#include <climits>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

constexpr std::string_view kChildFlag = "--child";

// Read through volatile, so the optimiser can neither fold the faults away
// nor prove them and drop the code around them.
volatile int g_int_max = INT_MAX;
int g_shared = 0;

int signed_overflow() {
    const int value = g_int_max;
    return value + 1;
}

int use_after_free() {
    int* volatile cell = new int(1);
    delete cell;
    return *cell;
}

int data_race() {
    // Nothing orders the two increments: no lock, and the join comes after both.
    std::thread other([] { ++g_shared; });
    ++g_shared;
    other.join();
    return g_shared;
}

struct Fault {
    std::string_view name;
    int (*commit)();
};

constexpr Fault kFaults[] = {
    {"signed-overflow", signed_overflow},
    {"use-after-free", use_after_free},
    {"data-race", data_race},
};

const Fault* find_fault(std::string_view name) {
    for (const Fault& fault : kFaults) {
        if (fault.name == name) return &fault;
    }
    return nullptr;
}

void say(const std::string& text) {
    qm::platform::standard_error().write(text + std::string(qm::platform::kLineEnd));
}

int usage() {
    std::string names;
    for (const Fault& fault : kFaults) names += " " + std::string(fault.name);
    say("usage: sanitizer_canary FAULT...   FAULT one of:" + names);
    return 2;
}

int plant_in_children(const std::vector<std::string>& faults) {
    const std::string self = qm::platform::program_file_path();
    for (const std::string& fault : faults) {
        qm::platform::ProcessOptions options;
        options.executable = self;
        options.args = {std::string(kChildFlag), fault};
        auto child = qm::platform::start_process(options);
        child->close_stdin();
        child->wait();  // the exit status stays unread, as with the relay's solvers
    }
    return 0;
}

int run(const std::vector<std::string>& args) {
    if (args.size() == 3 && args[1] == kChildFlag) {
        const Fault* fault = find_fault(args[2]);
        return fault ? fault->commit() : usage();
    }
    if (args.size() < 2) return usage();
    const std::vector<std::string> faults(args.begin() + 1, args.end());
    for (const std::string& name : faults) {
        if (!find_fault(name)) return usage();
    }
    return plant_in_children(faults);
}

}  // namespace

int main(int argc, char** argv) {
    qm::platform::process_startup();
    try {
        return run(qm::platform::program_arguments(argc, argv));
    } catch (const std::exception& e) {
        say(std::string("sanitizer_canary: ") + e.what());
        return 1;
    }
}
