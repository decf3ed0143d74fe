// Without a bound library and an open hub no register traffic may go out: every variant
// operation then returns at once, false where it reports a result, with no hub-library call.

#include <string>

#include "conductor/ConductorState.h"
#include "tests/support/GuardFixture.h"

namespace Tolvar::testing {

namespace {

// Each entry returns true when the operation behaved as the guard demands. Operations that report
// a result are negated, so their false counts as a pass. Void operations return true
// unconditionally, which leaves the check for hub-library calls to decide.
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

class GuardTest : public GuardFixture {
protected:
    // The answers are those of a chip that is ready at once: the mode bit is set in 0x6F and 0x60
    // reads 0x00. An operation that got past its guard would not fail for want of a good answer,
    // so a false result points to the guard.
    void scriptHappyChip() override {
        hub().script(0x6F, {0x80});
        hub().script(0x60, {0x00});
    }

    /// Runs the operation under every control method.
    void expectNoCallUnderEveryMethod() {
        // The dispatched operations do nothing for a ControlMethod outside 1 to 4, so without a
        // valid value they would pass even with no guard. For the direct RTK entries the loop just
        // repeats the check.
        for (int32_t method = 1; method <= 4; ++method) {
            SCOPED_TRACE("control method " + std::to_string(method));
            detail::state().ControlMethod = method;
            expectNoCall();
        }
    }
};

TEST_P(GuardTest, unbound_library) { expectNoCallUnderEveryMethod(); }

TEST_P(GuardTest, bound_library_without_an_open_hub) {
    // Stops the test if the setup fails, since the checks below would otherwise run in a state
    // other than the one named.
    ASSERT_NO_FATAL_FAILURE(bindWithoutOpening());
    expectNoCallUnderEveryMethod();
}

// Having opened a hub once is not enough: after the binding is released, the operations must again
// refuse to run.
TEST_P(GuardTest, hub_opened_under_a_binding_since_released) {
    ASSERT_NO_FATAL_FAILURE(openThenRelease());
    expectNoCallUnderEveryMethod();
}

// Twenty operations under three binding states give 60 tests, each running through the four
// control methods.
INSTANTIATE_TEST_SUITE_P(Operations, GuardTest, ::testing::ValuesIn(kGuardCases), CaseName{});

}  // namespace

}  // namespace Tolvar::testing
