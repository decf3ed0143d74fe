#pragma once

// The scaffold of the guard tests: a table of operations, the states of the binding and the hub
// in which no register traffic may go out, and the check that an operation run in one of them
// reached nothing of the hub library.

#include <functional>

#include "tests/support/CaseNames.h"
#include "tests/support/ConductorFixture.h"

namespace Tolvar::testing {

/// One operation of a guard table.
struct GuardCase {
    const char* name;
    /// Runs the operation; true when it gave its failure result (or has none).
    std::function<bool(ManagedConductor&)> failed;
};
TOLVAR_PRINTS_CASE_NAME(GuardCase)

class GuardFixture : public ConductorTest, public ::testing::WithParamInterface<GuardCase> {
protected:
    /// Binds the library and opens no hub.
    void bindWithoutOpening();
    /// Opens hub 1 and releases the library again.
    void openThenRelease();
    /// Opens hub 1, then has a second open of it fail.
    void openThenFailToReopen();

    /// Answers that would let the operation succeed, were it to reach the hub.
    virtual void scriptHappyChip() = 0;

    /// Runs the operation on a chip that would let it succeed and expects its failure result,
    /// with no hub-library call and no trace since the state was set up.
    void expectNoCall();
};

}  // namespace Tolvar::testing
