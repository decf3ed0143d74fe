#pragma once

// Why a hub library file cannot load into this process when its header tells: it was built for
// another word size, processor or operating system. A 32-bit vendor DLL beside the 64-bit
// tolvar.dll is the common case; the loader itself says no more than "bad EXE format".

#include <optional>
#include <string>

#include "job/Wording.h"
#include "platform/LibraryFormat.h"

namespace Tolvar::job {

/// One line for the person when a library built for `found` cannot load into code built for
/// `own`, saying what each is and which tolvar or library would fit; none when the two agree or
/// `found` is unknown. `file` is the library as the line names it.
std::optional<std::string> libraryMismatch(const std::string& file, const platform::LibraryFormat& found,
                                           const platform::LibraryFormat& own);

/// Why the last binding of the hub library failed, as one line for the person: the file is
/// missing, the loader refused it (of another bitness or system, when its header tells), it
/// lacks an entry point, or it did not initialise.
Wording bindFailureMessage();

}  // namespace Tolvar::job
