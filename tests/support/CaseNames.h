#pragma once

// Names for the rows of parameterised test tables: each row struct has a `name` member.

#include <ostream>
#include <string>

/// Prints a parameterised case as its name in failure messages.
#define TOLVAR_PRINTS_CASE_NAME(Case) \
    inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

namespace Tolvar::testing {

/// Names parameterised cases after their `name` member.
struct CaseName {
    template <typename Info>
    std::string operator()(const Info& info) const {
        return info.param.name;
    }
};

}  // namespace Tolvar::testing
