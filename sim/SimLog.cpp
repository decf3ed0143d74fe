/*
 * Sends each message as one prefixed line to stderr, to a file opened for appending, or nowhere;
 * ownsFile_ records which streams close() has to close.
 */
#include "sim/SimLog.h"

#include <cstdint>

namespace RhSim {

bool SimLog::open(const std::string& target) {
    close();
    if (target.empty()) return true;
    if (target == "stderr") {
        file_ = stderr;
        return true;
    }
    file_ = std::fopen(target.c_str(), "a");
    ownsFile_ = file_ != nullptr;
    return file_ != nullptr;
}

void SimLog::close() {
    if (ownsFile_) std::fclose(file_);
    file_ = nullptr;
    ownsFile_ = false;
}

void SimLog::line(uint32_t hub, const std::string& text) {
    if (!file_) return;
    if (hub != 0) {
        std::fprintf(file_, "rhhub-sim hub %u: %s\n", static_cast<unsigned>(hub), text.c_str());
    } else {
        std::fprintf(file_, "rhhub-sim: %s\n", text.c_str());
    }
    // Flushing each line keeps the log complete up to the last event even when the process dies
    // abruptly.
    std::fflush(file_);
}

void reportError(const std::string& text) {
    std::fprintf(stderr, "rhhub-sim: %s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace RhSim
