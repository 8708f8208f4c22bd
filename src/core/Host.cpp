/*
 * Helpers that share no state: one fills closed standard descriptors, the others find the
 * program's file and folder and list the host's IPv4 addresses. The descriptors must be filled
 * before the program opens files of its own, since a number already taken counts as open.
 */
#include "core/Host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "core/Text.h"

namespace corvalis {

void openClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is fd itself, the ones below being open.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            (void)::dup2(opened, fd);
            ::close(opened);
        }
    }
}

std::string programPath() {
    // Throws std::filesystem::filesystem_error when the link cannot be resolved.
    return std::filesystem::canonical("/proc/self/exe").string();
}

std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // Without this case "/prog" would give an empty string; "/opt/prog" gives "/opt".
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::vector<std::string> hostIPv4Addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        throw std::runtime_error(describeFailure("Cannot list this host's addresses", errno));
    std::vector<std::string> addresses;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the
        // family.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (entry->ifa_flags & IFF_LOOPBACK) continue;
        char text[INET_ADDRSTRLEN];
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
        // An address found on two interfaces is listed once, at its first place.
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
    return addresses;
}

}  // namespace corvalis
