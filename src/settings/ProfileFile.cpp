#include "settings/ProfileFile.h"

#include "core/Secret.h"
#include "core/Text.h"

namespace corvalis {

namespace {

// The name of a "[Section]" line, if it is one.
std::optional<std::string_view> sectionName(std::string_view line) {
    line = trimBlanks(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    auto close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return trimBlanks(line.substr(1, close - 1));
}

constexpr std::string_view utf8ByteOrderMark = "\xEF\xBB\xBF";

bool isComment(std::string_view line) {
    line = trimBlanks(line);
    return !line.empty() && (line.front() == ';' || line.front() == '#');
}

}  // namespace

ProfileFile::ProfileFile(std::string_view bytes) {
    // Editors that save "UTF-8 with BOM" put it before the first header,
    // which would then be no header at all.
    byteOrderMark_ = bytes.starts_with(utf8ByteOrderMark);
    if (byteOrderMark_) bytes.remove_prefix(utf8ByteOrderMark.size());
    std::size_t start = 0;
    while (start < bytes.size()) {
        auto stop = bytes.find_first_of("\r\n", start);
        if (stop == std::string_view::npos) {
            lines_.push_back({std::string(bytes.substr(start)), ""});
            break;
        }
        std::size_t endLength =
            (bytes[stop] == '\r' && stop + 1 < bytes.size() && bytes[stop + 1] == '\n') ? 2 : 1;
        lines_.push_back({std::string(bytes.substr(start, stop - start)),
                          std::string(bytes.substr(stop, endLength))});
        start = stop + endLength;
    }
}

ProfileFile::~ProfileFile() {
    for (Line& line : lines_) wipe(line.text);
}

std::optional<std::size_t> ProfileFile::findSection(std::string_view section) const {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        auto name = sectionName(lines_[i].text);
        if (name && equalsNoCase(*name, section)) return i;
    }
    return std::nullopt;
}

std::size_t ProfileFile::sectionEnd(std::size_t header) const {
    std::size_t i = header + 1;
    while (i < lines_.size() && !sectionName(lines_[i].text)) ++i;
    return i;
}

std::optional<std::size_t> ProfileFile::findKey(std::size_t header, std::string_view key) const {
    auto end = sectionEnd(header);
    for (std::size_t i = header + 1; i < end; ++i) {
        const auto& text = lines_[i].text;
        if (isComment(text)) continue;
        auto eq = text.find('=');
        if (eq == std::string::npos) continue;
        if (equalsNoCase(trimBlanks(std::string_view(text).substr(0, eq)), key)) return i;
    }
    return std::nullopt;
}

std::optional<std::string> ProfileFile::read(std::string_view section, std::string_view key) const {
    auto header = findSection(section);
    if (!header) return std::nullopt;
    auto line = findKey(*header, key);
    if (!line) return std::nullopt;
    std::string_view text = lines_[*line].text;
    // The value is a C string to the profile-file functions: a NUL byte ends
    // it, so junk after one never becomes part of an ID or an address.
    auto value = text.substr(text.find('=') + 1);
    value = trimBlanks(value.substr(0, value.find('\0')));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::string(value.substr(0, maxValueLength));
}

void ProfileFile::write(std::string_view section, std::string_view key, std::string_view value) {
    std::string text(key);
    text += '=';
    for (char c : value.substr(0, value.find('\0')))
        if (c != '\r' && c != '\n') text += c;

    // A last line without a line end gets one before anything follows it.
    auto endLastLine = [this] {
        if (!lines_.empty() && lines_.back().end.empty()) lines_.back().end = "\r\n";
    };

    auto header = findSection(section);
    if (!header) {
        endLastLine();
        lines_.push_back({"[" + std::string(section) + "]", "\r\n"});
        lines_.push_back({std::move(text), "\r\n"});
        return;
    }
    if (auto line = findKey(*header, key)) {
        lines_[*line].text = std::move(text);
        if (lines_[*line].end.empty()) lines_[*line].end = "\r\n";
        return;
    }
    // After the section's last line that is not blank, so that the blank
    // lines that part it from the next section stay where they are.
    auto at = sectionEnd(*header);
    while (at > *header + 1 && trimBlanks(lines_[at - 1].text).empty()) --at;
    if (at == lines_.size()) endLastLine();
    if (at > 0 && lines_[at - 1].end.empty()) lines_[at - 1].end = "\r\n";
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), Line{std::move(text), "\r\n"});
}

void ProfileFile::remove(std::string_view section, std::string_view key) {
    auto header = findSection(section);
    if (!header) return;
    // Every line of it: one written twice by hand would otherwise come back
    // in place of the first.
    while (auto line = findKey(*header, key))
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*line));
}

std::string ProfileFile::bytes() const {
    std::string out(byteOrderMark_ ? utf8ByteOrderMark : std::string_view());
    for (const auto& line : lines_) {
        out += line.text;
        out += line.end;
    }
    return out;
}

}  // namespace corvalis
