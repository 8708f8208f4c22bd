/*
 * Puts the embedded files into the program folder where they are missing. Each is filled under a
 * temporary name and then hard-linked to its final one. The first failure throws, so the files
 * after it are not tried.
 */
#include "app/ScriptFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/AtomicFile.h"
#include "core/FileNames.h"
#include "core/RegularFile.h"
#include "core/Text.h"
#include "embedded/HighStock.h"
#include "embedded/JQuery.h"
#include "embedded/LivePage.h"

namespace corvalis {

namespace {

// The error comes as an argument because the clean-up calls before a throw can overwrite errno.
[[noreturn]] void fail(const std::string& path, int error) {
    throw FileFailure(describeFailure("Cannot create " + path, error), error);
}

// The file appears whole or not at all: a half-written script would never
// be written again, since an existing file is left alone.
void writeIfMissing(const std::string& path, std::string_view bytes) {
    if (::access(path.c_str(), F_OK) == 0) return;
    std::string temporary = temporaryFileTemplate(path);
    // mkstemp writes the chosen name into temporary and creates the file with mode 0600, which
    // fchmod widens so that other users can read it.
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) fail(path, errno);
    ::fchmod(fd, 0644);
    std::string_view left = bytes;
    while (!left.empty()) {
        auto n = ::write(fd, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            fail(path, error);
        }
        // write may take less than asked: 10 of 25 bytes leaves 15 for the next round.
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    int closed = ::close(fd);
    int error = errno;
    // link() refuses to replace a file another run wrote meanwhile.
    bool linked = closed == 0 && (::link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
    // When close succeeded, the cause is link's errno, taken before unlink can change it.
    if (!linked && closed == 0) error = errno;
    ::unlink(temporary.c_str());
    if (!linked) fail(path, error);
}

}  // namespace

void EnsureScriptFiles(const std::string& programFolder, bool livePage) {
    writeIfMissing(inFolder(programFolder, fileNames::highstockScript), embedded::HighStock());
    writeIfMissing(inFolder(programFolder, fileNames::jqueryScript), embedded::JQuery());
    if (livePage)
        writeIfMissing(inFolder(programFolder, fileNames::livePage), embedded::LivePage());
}

}  // namespace corvalis
