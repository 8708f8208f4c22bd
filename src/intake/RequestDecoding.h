#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intake/HttpMessage.h"

namespace corvalis {

struct RequestLine {
    std::string method;  // upper case
    std::string target;
    std::string version;
};

// Splits a request line at its first blank (the method) and its last blank
// (the version). A line without a blank is not a request.
[[nodiscard]] std::optional<RequestLine> parseRequestLine(std::string_view line);

// Decodes one parameter entry: '+' becomes a space, then each '%' with the
// two characters after it becomes that byte. Code 0 and non-hex characters
// give nothing; the three characters are consumed in every case.
[[nodiscard]] std::string decodeEntry(std::string_view entry);

// Cuts a query string at every '&' and decodes each piece. An empty query
// gives no entries; empty pieces give empty entries.
[[nodiscard]] std::vector<std::string> decodeParams(std::string_view query);

// The decoded path of a request target's path part.
[[nodiscard]] std::string decodeDocument(std::string_view path);

// The value of the first entry whose name (the text up to its first '=')
// equals name without regard to case; empty when there is none.
[[nodiscard]] std::string Values(const std::vector<std::string>& params, std::string_view name);
// The same, telling an entry with an empty value from none.
[[nodiscard]] std::optional<std::string> valueGiven(const std::vector<std::string>& params,
                                                    std::string_view name);

// Fills Command, Target, Document and Params from the request line, adding
// the body first when it is form data.
void decodeRequest(const RequestLine& line, HttpRequest& request);

}  // namespace corvalis
