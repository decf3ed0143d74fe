#pragma once

// What a flash or verify job is asked to do.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/Image.h"

namespace Tolvar::job {

/// Which hub a job works on.
struct HubSelector {
    enum class Kind : uint8_t {
        Default,   ///< the only selectable hub (a job that only reads may take the one the hub
                   ///< library selects when there are several)
        Instance,  ///< the hub with this device instance
        Id,        ///< the hub whose hardware identifier holds `text`
        Path,      ///< the hub whose path holds `text`
    };
    Kind kind = Kind::Default;
    uint32_t instance = 0;
    std::string text;
};

/// The default number of attempts at a bank: on a noisy link a 64 KiB bank comes through clean
/// in one attempt only with probability (1 - p)^256 for a burst error rate p, so a noisy link
/// must cost time, not the job.
inline constexpr uint32_t kDefaultAttempts = 8;

struct FlashRequest {
    std::vector<uint8_t> image;
    /// How messages name the image ("fw.bin").
    std::string imageName = "image";
    /// Flash address of the image's first byte, on a 64 KiB bank boundary.
    uint64_t offset = 0;
    /// An image that places its data itself (read from Intel HEX, S-record or ELF): its
    /// segments at their flash addresses, ascending and apart. When there are any, they are the
    /// image, and `image` and `offset` are not used. The banks they touch are erased, 0xFF where
    /// no segment has data; the banks between them are left alone.
    std::vector<ImageSegment> segments;
    int variant = 0;  ///< chip variant 1 to 4
    bool fourByte = false;
    /// The size of the flash part. Without it a job may change only the first 1 MiB.
    std::optional<uint64_t> flashSize;
    /// Variants 2 and 4 (required there, refused elsewhere): the indirect register numbers of
    /// the board's pin-share and GPO value registers.
    std::optional<int32_t> pinShare;
    std::optional<int32_t> gpoValue;
    int32_t speed = 0;  ///< I2C speed code; above 0 also raises the hub's clock
    HubSelector device;
    /// After the image (flash) or as part of it (verify): the mode mark 0xAA 0x55 at this address.
    std::optional<uint64_t> modeMark;
    bool protect = false;       ///< flash: turn the software write protection back on afterwards
    bool thorough = false;      ///< prove every bank also over ranges that split its pages
    bool skipMatching = false;  ///< flash: leave alone a bank that already holds its part of the image
    uint32_t attempts = kDefaultAttempts;  ///< flash: attempts at a bank before the job gives up
    /// How long to wait for another job that holds the hub; 0: give up at once (busy).
    uint32_t waitLockSeconds = 0;
};

}  // namespace Tolvar::job
