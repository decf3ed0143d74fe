// Dynamic loading with dlopen. The conductor library carries RUNPATH $ORIGIN, so a bare file
// name finds the hub library beside it; the working directory is never searched.

#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "platform/Utf8.h"

namespace Tolvar::platform {

namespace {

void* systemOpen(const wchar_t* fileName);

// Where dlopen looked for `name` first: the path itself when it has a folder, else beside the
// object that holds this code (libtolvar, or the program it is linked into); empty when that
// cannot be told.
std::string firstPlace(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void*>(&systemOpen), &self) || !self.dli_fname) return {};
    const std::string own = self.dli_fname;
    const size_t separator = own.rfind('/');
    return separator == std::string::npos ? std::string() : own.substr(0, separator + 1) + name;
}

// What the file that dlopen refused was built for: a library of another word size or processor
// is refused as being of the "wrong ELF class", a Windows DLL as having an "invalid ELF header".
LibraryFormat formatOfFile(const std::string& path) {
    if (path.empty()) return {};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    const LibraryFormat format = readLibraryFormat(file);
    if (file) std::fclose(file);
    return format;
}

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
        recordOpenError(reason ? reason : "", formatOfFile(firstPlace(*name)));
    }
    return library;
}

void* systemSymbol(void* library, const char* exportName) { return dlsym(library, exportName); }

void systemClose(void* library) { dlclose(library); }

constexpr LoaderPrimitives kSystemLoader{systemOpen, systemSymbol, systemClose};

}  // namespace

const LoaderPrimitives& systemLoader() { return kSystemLoader; }

const char* conductorLibraryName() { return "libtolvar.so"; }

bool isFullPath(std::wstring_view path) { return !path.empty() && path.front() == L'/'; }

}  // namespace Tolvar::platform
