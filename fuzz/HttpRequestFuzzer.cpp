// What the dashboard makes of bytes from the network before httplib sees them: whether a
// connection's bytes hold a whole request yet, and whether a Host header names the loopback.
//
// Input: the bytes a connection sent. Its first line is also taken as a Host header's value.
//
// A whole request is never longer than what came, and one that is answered in full (no close
// after it) holds a complete head; a Host that passes is a loopback name or address with at
// most a port, in the few characters such a name is written with.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "web/HttpServer.h"
#include "web/Listen.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "http request: %s: %s\n", what, text.c_str());
    std::abort();
}

void checkWhole(const std::string& bytes) {
    bool closeAfter = false;
    const size_t length = Tolvar::web::HttpServer::wholeRequest(bytes, closeAfter);
    if (length > bytes.size()) fail("a request longer than what came", bytes);
    if (length == 0 && closeAfter) fail("nothing to answer, yet a close after it", bytes);
    if (length > 0 && !closeAfter) {
        const size_t head = bytes.find("\r\n\r\n");
        if (head == std::string::npos || head + 4 > length) fail("answered in full without a whole head", bytes);
    }
}

void checkHost(const std::string& host) {
    if (!Tolvar::web::namesLoopback(host)) return;
    for (char c : host) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != ':' && c != '[' && c != ']') {
            fail("a Host with more than a name and a port passed", host);
        }
    }
    if (host.front() == '[') return;
    std::string name = host.substr(0, host.find(':'));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "localhost" && name.rfind("127.", 0) != 0) fail("a Host that is not the loopback passed", host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    checkWhole(bytes);
    checkHost(bytes.substr(0, bytes.find_first_of("\r\n")));
    return 0;
}
