// The chip's default register values. RTK1, RTK3 and RTK4 write all twenty; RTK2 writes only
// the last seven. The variants differ only in the value of 0xED (VariantTraits).

#include <array>
#include <span>

#include "conductor/ManagedConductor.h"
#include "diag/Trace.h"
#include "isp/RegisterAccess.h"
#include "variants/IndirectRegister.h"
#include "variants/VariantTraits.h"

namespace Tolvar {

namespace {

struct RegisterValue {
    uint8_t reg;
    uint8_t value;
};

using variants::kIndirectData;
using variants::kIndirectSelect;

constexpr std::array<RegisterValue, 20> defaultsWith(uint8_t edDefault) {
    return {{
        // Indirect register 0x06:0xA0 becomes 0x74.
        {kIndirectSelect, variants::kIndirectHighNext}, {kIndirectData, 0x06},
        {kIndirectSelect, 0xA0}, {kIndirectData, 0x74},
        {0x1B, 0x02}, {0x1C, 0x30}, {0x1D, 0x1C},
        {0x1E, 0x02}, {0x1F, 0x00}, {0x20, 0x1C},
        {0x2C, 0x02}, {0x2D, 0x00}, {0x2E, 0x1C},
        // The seven that every variant writes.
        {0x62, 0x06}, {0x63, 0x50},
        {0x6A, 0x03}, {0x6B, 0x0B}, {0x6C, 0x00},
        {0xED, edDefault},
        {0xEE, 0x04},
    }};
}

constexpr auto kRtk1Defaults = defaultsWith(variants::kRtk1.edDefault);
constexpr auto kRtk2Defaults = defaultsWith(variants::kRtk2.edDefault);
constexpr auto kRtk3Defaults = defaultsWith(variants::kRtk3.edDefault);
constexpr auto kRtk4Defaults = defaultsWith(variants::kRtk4.edDefault);
constexpr size_t kSharedByAll = 7;

void writeDefaults(std::span<const RegisterValue> values) {
    isp::RegisterSession session;
    for (const RegisterValue& v : values) session.write(v.reg, v.value);
}

}  // namespace

void ManagedConductor::SetDefaultValue_RTK1() {
    if (!isp::hubReady()) return;
    writeDefaults(kRtk1Defaults);
}

void ManagedConductor::SetDefaultValue_RTK2() {
    if (!isp::hubReady()) return;
    diag::trace("RTK2 SetDefaultValue");
    writeDefaults(std::span(kRtk2Defaults).last(kSharedByAll));
}

void ManagedConductor::SetDefaultValue_RTK3() {
    if (!isp::hubReady()) return;
    writeDefaults(kRtk3Defaults);
}

void ManagedConductor::SetDefaultValue_RTK4() {
    if (!isp::hubReady()) return;
    writeDefaults(kRtk4Defaults);
}

}  // namespace Tolvar
