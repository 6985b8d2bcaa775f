// QuillmereSetup: puts the relay into a PioSOLVER installation. The folder
// comes as the one argument, or is asked for when none is given.
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "quill_mere_relay/setup.h"

int main(int argc, char** argv) {
    qm::platform::process_startup();
    try {
        const std::vector<std::string> args = qm::platform::program_arguments(argc, argv);
        if (args.size() > 2) {
            // Most likely a folder with blanks typed without quotes.
            std::cerr << "Usage: QuillmereSetup.exe [PioSolver folder]\n";
            return 2;
        }
        std::optional<std::string> folder;
        if (args.size() == 2) folder = args[1];
        qm::setup(folder, std::cin, std::cout);
        return 0;
    } catch (const qm::EndOfInput& e) {
        std::cout << std::endl;  // the prompt line stays unfinished otherwise
        std::cerr << "QuillmereSetup: no answer given (" << e.what() << ")\n";
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "QuillmereSetup: " << e.what() << '\n';
    }
    return 1;
}
