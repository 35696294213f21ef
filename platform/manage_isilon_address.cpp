#include "platform/manage_isilon_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

namespace arrayaddress {
namespace {

constexpr const char* kDefaultPort = "8080";

// Accepts one to five ASCII digits whose value is 1 to 65535; leading zeros pass ("00080" is 80),
// and the port keeps its written text in the URL.
bool ValidPort(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    long value = std::strtol(port.c_str(), nullptr, 10);
    return value >= 1 && value <= 65535;
}

}  // namespace

bool IsLoopbackLiteral(const std::string& host) {
    std::string text = host;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    unsigned char bytes[16];
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return bytes[0] == 127;
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return inet_pton(AF_INET6, text.c_str(), bytes) == 1 &&
           std::equal(bytes, bytes + 16, kLoopback6);
}

bool Parse(const std::string& fileServer, Address& address, std::string& problem) {
    std::string text = fileServer;
    const char* blanks = " \t\r\n";
    // The min keeps erase in range on an all-blank text: find_first_not_of returns npos and
    // everything goes. On an empty text, npos + 1 in the next line wraps to 0.
    text.erase(0, std::min(text.size(), text.find_first_not_of(blanks)));
    text.erase(text.find_last_not_of(blanks) + 1);
    std::string scheme = "https";
    address.plainHttp = false;
    // rfind at position 0 is a prefix test; a text with no scheme keeps the https default.
    if (text.rfind("http://", 0) == 0) {
        scheme = "http";
        address.plainHttp = true;
        text.erase(0, 7);
    } else if (text.rfind("https://", 0) == 0) {
        text.erase(0, 8);
    }
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (text.empty()) {
        problem = "no file server is given";
        return false;
    }
    // A control byte would cut the URL short (NUL) or make curl refuse it.
    const bool control = std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    // Refusing these keeps a path, query, fragment, user info or blank out of the URL's authority.
    if (control || text.find_first_of("/?#@ \t") != std::string::npos) {
        problem = "file server \"" + fileServer + "\" is not of the form host[:port]";
        return false;
    }
    std::string host, port = kDefaultPort;
    if (text[0] == '[') {
        size_t close = text.find(']');
        // close == 1 is an empty "[]"; a second '[' before the close is refused as well.
        if (close == std::string::npos || close == 1 || text.find('[', 1) < close) {
            problem = "file server \"" + fileServer + "\" has a malformed IPv6 address";
            return false;
        }
        host = text.substr(0, close + 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                problem = "file server \"" + fileServer + "\" has text after its IPv6 address";
                return false;
            }
            port = rest.substr(1);
        }
    } else if (text.find_first_of("[]") != std::string::npos) {
        problem = "file server \"" + fileServer + "\" has a malformed IPv6 address";
        return false;
    } else if (std::count(text.begin(), text.end(), ':') > 1) {
        host = "[" + text + "]";
    } else {
        // "array:9443" gives host "array" and port "9443"; "array:" gives an empty port, refused
        // below.
        size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string::npos) port = text.substr(colon + 1);
    }
    if (host.empty() || !ValidPort(port)) {
        problem = "file server \"" + fileServer + "\" has no host or an invalid port";
        return false;
    }
    // The login (or every request, with Basic) carries the password: in clear
    // only to this machine, whose traffic never leaves it. A name, even
    // "localhost", is what a resolver or a hosts file says it is: not proof.
    if (address.plainHttp && !IsLoopbackLiteral(host)) {
        problem = "file server \"" + fileServer +
                  "\" is plain HTTP to a host that is not a loopback address (127.0.0.0/8 or "
                  "[::1]): the password would cross the network in clear; name the array "
                  "without \"http://\" to reach it over HTTPS";
        return false;
    }
    address.baseUrl = scheme + "://" + host + ":" + port;
    return true;
}

}  // namespace arrayaddress
