// Program entry: PioViewer starts the relay with the solver's path.
#include <exception>
#include <string>
#include <vector>

#include "app_runtime.h"
#include "common/sync.h"
#include "platform/platform.h"
#include "quill_mere_relay/quill_mere_relay.h"

namespace qm {

int main(const std::vector<std::string>& argv) {
    if (argv.size() < 2) {
        platform::standard_output().write("Usage: QuillmereRelay.exe <PioSolver path>" + std::string(platform::kLineEnd));
        return 2;
    }
    announce_running();
    std::string solver_path = argv[1];
    for (char& c : solver_path) {
        if (c == '*') c = ' ';
    }
    QuillmereRelay relay(solver_path);
    relay.run();
    return 0;
}

}  // namespace qm

int main(int argc, char** argv) {
    qm::platform::process_startup();
    qm::platform::install_interrupt_handler([] {
        qm::interrupt::request();
        qm::platform::wake_standard_input();
    });
    int code = 1;
    try {
        code = qm::main(qm::platform::program_arguments(argc, argv));
    } catch (const std::exception& e) {
        try {
            qm::platform::standard_error().write(std::string("Traceback: ") + e.what() +
                                                 std::string(qm::platform::kLineEnd));
        } catch (...) {
        }
    } catch (const qm::Interrupted&) {
        // Interrupted before the relay's loop could take it.
    }
    // Reader threads may still run: leave without static destructors.
    qm::platform::exit_now(code);
}
