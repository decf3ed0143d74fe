#include "web/Listen.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace Tolvar::web {

namespace {

std::string_view withoutBrackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

struct Numeric {
    bool valid = false;
    bool loopback = false;
    bool wildcard = false;
};

/// Reads a numeric IPv4 or IPv6 address.
Numeric readNumeric(std::string_view text) {
    const std::string host(text);
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, host.c_str(), bytes.data()) == 1) {
        const bool wildcard = std::all_of(bytes.begin(), bytes.begin() + 4, [](unsigned char b) { return b == 0; });
        return {true, bytes[0] == 127, wildcard};
    }
    if (inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1) {
        const bool zeroHead = std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; });
        const bool zeroTen = zeroHead && bytes[10] == 0 && bytes[11] == 0;
        const bool loopback = zeroTen && std::all_of(bytes.begin() + 12, bytes.begin() + 15, [](unsigned char b) { return b == 0; }) && bytes[15] == 1;
        const bool mappedLoopback = zeroHead && bytes[10] == 0xff && bytes[11] == 0xff && bytes[12] == 127;
        const bool wildcard = std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
        return {true, loopback || mappedLoopback, wildcard};
    }
    return {};
}

std::string lowercase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

}  // namespace

std::string hostAndPort(std::string_view host, uint16_t port) {
    const std::string bare(withoutBrackets(host));
    const bool ipv6 = bare.find(':') != std::string::npos;
    return (ipv6 ? "[" + bare + "]" : bare) + ":" + std::to_string(port);
}

ListenPlan planListening(const DashboardOptions& options) {
    std::string host(withoutBrackets(options.address));
    if (host.empty() || lowercase(host) == "localhost") host = "127.0.0.1";
    const Numeric address = readNumeric(host);
    const std::string given = options.option + " " + hostAndPort(options.address.empty() ? "127.0.0.1" : options.address, options.port);
    if (!address.valid) {
        throw std::runtime_error(given + ": the address is not a numeric IP address; give one such as 127.0.0.1 "
                                         "(this machine only) or 0.0.0.0 (every network, with " +
                                         options.option + "-allow-remote)");
    }
    if (!address.loopback && !options.allowRemote) {
        throw std::runtime_error(given + " listens beyond this machine; add " + options.option +
                                 "-allow-remote to allow it");
    }
    return {host, address.loopback, address.wildcard};
}

bool namesLoopback(std::string_view hostHeader) {
    std::string_view name = hostHeader;
    if (!name.empty() && name.front() == '[') {
        const size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        name = name.substr(1, close - 1);
    } else if (const size_t colon = name.find(':'); colon != std::string_view::npos) {
        name = name.substr(0, colon);
    }
    const std::string lower = lowercase(name);
    const std::string_view suffix = ".localhost";
    if (lower == "localhost" ||
        (lower.size() > suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)) {
        return true;
    }
    const Numeric address = readNumeric(lower);
    return address.valid && address.loopback;
}

}  // namespace Tolvar::web
