#pragma once

// Where the dashboard listens, and which names it answers to. A dashboard stays on this machine
// unless the person asks otherwise: an address beyond the loopback needs allowRemote.

#include <cstdint>
#include <string>
#include <string_view>

#include "web/Dashboard.h"

namespace Tolvar::web {

struct ListenPlan {
    std::string host;      ///< the numeric address to bind ("127.0.0.1", "::1", "0.0.0.0")
    bool loopback = true;  ///< only this machine can reach it
    bool wildcard = false; ///< every address of this machine ("0.0.0.0", "::")
};

/// Checks the address of the options. Throws std::runtime_error with a line for the person: an
/// address that is not numeric, or one beyond this machine without allowRemote.
ListenPlan planListening(const DashboardOptions& options);

/// "127.0.0.1:8080", "[::1]:8080": an address and port as a person writes them.
std::string hostAndPort(std::string_view host, uint16_t port);

/// Whether a request's Host header names the loopback, and only that: "localhost", an address
/// 127.x.y.z or "[::1]" (an IPv6 loopback address in brackets), with an optional ":PORT". A
/// browser sends the name it was given, so a page of some other site whose name was made to
/// point at 127.0.0.1 (DNS rebinding) shows itself by its own name here; names under
/// ".localhost" and anything with more in it ("localhost:1@evil.example") are refused.
bool namesLoopback(std::string_view hostHeader);

}  // namespace Tolvar::web
