/*
 * Installs the interrupt handling before any work starts, turns the process arguments into UTF-8
 * strings and passes them to the command runner, whose result becomes the exit code.
 */
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/App.h"
#include "cli/System.h"

int main(int argc, char** argv) {
    const Tolvar::cli::sys::Utf8Console console;
    Tolvar::cli::sys::watchInterrupts();
    std::optional<std::vector<std::string>> args = Tolvar::cli::sys::utf8Arguments(argc, argv);
    if (!args) {
        std::fputs("tolvar: an argument holds a character that is not valid Unicode text (a lone surrogate); "
                   "give that name in another form\n", stderr);
        return 2;  // bad input
    }
    // These point into the strings of args, which must stay alive and unresized until run returns.
    std::vector<char*> pointers;
    for (std::string& arg : *args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    return Tolvar::cli::run(static_cast<int>(args->size()), pointers.data());
}
