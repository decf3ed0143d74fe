// Dynamic loading with dlopen. The conductor library carries RUNPATH $ORIGIN, so a bare file
// name finds the hub library beside it; the working directory is never searched.

#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

#include "platform/Utf8.h"

namespace Tolvar::platform {

namespace {

void* systemOpen(const wchar_t* fileName) {
    // A name without an exact UTF-8 form is refused: a '?' in its place could name another file.
    const std::optional<std::string> name = strictUtf8(fileName);
    if (!name) {
        recordOpenError(wideToUtf8(fileName) + ": the file name is not valid Unicode text");
        return nullptr;
    }
    void* library = dlopen(name->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = dlerror();  // names the file and what went wrong
        recordOpenError(reason ? reason : "");
    }
    return library;
}

void* systemSymbol(void* library, const char* exportName) { return dlsym(library, exportName); }

void systemClose(void* library) { dlclose(library); }

constexpr LoaderPrimitives kSystemLoader{systemOpen, systemSymbol, systemClose};

}  // namespace

const LoaderPrimitives& systemLoader() { return kSystemLoader; }

bool isFullPath(std::wstring_view path) { return !path.empty() && path.front() == L'/'; }

}  // namespace Tolvar::platform
