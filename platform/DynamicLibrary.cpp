/*
 * Forwards loading, symbol lookup and release to the table of primitives in force, and keeps the
 * reason and file format of the last failed open. That record is shared by the whole process, so a
 * load on another thread replaces it.
 */
#include "platform/DynamicLibrary.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace Tolvar::platform {

namespace {

std::atomic<const LoaderPrimitives*> activeLoader{nullptr};

struct OpenError {
    std::mutex mutex;
    std::string reason;
    LibraryFormat found;
};

OpenError& openError() {
    static OpenError error;
    return error;
}

const LoaderPrimitives& loader() {
    const LoaderPrimitives* replaced = activeLoader.load();
    return replaced ? *replaced : systemLoader();
}

}  // namespace

void setLoader(const LoaderPrimitives* replacement) { activeLoader = replacement; }

void* openLibrary(const wchar_t* fileName) {
    // Cleared first because a successful open records nothing: an earlier failure would otherwise
    // still be reported after it.
    recordOpenError({});
    return loader().open(fileName);
}

void* resolveSymbol(void* library, const char* exportName) {
    return loader().symbol(library, exportName);
}

// Uses the table in force now, which need not be the one that opened the library.
void closeLibrary(void* library) { loader().close(library); }

std::string lastOpenError() {
    OpenError& error = openError();
    std::lock_guard lock(error.mutex);
    return error.reason;
}

LibraryFormat lastOpenFormat() {
    OpenError& error = openError();
    std::lock_guard lock(error.mutex);
    return error.found;
}

void recordOpenError(std::string reason, LibraryFormat found) {
    OpenError& error = openError();
    std::lock_guard lock(error.mutex);
    error.reason = std::move(reason);
    error.found = std::move(found);
}

}  // namespace Tolvar::platform
