// Without a bound library and an open hub no register traffic may go out: every variant
// operation then returns at once, false where it reports a result, with no hub-library call.

#include <functional>

#include "conductor/ConductorState.h"
#include "tests/unit/variants/VariantFixture.h"

namespace Tolvar::testing {

namespace {

using ::testing::IsEmpty;

struct GuardCase {
    const char* name;
    /// Runs the operation; true when it gave its failure result (or has none).
    std::function<bool(ManagedConductor&)> failed;
};
TOLVAR_PRINTS_CASE_NAME(GuardCase)

const GuardCase kGuardCases[] = {
    {"EnterISP", [](ManagedConductor& c) { return !c.EnterISP(); }},
    {"SetDefaultValue", [](ManagedConductor& c) { c.SetDefaultValue(); return true; }},
    {"HWWriteProtectionDisable",
     [](ManagedConductor& c) { c.HWWriteProtectionDisable(1, 2); return true; }},
    {"SWWriteProtection", [](ManagedConductor& c) { return !c.SWWriteProtection(true); }},
    {"EnterISP_RTK1", [](ManagedConductor& c) { return !c.EnterISP_RTK1(); }},
    {"EnterISP_RTK2", [](ManagedConductor& c) { return !c.EnterISP_RTK2(); }},
    {"EnterISP_RTK3", [](ManagedConductor& c) { return !c.EnterISP_RTK3(); }},
    {"EnterISP_RTK4", [](ManagedConductor& c) { return !c.EnterISP_RTK4(); }},
    {"SetDefaultValue_RTK1", [](ManagedConductor& c) { c.SetDefaultValue_RTK1(); return true; }},
    {"SetDefaultValue_RTK2", [](ManagedConductor& c) { c.SetDefaultValue_RTK2(); return true; }},
    {"SetDefaultValue_RTK3", [](ManagedConductor& c) { c.SetDefaultValue_RTK3(); return true; }},
    {"SetDefaultValue_RTK4", [](ManagedConductor& c) { c.SetDefaultValue_RTK4(); return true; }},
    {"HWWriteProtectionDisable_RTK1",
     [](ManagedConductor& c) { c.HWWriteProtectionDisable_RTK1(); return true; }},
    {"HWWriteProtectionDisable_RTK2",
     [](ManagedConductor& c) { c.HWWriteProtectionDisable_RTK2(1, 2); return true; }},
    {"HWWriteProtectionDisable_RTK3",
     [](ManagedConductor& c) { c.HWWriteProtectionDisable_RTK3(1, 2); return true; }},
    {"HWWriteProtectionDisable_RTK4",
     [](ManagedConductor& c) { c.HWWriteProtectionDisable_RTK4(1, 2); return true; }},
    {"SWWriteProtection_RTK1", [](ManagedConductor& c) { return !c.SWWriteProtection_RTK1(true); }},
    {"SWWriteProtection_RTK2", [](ManagedConductor& c) { return !c.SWWriteProtection_RTK2(true); }},
    {"SWWriteProtection_RTK3", [](ManagedConductor& c) { return !c.SWWriteProtection_RTK3(true); }},
    {"SWWriteProtection_RTK4",
     [](ManagedConductor& c) { return !c.SWWriteProtection_RTK4(true, true); }},
};

class GuardTest : public ConductorTest, public ::testing::WithParamInterface<GuardCase> {
protected:
    /// Runs the operation under every control method, on a chip that would let it succeed.
    void expectNoCall() {
        for (int32_t method = 1; method <= 4; ++method) {
            detail::state().ControlMethod = method;
            hub().script(0x6F, {0x80});
            hub().script(0x60, {0x00});
            EXPECT_TRUE(GetParam().failed(conductor)) << "control method " << method;
        }
        EXPECT_THAT(hub().events, IsEmpty());
        EXPECT_THAT(traces(), IsEmpty());
    }
};

TEST_P(GuardTest, unbound_library) { expectNoCall(); }

TEST_P(GuardTest, bound_library_without_an_open_hub) {
    ASSERT_TRUE(conductor.LoadRTKLib(false));
    clearRecord();
    expectNoCall();
}

TEST_P(GuardTest, hub_opened_under_a_binding_since_released) {
    ASSERT_TRUE(conductor.LoadRTKLib(false));
    ASSERT_EQ(conductor.OpenDevice(1), 0);
    conductor.UnloadRTKLib();
    clearRecord();
    expectNoCall();
}

INSTANTIATE_TEST_SUITE_P(Operations, GuardTest, ::testing::ValuesIn(kGuardCases), CaseName{});

}  // namespace

}  // namespace Tolvar::testing
