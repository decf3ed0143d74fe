// Test-only addition to a copy of libtolvar: every wait of the library runs at a fraction of
// its length, so end-to-end tests of whole jobs (a 15 s pause after a PD update, 50 ms poll
// sleeps) finish at once. The simulator beside this copy runs at the same time scale, so the
// two clocks stay in step. Never part of the library that ships.
//
// TOLVAR_TEST_TIME_SCALE  fraction of each wait that is really slept (default 0.001)
// TOLVAR_TEST_SLEEP_LOG   file to which each requested wait is appended as "sleep N"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Sleep.h"

namespace {

double timeScale = 0.001;
std::string sleepLog;
std::mutex logMutex;

void scaledSleep(uint32_t milliseconds) {
    if (!sleepLog.empty()) {
        std::lock_guard lock(logMutex);
        if (std::FILE* log = std::fopen(sleepLog.c_str(), "a")) {
            std::fprintf(log, "sleep %u\n", milliseconds);
            std::fclose(log);
        }
    }
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(milliseconds * timeScale));
}

struct InstallScaledClock {
    InstallScaledClock() {
        if (const char* scale = std::getenv("TOLVAR_TEST_TIME_SCALE")) timeScale = std::atof(scale);
        if (const char* log = std::getenv("TOLVAR_TEST_SLEEP_LOG")) sleepLog = log;
        Tolvar::platform::setSleepFunction(scaledSleep);
    }
} installScaledClock;

}  // namespace
