/*
 * Turns the outcome of a failed request to the array into an error code and a one-line operator
 * message, and lists the text forms in which a password may show up so they can be scrubbed.
 * PasswordForms builds those forms (raw, JSON-escaped, URL-encoded, Basic credential), longest
 * first. Describe chooses between a transport failure, an unusable 2xx body and an HTTP error
 * answer. It passes the texts it quotes from curl or the array through Excerpt, which puts "***"
 * in place of secrets, escapes control bytes and bounds the length. ScrubSecrets only replaces,
 * and skips secrets under four bytes.
 */
#include "platform/manage_isilon_failure.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <nlohmann/json.hpp>

#include "host/ManageIsilon.h"
#include "platform/manage_isilon_json.h"

namespace arrayfailure {
namespace {

// The search resumes at at + 3, just past the "***", so a replacement is never searched again. "pw
// pw" with secret "pw" gives "*** ***". Empty secrets are skipped because find("") would match at
// every position.
std::string ScrubAll(std::string_view text, const std::vector<std::string_view>& secrets) {
    std::string out(text);
    for (std::string_view secret : secrets) {
        if (secret.empty()) continue;
        for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
            out.replace(at, secret.size(), "***");
    }
    return out;
}

struct TransportKind {
    const char* code;
    const char* what;
};

// Codes not listed here fall to kTransport "transfer failed". A write error or exceeded file size
// is reported as an answer refused for size.
TransportKind Classify(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return {ManageIsilonError::kConnect, "could not connect"};
        case CURLE_OPERATION_TIMEDOUT:
            return {ManageIsilonError::kTimeout, "timed out"};
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return {ManageIsilonError::kTls, "TLS failed"};
        case CURLE_WRITE_ERROR:
        case CURLE_FILESIZE_EXCEEDED:
            return {ManageIsilonError::kTransport, "the answer was refused (too large)"};
        default:
            return {ManageIsilonError::kTransport, "transfer failed"};
    }
}

// A few plain words on why a connection or its TLS handshake failed, for the
// operator; "" when curl's own text is all there is.
std::string TransportReason(CURLcode code, long osErrno) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "the name does not resolve";
        case CURLE_PEER_FAILED_VERIFICATION:
            return "the certificate is not trusted";
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return "the public key is not the pinned one";
        case CURLE_SSL_CACERT_BADFILE:
            return "the CA file cannot be read";
        case CURLE_SSL_CONNECT_ERROR:
            return "the handshake failed";
        case CURLE_COULDNT_CONNECT: {
            // An osErrno of 0 means no OS error is known. The first letter is lowered so the text
            // reads inside the sentence: "Connection refused" becomes "connection refused".
            if (osErrno == 0) return std::string();
            std::string words = strerror(static_cast<int>(osErrno));
            if (!words.empty()) words[0] = static_cast<char>(std::tolower(words[0]));
            return words;
        }
        default:
            return std::string();
    }
}

std::string JsonForm(const std::string& text, bool ensureAscii) {
    const std::string quoted =
        nlohmann::json(text).dump(-1, ' ', ensureAscii, nlohmann::json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

// Control bytes always as \u00xx, "/" as "\/": how other writers escape.
std::string OtherJsonForm(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || c == '/') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

// Keeps letters, digits and "-._~" as they are. "a b/" gives "a+b%2F" with upper and plus, and
// "a%20b%2f" with neither.
std::string UrlForm(const std::string& text, bool upper, bool plusForBlank) {
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else if (c == ' ' && plusForBlank) {
            out += '+';
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0xf];
        }
    }
    return out;
}

// Uses the standard alphabet with '=' padding. "ab": v = 0x616200 gives digits 24, 22 and 8
// ("YWI"), then one '='.
std::string Base64(const std::string& text) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
        uint32_t v = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
        if (i + 2 < text.size()) v |= static_cast<unsigned char>(text[i + 2]);
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < text.size() ? kDigits[(v >> 6) & 63] : '=';
        out += i + 2 < text.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

}  // namespace

std::vector<std::string> PasswordForms(const std::string& user, const std::string& password) {
    std::vector<std::string> forms;
    // An empty password yields no forms, so nothing of it is scrubbed.
    if (password.empty()) return forms;
    // Duplicates are dropped: a password of only letters and digits gives the same text in every
    // JSON and URL form, so it is listed once.
    const auto add = [&](std::string form) {
        if (std::find(forms.begin(), forms.end(), form) == forms.end())
            forms.push_back(std::move(form));
    };
    add(password);
    add(JsonForm(password, false));
    add(JsonForm(password, true));
    add(OtherJsonForm(password));
    // Quoted twice over: a JSON text (our login body) inside a JSON string.
    add(JsonForm(JsonForm(password, false), false));
    for (bool upper : {true, false})
        for (bool plus : {true, false}) add(UrlForm(password, upper, plus));
    // The credential that HTTP Basic authentication sends in the Authorization header.
    add(Base64(user + ":" + password));
    // Longest first: a shorter form scrubbed inside a longer one would leave the rest of it.
    std::stable_sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
        return a.size() > b.size();
    });
    return forms;
}

// "a\tb" gives "a\x09b". With maxBytes 3 it gives "a...", since a unit is never split. The result
// can reach maxBytes plus the three dots, hence the reserve.
std::string Excerpt(std::string_view text, const std::vector<std::string_view>& secrets,
                    size_t maxBytes) {
    static const char kHex[] = "0123456789abcdef";
    const std::string scrubbed = ScrubAll(text, secrets);
    std::string out;
    out.reserve(std::min(scrubbed.size(), maxBytes) + 3);
    char unit[4];
    for (size_t i = 0; i < scrubbed.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(scrubbed[i]);
        size_t size = 1;
        unit[0] = static_cast<char>(c);
        if (c == '\\') {
            unit[1] = '\\';
            size = 2;
        } else if (c < 0x20 || c == 0x7f) {
            unit[0] = '\\';
            unit[1] = 'x';
            unit[2] = kHex[c >> 4];
            unit[3] = kHex[c & 0xf];
            size = 4;
        }
        if (out.size() + size > maxBytes) {
            out += "...";
            break;
        }
        out.append(unit, size);
    }
    return out;
}

Failure Describe(simdjson::ondemand::parser& parser, const Outcome& outcome) {
    const auto Printable = [&](std::string_view text) {
        return Excerpt(text, outcome.secrets, kMaxExcerptBytes);
    };
    Failure failure;
    std::string request = std::string(outcome.operation) + ": " + std::string(outcome.method) +
                          " " + std::string(outcome.url);
    // A curl failure is reported on its own; no status or body is looked at. The message reads
    // like "op: GET url could not connect: connection refused (curl text: detail)".
    if (outcome.curlCode != CURLE_OK) {
        TransportKind kind = Classify(outcome.curlCode);
        failure.code = kind.code;
        const std::string reason = TransportReason(outcome.curlCode, outcome.osErrno);
        failure.message = request + " " + kind.what + (reason.empty() ? "" : ": " + reason) + " (" +
                          curl_easy_strerror(outcome.curlCode);
        if (!outcome.curlDetail.empty()) failure.message += ": " + Printable(outcome.curlDetail);
        failure.message += ")";
        return failure;
    }
    std::string status = std::to_string(outcome.httpStatus);
    // A 2xx status reaching here means the array answered success but the caller could not use the
    // body.
    if (outcome.httpStatus >= 200 && outcome.httpStatus < 300) {
        failure.code = ManageIsilonError::kBadResponse;
        failure.message =
            request + " answered HTTP " + status + " with an unusable body: " +
            (outcome.badBody.empty() ? std::string("no details") : Printable(outcome.badBody));
        return failure;
    }
    arrayjson::ErrorBody error;
    if (outcome.body)
        error = arrayjson::ParseErrorBody(parser, *outcome.body);
    else
        error.description = "no body";
    // The array's code is scrubbed and bounded by kMaxCodeBytes because it becomes failure.code
    // and also appears in the message.
    if (error.hasCode) error.code = Excerpt(error.code, outcome.secrets, kMaxCodeBytes);
    // Without a code in the body, the numeric status such as "404" stands as the code.
    failure.code = error.hasCode ? error.code : status;
    // Only for a login does 401 or 403 become kAuth, and this overrides any code the array gave.
    if (outcome.login && (outcome.httpStatus == 401 || outcome.httpStatus == 403))
        failure.code = ManageIsilonError::kAuth;
    failure.message = request + " answered HTTP " + status;
    if (error.hasCode) failure.message += " " + error.code;
    if (outcome.login && failure.code == ManageIsilonError::kAuth)
        failure.message += " (the array refused the user name or password)";
    failure.message += ": ";
    // The message prefers the array's own message. Next comes "no error message" when the body was
    // JSON, and otherwise the parser's description of the body.
    if (!error.message.empty())
        failure.message += Printable(error.message);
    else if (error.isJson)
        failure.message += "no error message";
    else
        failure.message += Printable(error.description);
    return failure;
}

// Unlike Excerpt, this neither escapes nor truncates, and it leaves secrets shorter than four
// bytes in place.
std::string ScrubSecrets(std::string text, const std::vector<std::string_view>& secrets) {
    for (std::string_view secret : secrets) {
        if (secret.size() < 4) continue;
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    return text;
}

}  // namespace arrayfailure
