#pragma once

// The simulator's own log: one line per event, above all each protocol rule a host broke,
// named the way a chip engineer would say it ("erase ignored: chip not in ISP mode"). Off by
// default; the configuration sends it to stderr or appends it to a file.

#include <cstdint>
#include <cstdio>
#include <string>

namespace RhSim {

class SimLog {
public:
    SimLog() = default;
    SimLog(const SimLog&) = delete;
    SimLog& operator=(const SimLog&) = delete;
    ~SimLog() { close(); }

    /// "" turns the log off, "stderr" writes to standard error, anything else is a file to
    /// append to. False when the file cannot be opened (the log is then off).
    bool open(const std::string& target);
    void close();

    /// Writes one line, prefixed with the hub it concerns (0: none).
    void line(uint32_t hub, const std::string& text);

private:
    std::FILE* file_ = nullptr;
    bool ownsFile_ = false;
};

/// Always shown on stderr, whatever the log setting: errors a user must see to fix a setup,
/// such as an unreadable configuration or a damaged state file.
void reportError(const std::string& text);

}  // namespace RhSim
