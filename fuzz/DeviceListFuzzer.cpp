// SearchDevice against a hub library whose device list is made of fuzzed bytes.
//
// Input: four header bytes, then the bytes the records are laid out from.
//   [0]  record count: 0 to 23 below 240, else 24 to 264 in steps of 16 (a long list is slow
//        to check, so most inputs make short ones)
//   [1]  length of the caller's hwID array, 0 to 255
//   [2]  length of the caller's hwInst array, 0 to 255
//   [3]  how the rest of the list is filled once the given bytes run out: bit 0 set repeats
//        them, else bits 1 to 7 give the byte to fill with (0x41 and the like leave text
//        fields without a NUL)
// The fake hands out exactly count x 4136 bytes in a heap block of exactly that size, so a read
// past the last record, or past a text field into the next one, is caught by AddressSanitizer;
// the caller's arrays are heap blocks of exactly their length as well. Every result is checked
// against the record bytes: the count, the elements copied and left alone, the selected
// instance, the report lines and the jobs' own reading of the list.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/Utf8Oracle.h"
#include "conductor/ConductorState.h"
#include "conductor/ManagedConductor.h"
#include "hublib/DeviceInfo.h"
#include "job/Hubs.h"
#include "tests/support/FakeHubLibrary.h"

namespace {

namespace record = Tolvar::hublib::device_info;
using Tolvar::testing::fakeHub;

constexpr uint32_t kUntouchedInst = 0xDEADBEEF;
const std::wstring kUntouchedId = L"untouched";

[[noreturn]] void fail(const char* what, size_t index = 0) {
    std::fprintf(stderr, "device list: %s (record %zu)\n", what, index);
    std::abort();
}

uint32_t u32At(const std::vector<uint8_t>& list, size_t offset) {
    return uint32_t{list[offset]} | uint32_t{list[offset + 1]} << 8 |
           uint32_t{list[offset + 2]} << 16 | uint32_t{list[offset + 3]} << 24;
}

// The text of a UTF-16LE field up to its first NUL or its end, as a wide text (pairs of
// surrogates joined where wchar_t has 32 bits).
std::wstring fieldText(const std::vector<uint8_t>& list, size_t offset, size_t units) {
    std::u16string utf16;
    for (size_t i = 0; i < units; ++i) {
        const auto unit = static_cast<char16_t>(list[offset + 2 * i] | list[offset + 2 * i + 1] << 8);
        if (unit == 0) break;
        utf16 += unit;
    }
    std::wstring wide;
    for (size_t i = 0; i < utf16.size(); ++i) {
        uint32_t u = utf16[i];
        if (sizeof(wchar_t) == 4 && u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() &&
            utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (utf16[++i] - 0xDC00u);
        }
        wide += static_cast<wchar_t>(u);
    }
    return wide;
}

std::vector<uint8_t> layOut(const uint8_t* data, size_t size, size_t count, uint8_t fill) {
    // Built at its final size in one allocation: the vector's block is exactly the list.
    std::vector<uint8_t> list(count * record::kRecordSize);
    for (size_t i = 0; i < list.size(); ++i) {
        if (i < size) list[i] = data[i];
        else if (size > 0 && (fill & 1)) list[i] = data[i % size];
        else list[i] = static_cast<uint8_t>(fill & 0xFE);
    }
    return list;
}

std::vector<std::string> consoleLines;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Tolvar::SetDebugTraceSink([](std::string_view) {});
    Tolvar::SetConsoleSink([](std::string_view line) { consoleLines.emplace_back(line); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A short input reads as if padded with zeros.
    std::vector<uint8_t> padded;
    if (size < 4) {
        padded.assign(data, data + size);
        padded.resize(4);
        data = padded.data();
        size = 4;
    }
    const size_t count = data[0] < 240 ? data[0] % 24 : 24 + (data[0] - 240u) * 16;
    const size_t idLength = data[1];
    const size_t instLength = data[2];
    const std::vector<uint8_t> expected = layOut(data + 4, size - 4, count, data[3]);

    Tolvar::testing::installFakeHub();
    fakeHub().listBytes = expected;  // a copy of exactly the same size
    if (fakeHub().listBytes.capacity() != expected.size()) fail("the list block is not exact");
    fakeHub().listCount = static_cast<uint32_t>(count);

    Tolvar::ManagedConductor conductor;
    if (!conductor.LoadRTKLib(false)) fail("the fake hub library did not bind");
    std::vector<std::wstring> ids(idLength, kUntouchedId);
    std::vector<uint32_t> instances(instLength, kUntouchedInst);
    int32_t devCount = -1;
    consoleLines.clear();
    const bool found = conductor.SearchDevice(ids, instances, devCount);

    if (found != (count > 0)) fail("the result does not tell whether hubs were listed");
    if (devCount != static_cast<int32_t>(count)) fail("devCount is not the record count");
    int freed = 0;
    for (const std::string& e : fakeHub().events) freed += e.rfind("FreeDevList", 0) == 0;
    if (freed != 1) fail("the list was not handed back exactly once");

    uint32_t selected = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t base = i * record::kRecordSize;
        const bool selectable =
            static_cast<int32_t>(u32At(expected, base + record::kDevTypeOffset)) == record::kSelectableDevType;
        if (selectable) selected = u32At(expected, base + record::kInstOffset);
        const bool inArrays = i < idLength && i < instLength;
        if (selectable && inArrays) {
            if (ids[i] != fieldText(expected, base + record::kHwIdOffset, record::kHwIdUnits)) {
                fail("hwID element differs from the record", i);
            }
            if (instances[i] != u32At(expected, base + record::kInstOffset)) {
                fail("hwInst element differs from the record", i);
            }
        } else {
            if (i < idLength && ids[i] != kUntouchedId) fail("hwID element written", i);
            if (i < instLength && instances[i] != kUntouchedInst) fail("hwInst element written", i);
        }
    }
    for (size_t i = count; i < idLength; ++i) {
        if (ids[i] != kUntouchedId) fail("hwID element past the list written", i);
    }
    for (size_t i = count; i < instLength; ++i) {
        if (instances[i] != kUntouchedInst) fail("hwInst element past the list written", i);
    }
    if (Tolvar::detail::state().dwDevInst != selected) fail("dwDevInst is not the last selectable hub");

    // The report: count, six lines a record, the selection, then the narrow lines.
    const size_t reportLines = 1 + 6 * count + 1 + 1 + (count == 0 ? 1 : 0);
    if (consoleLines.size() != reportLines) fail("the report has the wrong number of lines");

    // The jobs' own listing reads the same records straight from the list.
    std::vector<Tolvar::job::HubRecord> hubs;
    try {
        Tolvar::job::HubSession session(conductor, false);
        hubs = session.list(true);
    } catch (const std::exception&) {
        fail("the jobs' listing refused a list the hub library handed out");
    }
    if (hubs.size() != count) fail("the jobs read another number of hubs");
    for (size_t i = 0; i < count; ++i) {
        const size_t base = i * record::kRecordSize;
        const Tolvar::job::HubRecord& hub = hubs[i];
        if (hub.index != i) fail("the jobs read another index", i);
        if (hub.instance != u32At(expected, base + record::kInstOffset)) fail("the jobs read another instance", i);
        if (hub.level != static_cast<int32_t>(u32At(expected, base + record::kLevelOffset))) {
            fail("the jobs read another level", i);
        }
        if (hub.type != static_cast<int32_t>(u32At(expected, base + record::kDevTypeOffset))) {
            fail("the jobs read another type", i);
        }
        if (hub.hwId != expectedUtf8(fieldText(expected, base + record::kHwIdOffset, record::kHwIdUnits))) {
            fail("the jobs read another hwID", i);
        }
        if (hub.path != expectedUtf8(fieldText(expected, base + record::kPathOffset, record::kPathUnits))) {
            fail("the jobs read another path", i);
        }
    }

    conductor.UnloadRTKLib();
    Tolvar::testing::uninstallFakeHub();
    return 0;
}
