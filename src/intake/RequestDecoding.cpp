/*
 * Turns the text of an HTTP request into the fields the handlers read. parseRequestLine cuts the
 * request line into a RequestLine, and decodeRequest splits its target at the first '?' into a
 * document path and a parameter list. Body and ContentType must be set before decodeRequest runs,
 * since a form body joins the parameters. Values and valueGiven then search the decoded list. The
 * functions share no state.
 */
#include "intake/RequestDecoding.h"

#include <algorithm>

#include "core/Text.h"

namespace corvalis {

namespace {

// Returns -1 for a non-hex character, because 0 is a valid digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool isFormData(std::string_view contentType) {
    auto semicolon = contentType.find(';');
    // Without a ';' the position is npos and substr keeps the whole text.
    return equalsNoCase(trimBlanks(contentType.substr(0, semicolon)),
                        "application/x-www-form-urlencoded");
}

}  // namespace

std::optional<RequestLine> parseRequestLine(std::string_view line) {
    auto first = line.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    auto last = line.rfind(' ');
    RequestLine out;
    out.method.reserve(first);
    for (char c : line.substr(0, first)) out.method += upper(c);
    // With a single blank first equals last, so the target is empty and the rest of the line
    // becomes the version.
    out.target =
        first < last ? std::string(line.substr(first + 1, last - first - 1)) : std::string();
    out.version = std::string(line.substr(last + 1));
    return out;
}

std::string decodeEntry(std::string_view entry) {
    std::string out;
    out.reserve(entry.size());
    for (std::size_t i = 0; i < entry.size(); ++i) {
        char c = entry[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            int hi = i + 1 < entry.size() ? hexValue(entry[i + 1]) : -1;
            int lo = i + 2 < entry.size() ? hexValue(entry[i + 2]) : -1;
            // "%41" gives 4 * 16 + 1 = 65, 'A'. A sequence cut off by the end, such as "%4", has
            // lo = -1 and adds nothing.
            int code = (hi >= 0 && lo >= 0) ? hi * 16 + lo : 0;
            if (code != 0) out += static_cast<char>(code);
            // The loop's own ++i steps past the third character.
            i = std::min(i + 2, entry.size());
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::string> decodeParams(std::string_view query) {
    std::vector<std::string> params;
    if (query.empty()) return params;
    std::size_t start = 0;
    while (true) {
        auto amp = query.find('&', start);
        // Cutting comes before decoding, so "a=x%26y&b=2" gives "a=x&y" and "b=2". For the last
        // piece substr clamps the oversized count.
        params.push_back(decodeEntry(query.substr(start, amp - start)));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return params;
}

std::string decodeDocument(std::string_view path) {
    std::string text(path);
    // Runs before decoding, so a "%5C" still ends up as a backslash in the result.
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string_view view(text);
    std::string_view undecoded;
    if (auto eq = view.find('='); eq != std::string_view::npos) {
        // From the first '=' on, the text is kept as sent: "/a%20b=c%20d" becomes "/a b=c%20d".
        undecoded = view.substr(eq);
        view = view.substr(0, eq);
    }
    auto slash = view.rfind('/');
    std::string out;
    if (slash == std::string_view::npos) {
        out = decodeEntry(view);
    } else {
        // Decoding each side separately stops a broken sequence from consuming characters past the
        // last slash: "a%/bc" gives "abc".
        out = decodeEntry(view.substr(0, slash + 1));
        out += decodeEntry(view.substr(slash + 1));
    }
    out += undecoded;
    return out;
}

std::optional<std::string> valueGiven(const std::vector<std::string>& params,
                                      std::string_view name) {
    for (const auto& entry : params) {
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        // Entries are already decoded, so a "%3D" within a name ends the name there.
        if (equalsNoCase(std::string_view(entry).substr(0, eq), name)) return entry.substr(eq + 1);
    }
    return std::nullopt;
}

std::string Values(const std::vector<std::string>& params, std::string_view name) {
    return valueGiven(params, name).value_or(std::string());
}

void decodeRequest(const RequestLine& line, HttpRequest& request) {
    request.Command = line.method;
    request.Target = line.target;
    request.Version = line.version;
    // This target names no path, so the body is not read for parameters either.
    if (line.target == "*") {
        request.Document.assign(1, '*');
        request.Params.clear();
        return;
    }
    std::string_view target(line.target);
    auto question = target.find('?');
    std::string_view path = target.substr(0, question);
    std::string query = question == std::string_view::npos
                            ? std::string()
                            : std::string(target.substr(question + 1));
    request.Document = decodeDocument(path);
    if (!request.Body.empty() && isFormData(request.ContentType))
        query = query.empty() ? request.Body : request.Body + "\r\n" + query;
    request.Params = decodeParams(query);
}

}  // namespace corvalis
