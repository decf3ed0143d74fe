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

// Strips a matching pair only: "[::1" stays as it is and then fails to parse. The result points
// into the caller's text.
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
    // inet_pton needs a terminated string, which a view does not promise.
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

/// A port as a Host header carries it: 1 to 5 digits, at most 65535.
bool isPort(std::string_view text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    return std::stoul(std::string(text)) <= 65535;
}

/// 127.x.y.z as a browser writes it: four decimal numbers of 0 to 255, without leading zeros.
bool isLoopbackQuad(std::string_view text) {
    int parts = 0;
    bool loopback = false;
    // Running while `at` equals the size makes a trailing dot show up as an empty part: "127.0.0."
    // is refused at its fourth part.
    for (size_t at = 0; at <= text.size(); ++parts) {
        const size_t dot = std::min(text.find('.', at), text.size());
        const std::string_view part = text.substr(at, dot - at);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
            (part.size() > 1 && part.front() == '0') || std::stoi(std::string(part)) > 255) {
            return false;
        }
        if (parts == 0) loopback = part == "127";
        at = dot + 1;
    }
    return parts == 4 && loopback;
}

std::string lowercase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

}  // namespace

std::string hostAndPort(std::string_view host, uint16_t port) {
    const std::string bare(withoutBrackets(host));
    // A colon marks IPv6, whose brackets keep its colons apart from the port's: "::1" and "[::1]"
    // both give "[::1]:8080".
    const bool ipv6 = bare.find(':') != std::string::npos;
    return (ipv6 ? "[" + bare + "]" : bare) + ":" + std::to_string(port);
}

ListenPlan planListening(const DashboardOptions& options) {
    std::string host(withoutBrackets(options.address));
    if (host.empty() || lowercase(host) == "localhost") host = "127.0.0.1";
    const Numeric address = readNumeric(host);
    const std::string given = options.option + " " + hostAndPort(options.address.empty() ? "127.0.0.1" : options.address, options.port);
    // Validity is checked first, because an address that failed to parse also has `loopback` false
    // and would get the wrong message below.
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
    // The whole header is a name or an address and, after a colon, a port: nothing else (a user
    // part, a path, a trailing dot, a name under .localhost) passes.
    std::string_view name = hostHeader;
    std::string_view port;
    bool hasPort = false;
    const bool bracketed = !name.empty() && name.front() == '[';
    if (bracketed) {
        const size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = name.substr(close + 1);
        name = name.substr(1, close - 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            hasPort = true;
        }
    } else if (const size_t colon = name.find(':'); colon != std::string_view::npos) {
        port = name.substr(colon + 1);
        name = name.substr(0, colon);
        hasPort = true;
    }
    // `hasPort` tells "localhost", which passes, from "localhost:", whose port is empty.
    if (hasPort && !isPort(port)) return false;
    if (bracketed) {
        // An IPv6 address, in any of its spellings, and nothing that is not one.
        if (name.find(':') == std::string_view::npos ||
            name.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
            return false;
        }
        const Numeric address = readNumeric(name);
        return address.valid && address.loopback;
    }
    return lowercase(name) == "localhost" || isLoopbackQuad(name);
}

}  // namespace Tolvar::web
