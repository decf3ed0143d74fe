/*
 * Packs hub settings into one zeroed block of fixed-size records, in the order given, writing
 * numbers and texts byte by byte so the layout does not depend on the host's byte order.
 */
#include "sim/DeviceList.h"

#include <algorithm>
#include <cstring>

#include "hublib/DeviceInfo.h"

namespace RhSim {

namespace {

namespace layout = Tolvar::hublib::device_info;

void put32(uint8_t* at, uint32_t v) {
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

/// UTF-16LE with its NUL; the configuration keeps every text below its field's size.
void putText(uint8_t* at, const std::u16string& text) {
    // The NUL is not written here; it comes from the zeroed block.
    for (size_t i = 0; i < text.size(); ++i) {
        at[2 * i] = static_cast<uint8_t>(text[i]);
        at[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
}

}  // namespace

std::unique_ptr<uint8_t[]> buildDeviceList(const std::vector<const HubSettings*>& hubs) {
    // An empty hub list still yields one record, all zero.
    const size_t size = std::max<size_t>(1, hubs.size()) * layout::kRecordSize;
    auto list = std::make_unique<uint8_t[]>(size);
    std::memset(list.get(), 0, size);
    for (size_t i = 0; i < hubs.size(); ++i) {
        uint8_t* record = list.get() + i * layout::kRecordSize;
        const HubSettings& h = *hubs[i];
        put32(record + layout::kInstOffset, h.inst);
        putText(record + layout::kHwIdOffset, h.hwId);
        putText(record + layout::kPathOffset, h.path);
        put32(record + layout::kLevelOffset, static_cast<uint32_t>(h.level));
        put32(record + layout::kDevTypeOffset, static_cast<uint32_t>(h.devType));
    }
    return list;
}

}  // namespace RhSim
