#include "platform/DynamicLibrary.h"

#include <atomic>

namespace Tolvar::platform {

namespace {

std::atomic<const LoaderPrimitives*> activeLoader{nullptr};

const LoaderPrimitives& loader() {
    const LoaderPrimitives* replaced = activeLoader.load();
    return replaced ? *replaced : systemLoader();
}

}  // namespace

void setLoader(const LoaderPrimitives* replacement) { activeLoader = replacement; }

void* openLibrary(const wchar_t* fileName) { return loader().open(fileName); }

void* resolveSymbol(void* library, const char* exportName) {
    return loader().symbol(library, exportName);
}

void closeLibrary(void* library) { loader().close(library); }

}  // namespace Tolvar::platform
