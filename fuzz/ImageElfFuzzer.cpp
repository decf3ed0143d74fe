// ELF files as a linker writes them, read by the library's image reader: headers, tables and
// offsets that may point anywhere.
//
// Input: the file's bytes.
//
// Checked (ImageOracle.h): a result or a refusal, never a read past the file or a crash;
// segments in order, apart and inside the flash; the same segments when moved by an offset; the
// same when recognised by content.

#include "ImageOracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Tolvar::fuzz::checkImageFormat(std::span(data, size), Tolvar::job::ImageFormat::Elf);
    return 0;
}
