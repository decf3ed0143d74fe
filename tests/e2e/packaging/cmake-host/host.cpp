// The C++ class of the installed libtolvar, reached through its one include, on the installed
// simulator: erases bank 0, writes one page and proves it by the chip's CRC against its own.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "conductor/ManagedConductor.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "cmake_host: %s\n", what.c_str());
    std::exit(1);
}

// The chip's CRC-8: polynomial 0x07, initial value 0, no reflection, no final XOR.
uint8_t crc8(const std::array<uint8_t, 256>& bytes) {
    uint8_t crc = 0;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1;
    }
    return crc;
}

}  // namespace

int main() {
    Tolvar::SetConsoleSink([](std::string_view) {});
    Tolvar::ManagedConductor conductor;
    if (!conductor.LoadRTKLib(false)) fail("no hub library: " + Tolvar::HubLibraryLoadError());
    std::vector<std::wstring> ids(8);
    std::vector<uint32_t> instances(8);
    int32_t count = 0;
    if (!conductor.SearchDevice(ids, instances, count) || ids[0].empty()) fail("no hub listed");
    conductor.SetControlMethod(1);
    if (conductor.OpenDevice(instances[0]) != 0) fail("the hub did not open");
    if (!conductor.EnterISP()) fail("no ISP mode");
    conductor.SetDefaultValue();
    conductor.HWWriteProtectionDisable(0, 0);
    if (!conductor.SWWriteProtection(false)) fail("the write protection stayed");
    if (!conductor.BankErase(0)) fail("bank 0 not erased");
    std::array<uint8_t, 256> page{};
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7 + 1);
    if (!conductor.WriteData(0, 0, 0, page)) fail("the page was not written");
    const int32_t crc = conductor.ReadCRC(0, 0, 0, 0, 0, 0xFF);
    if (crc != crc8(page))
        fail("CRC " + std::to_string(crc) + ", expected " + std::to_string(crc8(page)));
    conductor.Release();
    std::printf("cmake_host: page proven, CRC 0x%02X\n", static_cast<unsigned>(crc));
    return 0;
}
