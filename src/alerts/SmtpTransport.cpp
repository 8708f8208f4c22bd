#include "alerts/SmtpTransport.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/Text.h"

namespace corvalis {

namespace {

using SteadyClock = std::chrono::steady_clock;

bool isHostNameChar(char c) {
    auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are the UTF-8 of an international domain name.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '.' ||
           c == '_' || byte >= 0x80;
}

bool isIPv6Char(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

bool allOf(std::string_view text, bool (*accept)(char)) {
    return !text.empty() && std::all_of(text.begin(), text.end(), accept);
}

std::optional<int> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : text) {
        if (!isDigit(c)) return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view withoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

// One connection to the server and what it showed of itself.
struct Attempt {
    Attempt(const SmtpRequest& r, const MailLimits& l, const std::atomic<bool>& c,
            SteadyClock::time_point d, bool login)
        : request(r), limits(l), cancel(c), deadline(d), credentials(login) {}

    const SmtpRequest& request;
    const MailLimits& limits;
    const std::atomic<bool>& cancel;
    SteadyClock::time_point deadline;
    bool credentials;

    std::size_t sent = 0;
    int socket = -1;
    std::string connectFailure;

    bool inEhloReply = false;
    bool authOffered = false;
    bool loginOffered = false;
    bool authSent = false;
    bool awaitingStartTls = false;
    bool startTlsRefused = false;

    CURLcode code = CURLE_OK;
    char errorText[CURL_ERROR_SIZE] = {};
};

size_t readMessage(char* buffer, size_t size, size_t count, void* user) {
    auto* attempt = static_cast<Attempt*>(user);
    const std::string& message = attempt->request.message;
    size_t length = std::min(size * count, message.size() - attempt->sent);
    std::memcpy(buffer, message.data() + attempt->sent, length);
    attempt->sent += length;
    return length;
}

// The TCP connection is made here rather than by libcurl, whose connect
// time-out would also cover the name lookup, the greeting and the whole
// login; only the connection attempt itself is limited to limits.connect.
// Each address of the name gets that long, so an IPv6 address that never
// answers does not use up the time of the IPv4 one after it.
curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* attempt = static_cast<Attempt*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    auto connectDeadline =
        std::min(SteadyClock::now() + attempt->limits.connect, attempt->deadline);

    int fd = ::socket(address->family, address->socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      address->protocol);
    if (fd < 0) {
        attempt->connectFailure = systemErrorText(errno);
        return CURL_SOCKET_BAD;
    }
    int error = 0;
    if (::connect(fd, &address->addr, address->addrlen) != 0) {
        error = errno;
        while (error == EINPROGRESS || error == EINTR) {
            if (attempt->cancel) {
                error = ECANCELED;
                break;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connectDeadline -
                                                                              SteadyClock::now());
            if (left.count() <= 0) {
                error = ETIMEDOUT;
                break;
            }
            // Short slices, so a cancelled send does not wait out the limit.
            pollfd watch{fd, POLLOUT, 0};
            int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
            if (ready < 0) {
                error = errno == EINTR ? EINPROGRESS : errno;
            } else if (ready > 0) {
                socklen_t length = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            }
        }
    }
    if (error != 0) {
        attempt->connectFailure = systemErrorText(error);
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    attempt->socket = fd;
    return fd;
}

int socketOptions(void*, curl_socket_t, curlsocktype) {
    return CURL_SOCKOPT_ALREADY_CONNECTED;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Attempt*>(user)->cancel ? 1 : 0;
}

// Follows the dialogue line by line. libcurl hands each answer line here
// before it acts on it, which is what makes the STARTTLS guard work.
int watchDialogue(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* attempt = static_cast<Attempt*>(user);
    std::string_view line = withoutLineEnd(std::string_view(data, size));
    if (type == CURLINFO_HEADER_OUT) {
        // The Base64 lines of the login hold no blank, so they are never
        // taken for "EHLO " or "AUTH "; only a user name of unprintable
        // bytes could encode to exactly "STARTTLS".
        attempt->inEhloReply = startsWithNoCase(line, "EHLO ");
        if (attempt->inEhloReply) {
            attempt->authOffered = false;
            attempt->loginOffered = false;
        }
        if (startsWithNoCase(line, "AUTH ")) attempt->authSent = true;
        attempt->awaitingStartTls = equalsNoCase(line, "STARTTLS");
    } else if (type == CURLINFO_HEADER_IN && line.size() >= 3) {
        bool last = line.size() == 3 || line[3] != '-';
        if (attempt->inEhloReply && line.size() > 4) {
            std::string_view keyword = line.substr(4);
            if (startsWithNoCase(keyword, "AUTH") &&
                (keyword.size() == 4 || keyword[4] == ' ' || keyword[4] == '=')) {
                attempt->authOffered = true;
                keyword.remove_prefix(std::min<std::size_t>(5, keyword.size()));
                while (!keyword.empty()) {
                    auto end = keyword.find(' ');
                    if (equalsNoCase(keyword.substr(0, end), "LOGIN")) attempt->loginOffered = true;
                    keyword.remove_prefix(end == std::string_view::npos ? keyword.size() : end + 1);
                }
            }
        }
        if (attempt->awaitingStartTls && last) {
            attempt->awaitingStartTls = false;
            // libcurl would carry on in plain text after a refused STARTTLS
            // and send the login there. Nothing more leaves this socket.
            if (line.substr(0, 3) != "220") {
                attempt->startTlsRefused = true;
                if (attempt->socket >= 0) ::shutdown(attempt->socket, SHUT_RDWR);
            }
        }
    }
    return 0;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void run(Attempt& attempt, const MailServer& server) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) {
        attempt.code = CURLE_FAILED_INIT;
        return;
    }
    // The last answer's wait is kept free for the QUIT at the end, which
    // libcurl waits for after the transfer's own time-out.
    auto transfer = std::chrono::duration_cast<std::chrono::milliseconds>(
        attempt.deadline - SteadyClock::now() - attempt.limits.answer);
    if (transfer.count() <= 0) {
        attempt.code = CURLE_OPERATION_TIMEDOUT;
        return;
    }

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        attempt.code = CURLE_FAILED_INIT;
        return;
    }
    std::unique_ptr<curl_slist, ListDeleter> recipients;
    for (const auto& address : attempt.request.recipients) {
        curl_slist* next = curl_slist_append(recipients.get(), ("<" + address + ">").c_str());
        if (!next) {
            attempt.code = CURLE_OUT_OF_MEMORY;
            return;
        }
        recipients.release();
        recipients.reset(next);
    }

    CURL* handle = curl.get();
    std::string url = server.url();
    std::string from = "<" + attempt.request.from + ">";
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, attempt.errorText);
    curl_easy_setopt(handle, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, readMessage);
    curl_easy_setopt(handle, CURLOPT_READDATA, &attempt);
    if (attempt.credentials) {
        curl_easy_setopt(handle, CURLOPT_USERNAME, attempt.request.username.c_str());
        curl_easy_setopt(handle, CURLOPT_PASSWORD, attempt.request.password.c_str());
        curl_easy_setopt(handle, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
    }
    if (!server.implicitTls) curl_easy_setopt(handle, CURLOPT_USE_SSL, long{CURLUSESSL_TRY});
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!attempt.limits.trustedCertificates.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, attempt.limits.trustedCertificates.c_str());

    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &attempt);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, socketOptions);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long{transfer.count()});
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, long{transfer.count()});
    curl_easy_setopt(handle, CURLOPT_SERVER_RESPONSE_TIMEOUT, long{attempt.limits.answer.count()});
    // One connection per send: closed, with its QUIT, before perform returns.
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &attempt);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, watchDialogue);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &attempt);

    attempt.code = curl_easy_perform(handle);
}

std::string describe(const Attempt& attempt) {
    if (attempt.startTlsRefused) return "the server offered STARTTLS and then refused it";
    if (attempt.code == CURLE_COULDNT_CONNECT && !attempt.connectFailure.empty())
        return "cannot connect: " + attempt.connectFailure;
    std::string text = curl_easy_strerror(attempt.code);
    if (attempt.errorText[0] != '\0') text += std::string(": ") + attempt.errorText;
    return text;
}

}  // namespace

std::string MailServer::url() const {
    std::string name = host.find(':') == std::string::npos ? host : "[" + host + "]";
    return (implicitTls ? "smtps://" : "smtp://") + name + ":" + std::to_string(port);
}

std::optional<MailServer> parseMailServer(std::string_view field) {
    field = trimBlanks(field);
    MailServer server;
    std::string_view host = field;
    std::optional<std::string_view> port;
    if (!field.empty() && field.front() == '[') {
        auto close = field.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = field.substr(1, close - 1);
        std::string_view rest = field.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
        if (!allOf(host, isIPv6Char)) return std::nullopt;
    } else if (std::count(field.begin(), field.end(), ':') > 1) {
        // An IPv6 address without brackets has no room for a port.
        if (!allOf(host, isIPv6Char)) return std::nullopt;
    } else {
        auto colon = field.find(':');
        if (colon != std::string_view::npos) {
            host = field.substr(0, colon);
            port = field.substr(colon + 1);
        }
        if (!allOf(host, isHostNameChar)) return std::nullopt;
    }
    if (port) {
        auto number = parsePort(*port);
        if (!number) return std::nullopt;
        server.port = *number;
    }
    server.host = std::string(host);
    server.implicitTls = server.port == 465;
    return server;
}

std::optional<std::string> sendSmtp(const SmtpRequest& request, const MailLimits& limits,
                                    const std::atomic<bool>& cancel) {
    auto server = parseMailServer(request.server);
    if (!server) return "the mail server field is not a host with an optional port";
    auto deadline = SteadyClock::now() + limits.wholeSend;

    Attempt first(request, limits, cancel, deadline, !request.username.empty());
    run(first, *server);
    if (first.code == CURLE_OK && !first.startTlsRefused) return std::nullopt;

    // libcurl, held to LOGIN, ends the dialogue when the server offers only
    // other mechanisms. Such a server gets the mail unauthenticated on a
    // second connection. The first one ended before MAIL FROM, so no mail
    // can arrive twice, and a refused login or any other failure never
    // leads here: only the server's own list of mechanisms does.
    bool noLogin = first.code == CURLE_LOGIN_DENIED && first.credentials && !first.authSent &&
                   first.authOffered && !first.loginOffered && !first.startTlsRefused;
    if (!noLogin || cancel) return describe(first);

    Attempt second(request, limits, cancel, deadline, false);
    run(second, *server);
    if (second.code == CURLE_OK && !second.startTlsRefused) return std::nullopt;
    return describe(second);
}

}  // namespace corvalis
