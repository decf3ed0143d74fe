// The four variant operations run the sequence that ControlMethod names at the moment of the
// call, pass its result on, and do nothing for any other value.

#include <functional>
#include <set>
#include <type_traits>

#include "conductor/ConductorState.h"
#include "tests/unit/variants/VariantFixture.h"

namespace Tolvar::testing {

namespace {

using ::testing::IsEmpty;

// The parameter is a ControlMethod value outside 1 to 4, the range that names a variant.
class NoVariantTest : public VariantTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(NoVariantTest, makes_no_call_and_reports_false) {
    detail::state().ControlMethod = GetParam();
    // With bit 7 already set in this answer, any EnterISP sequence that ran by mistake would
    // succeed and return true. A false below therefore cannot come from a wait that ran out.
    hub().script(0x6F, {0x80});
    EXPECT_FALSE(conductor.EnterISP());
    conductor.SetDefaultValue();
    conductor.HWWriteProtectionDisable(0x1234, 0x5678);
    EXPECT_FALSE(conductor.SWWriteProtection(true));
    EXPECT_FALSE(conductor.SWWriteProtection(false));
    EXPECT_THAT(hub().events, IsEmpty());
    EXPECT_THAT(traces(), IsEmpty());
}

// 0 and 5 sit just outside either end of the valid range 1 to 4, and -1 covers negative values.
INSTANTIATE_TEST_SUITE_P(ControlMethods, NoVariantTest, ::testing::Values(0, 5, -1));

/// One operation reached through the dispatch and the sequence it stands for.
struct DispatchCase {
    const char* name;
    int32_t controlMethod;
    // Both callables return bool, so a single test can compare operations that report a result
    // with those that return void; returning() supplies the missing value.
    std::function<bool(ManagedConductor&)> dispatched;
    std::function<bool(ManagedConductor&)> sequence;
};
TOLVAR_PRINTS_CASE_NAME(DispatchCase)

template <typename F>
std::function<bool(ManagedConductor&)> returning(F f) {
    // The callable is captured by copy, so the wrapper stays valid after returning() ends.
    return [f](ManagedConductor& c) {
        // The branch has to be chosen at compile time, because a void call cannot be returned as a
        // bool. Void operations yield true, which makes their result comparison trivial and leaves
        // the check to the events and traces.
        if constexpr (std::is_void_v<decltype(f(c))>) {
            f(c);
            return true;
        } else {
            return f(c);
        }
    };
}

// The last two arguments are pasted after "c.", so they must be member calls written without an
// object. Commas inside a call's own parentheses do not split the macro arguments.
#define DISPATCH_CASE(name, method, dispatched, sequence)                              \
    DispatchCase {                                                                     \
        name, method, returning([](ManagedConductor& c) { return c.dispatched; }),     \
            returning([](ManagedConductor& c) { return c.sequence; })                  \
    }

// The arguments 0x1234 and 0x0607 consist of four different bytes, so swapped arguments or bytes
// show up in the traffic of RTK2 and RTK4, which use them. The last row passes false as the flash
// kind, so it needs Is4ByteFlash to be false in the state when the dispatched call runs.
const DispatchCase kDispatchCases[] = {
    DISPATCH_CASE("EnterISP_1", 1, EnterISP(), EnterISP_RTK1()),
    DISPATCH_CASE("EnterISP_2", 2, EnterISP(), EnterISP_RTK2()),
    DISPATCH_CASE("EnterISP_3", 3, EnterISP(), EnterISP_RTK3()),
    DISPATCH_CASE("EnterISP_4", 4, EnterISP(), EnterISP_RTK4()),
    DISPATCH_CASE("SetDefaultValue_1", 1, SetDefaultValue(), SetDefaultValue_RTK1()),
    DISPATCH_CASE("SetDefaultValue_2", 2, SetDefaultValue(), SetDefaultValue_RTK2()),
    DISPATCH_CASE("SetDefaultValue_3", 3, SetDefaultValue(), SetDefaultValue_RTK3()),
    DISPATCH_CASE("SetDefaultValue_4", 4, SetDefaultValue(), SetDefaultValue_RTK4()),
    DISPATCH_CASE("HWWriteProtectionDisable_1", 1, HWWriteProtectionDisable(0x1234, 0x0607),
                  HWWriteProtectionDisable_RTK1()),
    DISPATCH_CASE("HWWriteProtectionDisable_2", 2, HWWriteProtectionDisable(0x1234, 0x0607),
                  HWWriteProtectionDisable_RTK2(0x1234, 0x0607)),
    DISPATCH_CASE("HWWriteProtectionDisable_3", 3, HWWriteProtectionDisable(0x1234, 0x0607),
                  HWWriteProtectionDisable_RTK3(0x1234, 0x0607)),
    DISPATCH_CASE("HWWriteProtectionDisable_4", 4, HWWriteProtectionDisable(0x1234, 0x0607),
                  HWWriteProtectionDisable_RTK4(0x1234, 0x0607)),
    DISPATCH_CASE("SWWriteProtection_1", 1, SWWriteProtection(true), SWWriteProtection_RTK1(true)),
    DISPATCH_CASE("SWWriteProtection_2", 2, SWWriteProtection(true), SWWriteProtection_RTK2(true)),
    DISPATCH_CASE("SWWriteProtection_3", 3, SWWriteProtection(false),
                  SWWriteProtection_RTK3(false)),
    DISPATCH_CASE("SWWriteProtection_4", 4, SWWriteProtection(true),
                  SWWriteProtection_RTK4(true, false)),
};

/// How the chip answers while the operation runs.
enum class Chip { Answering, NeverDone };
// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// Chip. Failure messages then show words instead of a raw value.
inline void PrintTo(Chip chip, std::ostream* os) {
    *os << (chip == Chip::Answering ? "answering" : "never done");
}

class DispatchTest : public VariantTest,
                     public ::testing::WithParamInterface<std::tuple<DispatchCase, Chip>> {
protected:
    // Holds copies of the lists, so the record of the first run is still intact after the second
    // run restarts the chip.
    struct Run {
        bool result;
        Lines events;
        Lines traces;
    };

    Run run(const std::function<bool(ManagedConductor&)>& operation) {
        // Both runs need the same starting point. The restart and the scripts below are repeated
        // for each run, so the second one meets the same answers from its first read on.
        restartChip();
        if (std::get<1>(GetParam()) == Chip::Answering) {
            // The mode bit (bit 7 of 0x6F) appears only on the second read, and 0x60 reads 0x01
            // before it reads 0x00. The waits therefore have to go round at least once before they
            // succeed.
            hub().script(0x6F, {0x00, 0x80});
            hub().script(0x60, {0x01, 0x00});
        } else {
            // These answers never show what the waits look for, so the comparison also covers the
            // result and traffic of an operation whose wait does not succeed.
            hub().script(0x6F, {0x00});
            hub().script(0x60, {0x01});
        }
        // Two answers are needed because RTK2 and RTK4 read the pin-share register and then the
        // GPO register through 0xF5. Nonzero values make the kept bits visible: RTK4 turns 0xA7
        // into 0xA1 and 0x40 into 0x41.
        hub().script(0xF5, {0xA7, 0x40});
        hub().script(0xE3, {0x10});
        hub().script(0xE2, {0xFF});
        hub().script(0x77, {0x25});
        const bool result = operation(conductor);
        return {result, hub().events, traces()};
    }
};

TEST_P(DispatchTest, runs_the_selected_sequence_and_passes_its_result_on) {
    const DispatchCase& c = std::get<0>(GetParam());
    // The direct call is the reference and runs before ControlMethod is set, so the selection
    // under test plays no part in it.
    const Run direct = run(c.sequence);
    detail::state().ControlMethod = c.controlMethod;
    const Run dispatched = run(c.dispatched);
    EXPECT_EQ(dispatched.result, direct.result);
    EXPECT_EQ(dispatched.events, direct.events);
    EXPECT_EQ(dispatched.traces, direct.traces);
    // Two empty records would also compare equal, for instance if both calls returned early, so
    // the reference must show some traffic.
    EXPECT_FALSE(direct.events.empty());
}

// Sixteen operations combined with two chip behaviours give 32 tests.
INSTANTIATE_TEST_SUITE_P(Operations, DispatchTest,
                         ::testing::Combine(::testing::ValuesIn(kDispatchCases),
                                            ::testing::Values(Chip::Answering, Chip::NeverDone)),
                         [](const auto& info) {
                             // GoogleTest requires unique test names, and each operation occurs
                             // twice, so the chip behaviour is added as a suffix.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Chip::Answering ? "_answering"
                                                                                : "_never_done");
                         });

// Every sequence writes something that no other variant's sequence writes in its place, so
// the comparison above tells the variants apart where their traffic differs.
TEST_F(VariantTest, hardware_and_software_protection_differ_for_every_variant) {
    // Equal event lists collapse into one set entry, so a size of 4 proves that the four records
    // differ from one another.
    std::set<Lines> seen;
    for (int32_t method = 1; method <= 4; ++method) {
        detail::state().ControlMethod = method;
        restartChip();
        conductor.HWWriteProtectionDisable(0x1234, 0x0607);
        // Both operations go into one record, so it is their combined traffic that has to differ
        // between variants.
        conductor.SWWriteProtection(true);
        seen.insert(hub().events);
    }
    EXPECT_EQ(seen.size(), 4u);
}

TEST_F(VariantTest, control_method_1_ignores_pin_share_and_gpo_value) {
    detail::state().ControlMethod = 1;
    // The pairs include zero, a negative number and 0x12345, which does not fit in 16 bits. The
    // expected list is the same for all three.
    const std::pair<int32_t, int32_t> arguments[] = {{0, 0}, {0x12345, -1}, {-1, 0x0607}};
    for (const auto& [pinShare, gpoValue] : arguments) {
        restartChip();
        hub().script(0xF5, {0xAB});
        hub().script(0xE3, {0x10});
        conductor.HWWriteProtectionDisable(pinShare, gpoValue);
        // 0xAB keeps its high four bits and gets 1 in the low four, giving 0xA1. 0x10 with bit 2
        // set gives 0x14.
        EXPECT_EQ(hub().events, (Lines{"W F4 9F", "W F5 10", "W F4 0A", "R F5 -> AB",
                                       "W F4 0A", "W F5 A1", "R E3 -> 10", "W E3 14"}));
    }
}

struct FlashKindCase {
    const char* name;
    bool is4ByteFlash;
    // Register expected to take the 0xFF in the first of the three command blocks. The other two
    // blocks use 0x01 for both flash kinds.
    uint8_t firstDataRegister;
};
TOLVAR_PRINTS_CASE_NAME(FlashKindCase)

class Rtk4FlashKindTest : public VariantTest,
                          public ::testing::WithParamInterface<FlashKindCase> {};

TEST_P(Rtk4FlashKindTest, control_method_4_passes_the_current_flash_kind) {
    detail::state().ControlMethod = 4;
    conductor.SetIs4ByteFlash(GetParam().is4ByteFlash);
    // Drops whatever the setter may have recorded, so that the list below holds the traffic of the
    // protection call alone.
    clearRecord();
    EXPECT_TRUE(conductor.SWWriteProtection(true));
    // Neither 0x77 nor 0x60 is scripted here and both read as 0x00, so each of the three blocks
    // finishes after a single read of 0x60.
    EXPECT_EQ(hub().events,
              (Lines{"R 77 -> 00", "W 77 00",
                     "W 60 68", "W 61 01", W(GetParam().firstDataRegister, 0xFF), "W 60 69",
                     "R 60 -> 00",
                     "W 60 68", "W 61 31", "W 01 FF", "W 60 69", "R 60 -> 00",
                     "W 60 68", "W 61 11", "W 01 FF", "W 60 69", "R 60 -> 00"}));
}

INSTANTIATE_TEST_SUITE_P(FlashKinds, Rtk4FlashKindTest,
                         ::testing::Values(FlashKindCase{"four_byte", true, 0x01},
                                           FlashKindCase{"three_byte", false, 0x64}),
                         CaseName{});

// Only RTK4's software protection depends on the flash kind, and only through the dispatch.
TEST_F(VariantTest, the_flash_kind_changes_nothing_else) {
    // The position matters: the loop below skips index 3 by number, so SWWriteProtection must stay
    // last or the skip must change with it.
    const std::function<void(ManagedConductor&)> operations[] = {
        [](ManagedConductor& c) { c.EnterISP(); },
        [](ManagedConductor& c) { c.SetDefaultValue(); },
        [](ManagedConductor& c) { c.HWWriteProtectionDisable(0x1234, 0x0607); },
        [](ManagedConductor& c) { c.SWWriteProtection(true); },
    };
    for (int32_t method = 1; method <= 4; ++method) {
        for (size_t op = 0; op < std::size(operations); ++op) {
            // This is the one combination whose traffic does depend on the flash kind;
            // Rtk4FlashKindTest covers it.
            if (method == 4 && op == 3) continue;
            detail::state().ControlMethod = method;
            Lines traffic[2];
            // The flag doubles as the array index: false fills traffic[0] and true fills
            // traffic[1].
            for (bool is4Byte : {false, true}) {
                detail::state().Is4ByteFlash = is4Byte;
                restartChip();
                // Bit 7 is set in the first answer, so EnterISP ends its wait at once and the
                // records stay short.
                hub().script(0x6F, {0x80});
                hub().script(0xF5, {0xA7, 0x40});
                operations[op](conductor);
                traffic[is4Byte] = hub().events;
            }
            EXPECT_EQ(traffic[0], traffic[1]) << "control method " << method << ", operation "
                                              << op;
            EXPECT_FALSE(traffic[0].empty());
        }
    }
}

}  // namespace

}  // namespace Tolvar::testing
