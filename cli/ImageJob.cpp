/*
 * Turns the option texts of a flash or verify into one checked ImageInput, wraps the conductor's
 * CRC call as a function over flash addresses, and renders proof results. The geometry is settled
 * first, because the mode mark and the image are both checked against it.
 */
#include "cli/ImageJob.h"

#include "cli/Failure.h"
#include "cli/ImageFile.h"
#include "cli/Numbers.h"

namespace Tolvar::cli {

ImageInput readImageInput(const ImageOptions& options, const std::string& command,
                          bool markInExpectation) {
    ImageInput input;
    input.path = options.image;
    input.chip.variant = variantOption(options.chip.variant, command);
    input.geometry = geometryOption(options.chip, input.flashSizeGiven);
    input.chip.fourByte = input.geometry.fourByte;
    input.chip.speed = static_cast<int32_t>(numberOption("--speed", options.chip.speed, 255));
    input.device = deviceOption(options.chip.device);
    // The full 64-bit range is let through here; whether the image fits the flash at that offset
    // is for checkPlacement to refuse, once the file's size is known.
    input.offset = numberOption("--offset", options.offset, UINT64_MAX);
    if (!options.modeMark.empty()) {
        input.modeMark = numberOption("--mode-mark", options.modeMark, UINT64_MAX);
        checkModeMarkPlacement(*input.modeMark, input.geometry);
    }
    ImageFile file(options.image, "image");
    checkPlacement(options.image, file.size(), input.offset, input.geometry, input.flashSizeGiven);
    // input.modeMark stays set either way; only the expectation goes without it when
    // markInExpectation is false.
    input.expected = std::make_unique<ExpectedFlash>(
        file.read(), input.offset, markInExpectation ? input.modeMark : std::nullopt);
    return input;
}

// The returned function holds the conductor by reference, so the conductor must outlive it.
CrcReader chipCrc(ManagedConductor& conductor) {
    return [&conductor](uint64_t first, uint64_t last) {
        // 0x0312FF goes out as 0x03, 0x12, 0xFF. The high part is not masked, so 0x01030000 gives
        // 0x103 there and keeps its fourth byte.
        auto high = [](uint64_t a) { return static_cast<int32_t>(a >> 16); };
        auto mid = [](uint64_t a) { return static_cast<int32_t>((a >> 8) & 0xFF); };
        auto low = [](uint64_t a) { return static_cast<int32_t>(a & 0xFF); };
        return static_cast<uint8_t>(conductor.ReadCRC(high(first), mid(first), low(first),
                                                      high(last), mid(last), low(last)));
    };
}

std::string rangeText(uint64_t first, uint64_t last) { return address(first) + "-" + address(last); }

nlohmann::json checksJson(const ProofResult& result) {
    nlohmann::json checks = nlohmann::json::array();
    for (const CheckResult& r : result.results) {
        // A page-splitting check that failed is still listed.
        if (r.check.splitsPages && r.passed()) continue;
        checks.push_back({{"first", r.check.first},
                          {"last", r.check.last},
                          {"expected", r.anchor ? nlohmann::json(nullptr) : nlohmann::json(r.check.expected)},
                          {"read", r.actual},
                          {"anchor", r.anchor}});
    }
    return checks;
}

}  // namespace Tolvar::cli
