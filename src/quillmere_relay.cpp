// Program entry: PioViewer starts the relay with the solver's path.
#include <exception>
#include <string>
#include <vector>

#include "app_runtime.h"
#include "common/bounded_writer.h"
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
        qm::standard_error_unblocked().write(std::string("Traceback: ") + e.what() +
                                             std::string(qm::platform::kLineEnd));
    } catch (const qm::Interrupted&) {
        // Interrupted before the relay's loop could take it.
    }
    // What is still on its way to standard error goes out, unless nobody reads it.
    qm::standard_error_unblocked().flush_for(qm::Seconds(1));
    // Reader threads may still run: leave without static destructors.
    qm::platform::exit_now(code);
}
