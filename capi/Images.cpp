// The C interface of the image file readers: tolvar_load_image and tolvar_free_image.

#include <memory>
#include <string>
#include <vector>

#include "capi/Guard.h"
#include "capi/tolvar.h"
#include "job/Image.h"
#include "job/Layout.h"
#include "job/Text.h"

using Tolvar::capi::fail;
using Tolvar::capi::guarded;
using Tolvar::capi::requirePointers;

namespace {

namespace job = Tolvar::job;

/// What a tolvar_image points to.
struct ImageData {
    // Owns the bytes that the entries in segments point into, so it has to live as long as the
    // view and stay unchanged once those entries are built.
    job::Image image;
    std::vector<tolvar_image_segment> segments;
};

/// The image the host is handed, first, and what it points to: a host's pointer to the one is a
/// pointer to the whole (standard layout).
struct LoadedImage {
    // Has to stay the first member: tolvar_free_image casts the host's pointer straight back to
    // LoadedImage, which works only while view sits at offset 0.
    tolvar_image view;
    // Owned by this struct although it is a raw pointer; tolvar_free_image deletes it.
    ImageData* data;
};

}  // namespace

extern "C" {

tolvar_status TOLVAR_CDECL tolvar_load_image(const char* path, const char* format, uint64_t offset,
                                             uint64_t flash_size, const tolvar_image** image) {
    constexpr const char* kName = "tolvar_load_image";
    return guarded(kName, [&]() -> tolvar_status {
        if (const tolvar_status s = requirePointers(kName, {{path, "path"}, {image, "image"}})) return s;
        *image = nullptr;
        // A null format means auto. The message below joins format unchecked, so imageFormatNamed
        // has to keep accepting "auto".
        const auto named = job::imageFormatNamed(format ? format : "auto");
        if (!named) {
            return fail(TOLVAR_E_INVALID_ARGUMENT, (std::string(kName) + ": format '" + format +
                                                    "' is none of auto, raw, ihex, srec and elf")
                                                       .c_str());
        }
        // Offset 0 and 0x10000 pass; 0x8000 is refused.
        if (offset % job::kBankSize != 0) {
            return fail(TOLVAR_E_INVALID_ARGUMENT,
                        "tolvar_load_image: the offset is not on a 64 KiB bank boundary");
        }
        job::ImageReadOptions read;
        read.format = *named;
        read.shift = offset;
        if (flash_size) {
            read.limit = flash_size;
            read.limitName = "the " + job::byteSize(flash_size) + " flash";
        }
        auto data = std::make_unique<ImageData>();
        try {
            // A file error is caught here, not left to guarded, so that it comes back as an
            // invalid argument with its own text whatever its type derives from.
            data->image = job::loadImageFile(path, read);
        } catch (const job::ImageFileError& e) {
            return fail(TOLVAR_E_INVALID_ARGUMENT, e.what());
        }
        // Bound by reference because the stored pointers must lead into data->image; a copied
        // segment would leave them dangling.
        for (const job::ImageSegment& s : data->image.segments) {
            data->segments.push_back({s.address, s.bytes.data(), s.bytes.size()});
        }
        auto loaded = std::make_unique<LoadedImage>();
        loaded->view.format = job::imageFormatName(data->image.format).data();
        loaded->view.segments = data->segments.data();
        loaded->view.segment_count = data->segments.size();
        loaded->view.size = data->image.size();
        loaded->view.entry = data->image.entry ? static_cast<int64_t>(*data->image.entry) : -1;
        // Both owners let go only after the last step that can fail, so an earlier exception frees
        // everything and leaves *image null.
        loaded->data = data.release();
        *image = &loaded.release()->view;
        return TOLVAR_OK;
    });
}

// Takes only a pointer that tolvar_load_image returned, and only once; the segments and their
// bytes go with it. Null does nothing.
void TOLVAR_CDECL tolvar_free_image(const tolvar_image* image) {
    if (!image) return;
    const auto* loaded = reinterpret_cast<const LoadedImage*>(image);
    delete loaded->data;
    delete loaded;
}

}  // extern "C"
