// Fuzzes the settings file: the profile-file reader and writer, and the
// settings store that reads a whole file at start-up and writes it at close.
//
// The input is the text of a settings file. Reading it must keep every byte,
// every value read must be one a control can hold, and what is written must
// read back as it was written, without touching any other line. The store
// then loads the file, saves what it loaded and loads again, as two runs of
// the program in a row do: the second run must start with the same settings.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzScratch.h"
#include "core/NumberText.h"
#include "core/RegularFile.h"
#include "core/Text.h"
#include "core/TextCodec.h"
#include "settings/ProfileFile.h"
#include "settings/SettingsStore.h"

namespace corvalis {
namespace {

// ---- Names to look up --------------------------------------------------------

struct Name {
    std::string section;
    std::string key;
};

bool sameName(const Name& a, const Name& b) {
    return equalsNoCase(a.section, b.section) && equalsNoCase(a.key, b.key);
}

std::vector<Name> programNames() {
    std::vector<Name> names;
    for (const auto& key : settingKeys())
        names.push_back({std::string(key.section), std::string(key.key)});
    return names;
}

// The "Key=Value" lines of the text and the section each stands in, read
// plainly: a line is cut at CR or LF, a section line starts with '[' and
// holds a ']', a comment starts with ';' or '#'. Each name is looked up
// many times for every input, so sixteen are enough.
std::vector<Name> namesIn(std::string_view text) {
    std::vector<Name> names;
    std::string section;
    std::size_t start = 0;
    while (start <= text.size() && names.size() < 16) {
        auto stop = std::min(text.find_first_of("\r\n", start), text.size());
        auto line = trimBlanks(text.substr(start, stop - start));
        start = stop + 1;
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[' && line.find(']') != std::string_view::npos) {
            section = trimBlanks(line.substr(1, line.find(']') - 1));
            continue;
        }
        auto eq = line.find('=');
        if (eq != std::string_view::npos)
            names.push_back({section, std::string(trimBlanks(line.substr(0, eq)))});
    }
    return names;
}

// A key the program could have written: one that no line of its own could
// take for a section, a comment or a value.
bool isPlainKey(std::string_view key) {
    return !key.empty() && trimBlanks(key) == key && key.front() != '[' && key.front() != ';' &&
           key.front() != '#' && key.find_first_of("=\r\n") == std::string_view::npos &&
           key.find('\0') == std::string_view::npos;
}

// ---- Values ------------------------------------------------------------------

std::size_t lineEnds(std::string_view text) {
    std::size_t ends = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
            ++ends;
    }
    return ends;
}

// What a control can hold: one line, no NUL byte, not over the length limit.
void checkValue(const std::string& value) {
    FUZZ_CHECK(value.size() <= ProfileFile::maxValueLength);
    FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(value.find('\0') == std::string::npos);
}

bool isQuote(char c) {
    return c == '"' || c == '\'';
}

// A value that reads back as it is: one line, no NUL byte, within the
// limit, no blanks around it, not enclosed in a pair of quotes.
bool isPlainValue(std::string_view value) {
    return value.size() <= ProfileFile::maxValueLength && trimBlanks(value) == value &&
           value.find_first_of("\r\n") == std::string_view::npos &&
           value.find('\0') == std::string_view::npos &&
           !(value.size() >= 2 && isQuote(value.front()) && value.back() == value.front());
}

// A plain value made from any bytes.
std::string plainValueOf(std::string_view bytes) {
    std::string value;
    for (char c : bytes)
        if (c != '\r' && c != '\n' && c != '\0') value += c;
    value.resize(std::min(value.size(), ProfileFile::maxValueLength));
    for (;;) {
        value = std::string(trimBlanks(value));
        if (value.size() < 2 || !isQuote(value.front()) || value.back() != value.front()) break;
        value.pop_back();
    }
    FUZZ_CHECK(isPlainValue(value));
    return value;
}

using Reads = std::vector<std::optional<std::string>>;

Reads readAll(const ProfileFile& file, const std::vector<Name>& names) {
    Reads reads;
    for (const auto& name : names) reads.push_back(file.read(name.section, name.key));
    return reads;
}

// ---- The profile file ----------------------------------------------------------

// Writes value under name into the file read from text, and checks what
// that did to the file.
// before: what names read in the file as it is.
void checkWrite(std::string_view text, const std::vector<Name>& names, const Reads& before,
                const Name& name, std::string_view value) {
    ProfileFile file(text);
    file.write(name.section, name.key, value);
    const std::string after = file.bytes();

    // At most a section line, the key's line and a line end for a last line
    // without one: a value never splits into lines of its own.
    FUZZ_CHECK(lineEnds(after) <= lineEnds(text) + 3);

    auto back = file.read(name.section, name.key);
    FUZZ_CHECK(back);
    checkValue(*back);
    if (isPlainValue(value)) FUZZ_CHECK(*back == value);

    // Every other value stays as it was.
    const Reads now = readAll(file, names);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!sameName(names[i], name)) FUZZ_CHECK(now[i] == before[i]);

    // The written bytes hold what the file in memory holds.
    const ProfileFile reread(after);
    FUZZ_CHECK(reread.bytes() == after);
    FUZZ_CHECK(readAll(reread, names) == now);
    FUZZ_CHECK(reread.read(name.section, name.key) == back);
}

std::uint64_t hashOf(std::string_view text) {
    std::uint64_t state = 1469598103934665603ULL;
    for (char c : text) state = (state ^ static_cast<std::uint8_t>(c)) * 1099511628211ULL;
    return state;
}

void checkProfileFile(std::string_view text) {
    const ProfileFile file(text);
    FUZZ_CHECK(file.bytes() == text);

    std::vector<Name> names = programNames();
    const auto own = namesIn(text);
    names.insert(names.end(), own.begin(), own.end());
    const Reads reads = readAll(file, names);
    for (const auto& read : reads)
        if (read) checkValue(*read);

    // One of the program's keys, chosen by the input so that each gets its
    // turn: first the text itself as the value, then a plain one.
    const auto program = programNames();
    const Name& chosen = program[hashOf(text) % program.size()];
    checkWrite(text, names, reads, chosen, text);
    checkWrite(text, names, reads, chosen, plainValueOf(text));
    // A key of the file's own, so that a line that is there is replaced.
    for (const auto& name : own) {
        if (!isPlainKey(name.key)) continue;
        checkWrite(text, names, reads, name, plainValueOf(text.substr(0, 64)));
        break;
    }
    // A section that is not there yet.
    checkWrite(text, names, reads, {"Fuzz Section", "Key"},
               plainValueOf(text.substr(text.size() / 2)));
}

// ---- The settings store --------------------------------------------------------

struct Scratch {
    std::string settingsFile;
    std::string keyFile;
};

const Scratch& scratch() {
    static const Scratch made = [] {
        const std::string folder = fuzz::makeScratchFolder();
        return Scratch{folder + "/corvalis.ini", folder + "/config/key"};
    }();
    return made;
}

void writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
}

// The long time format of the window is the locale's; the in-memory form
// serves here.
SettingsStore makeStore() {
    return SettingsStore(scratch().settingsFile, PasswordProtection(scratch().keyFile),
                         TimeFormat{timeText, parseTimeText});
}

constexpr TimeOfDay startTime{9, 41, 7};

// Every setting holds what its control can show.
void checkLoaded(const SettingValues& values) {
    for (const auto& key : settingKeys()) {
        const std::string& value = values[key.id];
        switch (key.type) {
            case SettingType::Flag:
                FUZZ_CHECK(value == "0" || value == "1");
                break;
            case SettingType::Integer: {
                auto number = parseInteger(value);
                FUZZ_CHECK(number && std::to_string(*number) == value);
                if (key.min != key.max) FUZZ_CHECK(*number >= key.min && *number <= key.max);
                break;
            }
            case SettingType::Time: {
                auto time = parseTimeText(value);
                FUZZ_CHECK(time && timeText(*time) == value);
                break;
            }
            case SettingType::Text: {
                // Read as UTF-8 or as Windows-1252, a text is UTF-8 with as
                // many characters as the file had bytes.
                FUZZ_CHECK(isValidUtf8(value));
                const auto characters = std::count_if(value.begin(), value.end(), [](char c) {
                    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
                });
                FUZZ_CHECK(static_cast<std::size_t>(characters) <= ProfileFile::maxValueLength);
                FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
                FUZZ_CHECK(value.find('\0') == std::string::npos);
                break;
            }
            case SettingType::Password:
                break;
        }
    }
}

void checkStore(std::string_view text) {
    writeFile(scratch().settingsFile, text);
    SettingsStore first = makeStore();
    const SettingValues loaded = first.load(startTime);
    checkLoaded(loaded);

    // The lines that are not the program's keys (keys of the user's own,
    // keys in other sections) read the same after the save.
    const auto own = namesIn(text);
    const Reads ownBefore = readAll(ProfileFile(text), own);

    FUZZ_CHECK(!first.save(loaded));
    const SettingValues reloaded = makeStore().load(startTime);
    for (const auto& key : settingKeys()) {
        // A text in quotes or with blanks around it loses them on reading,
        // as it always has in this format; the rest comes back as it was.
        if (key.type == SettingType::Text && !isPlainValue(loaded[key.id])) continue;
        FUZZ_CHECK(reloaded[key.id] == loaded[key.id]);
    }

    const auto saved = readWholeFile(scratch().settingsFile).bytes;
    FUZZ_CHECK(saved);
    const Reads ownAfter = readAll(ProfileFile(*saved), own);
    const auto program = programNames();
    for (std::size_t i = 0; i < own.size(); ++i) {
        bool isProgramKey = std::any_of(program.begin(), program.end(),
                                        [&](const Name& name) { return sameName(name, own[i]); });
        if (!isProgramKey) FUZZ_CHECK(ownAfter[i] == ownBefore[i]);
    }
}

void fuzzOne(std::string_view text) {
    checkProfileFile(text);
    checkStore(text);
}

}  // namespace
}  // namespace corvalis

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvalis::fuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
