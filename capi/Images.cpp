// The C interface of the image file readers: tolvar_load_image and tolvar_free_image.

#include <memory>
#include <string>
#include <vector>

#include "capi/Guard.h"
#include "capi/tolvar.h"
#include "job/Image.h"
#include "job/Layout.h"
#include "job/Text.h"

using Tolvar::capi::guarded;
using Tolvar::capi::requirePointers;

namespace {

namespace job = Tolvar::job;

/// What a tolvar_image points to.
struct LoadedImage {
    job::Image image;
    std::vector<tolvar_image_segment> segments;
};

}  // namespace

extern "C" {

tolvar_status TOLVAR_CDECL tolvar_load_image(const char* path, const char* format, uint64_t offset,
                                             uint64_t flash_size, tolvar_image* image) {
    constexpr const char* kName = "tolvar_load_image";
    return guarded(kName, [&]() -> tolvar_status {
        if (const tolvar_status s = requirePointers(kName, {{path, "path"}, {image, "image"}})) return s;
        *image = tolvar_image{};
        image->entry = -1;
        job::ImageReadOptions read;
        const auto named = job::imageFormatNamed(format ? format : "auto");
        if (!named) {
            return Tolvar::capi::fail(TOLVAR_E_INVALID_ARGUMENT,
                                      ("tolvar_load_image: format '" + std::string(format) +
                                       "' is none of auto, raw, ihex, srec and elf")
                                          .c_str());
        }
        if (offset % job::kBankSize != 0) {
            return Tolvar::capi::fail(TOLVAR_E_INVALID_ARGUMENT,
                                      "tolvar_load_image: the offset is not on a 64 KiB bank boundary");
        }
        read.format = *named;
        read.shift = offset;
        if (flash_size) {
            read.limit = flash_size;
            read.limitName = "the " + job::byteSize(flash_size) + " flash";
        }
        auto loaded = std::make_unique<LoadedImage>();
        try {
            loaded->image = job::loadImageFile(path, read);
        } catch (const job::ImageFileError& e) {
            return Tolvar::capi::fail(TOLVAR_E_INVALID_ARGUMENT, e.what());
        }
        for (const job::ImageSegment& s : loaded->image.segments) {
            loaded->segments.push_back({s.address, s.bytes.data(), s.bytes.size()});
        }
        image->format = job::imageFormatName(loaded->image.format).data();
        image->segments = loaded->segments.data();
        image->segment_count = loaded->segments.size();
        image->size = loaded->image.size();
        if (loaded->image.entry) image->entry = static_cast<int64_t>(*loaded->image.entry);
        image->owner = loaded.release();
        return TOLVAR_OK;
    });
}

void TOLVAR_CDECL tolvar_free_image(tolvar_image* image) {
    if (!image || !image->owner) return;
    delete static_cast<LoadedImage*>(image->owner);
    *image = tolvar_image{};
    image->entry = -1;
}

}  // extern "C"
