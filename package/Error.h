#pragma once

#include <stdexcept>
#include <string>

namespace Tolvar::package {

/// Bad input: a package, key or signature that is refused, or a file that cannot be read or
/// written. Nothing on any device was touched; the tool exits 2 with the message, which names
/// the manifest key or the file and says what to do.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace Tolvar::package
