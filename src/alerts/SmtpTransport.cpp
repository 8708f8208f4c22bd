/*
 * Sends one mail over SMTP in two parts that share one Attempt. libcurl does the first: it
 * connects through openSocket, reads the greeting, says EHLO and, where offered, STARTTLS, while
 * watchDialogue notes what the server showed. Dialogue then speaks the rest over the same handle:
 * the login if decideLogin asks for it, the sender, the recipients and the message. One deadline
 * and one cancel flag bound both parts. A failure travels up as a text to show, and an empty
 * result means that the server took the mail.
 */
#include "alerts/SmtpTransport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/Text.h"
#include "core/TextCodec.h"

namespace corvalis {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Slash, @, ? and # are not accepted, so a host name cannot add another part to the address that
// MailServer::url builds.
bool isHostNameChar(char c) {
    auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are the UTF-8 of an international domain name.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '.' ||
           c == '_' || byte >= 0x80;
}

// The dot admits an IPv6 address whose tail is written as IPv4. Only the characters are checked
// here, not the shape of the address.
bool isIPv6Char(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// std::all_of is true for an empty range, so the extra test is what refuses an empty host name.
bool allOf(std::string_view text, bool (*accept)(char)) {
    return !text.empty() && std::all_of(text.begin(), text.end(), accept);
}

std::optional<int> parsePort(std::string_view text) {
    // Five digits at most keep the sum below 100000, so it cannot overflow; 70000 gets through the
    // loop and is stopped by the range test.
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
            SteadyClock::time_point d)
        : request(r), limits(l), cancel(c), deadline(d) {}

    const SmtpRequest& request;
    const MailLimits& limits;
    // Set from another thread while the send runs, so the waiting loops and the progress callback
    // read it again at each turn.
    const std::atomic<bool>& cancel;
    // The end of the whole send, connection included; the single waits are cut down to it.
    SteadyClock::time_point deadline;

    // Stays -1 until openSocket has a connection. libcurl owns the descriptor from then on, so the
    // code here shuts it down but does not close it.
    int socket = -1;
    std::string connectFailure;

    // What libcurl's part of the dialogue showed.
    bool greeted = false;
    std::string greeting;
    std::string lastAnswer;
    // True from a sent EHLO to the next command, so that only answers to EHLO are searched for
    // AUTH.
    bool inEhloReply = false;
    bool loginOffered = false;
    bool awaitingStartTls = false;
    bool startTlsTaken = false;
    bool startTlsRefused = false;

    CURLcode code = CURLE_OK;
    // libcurl writes here through a plain pointer, so the Attempt has to outlive the handle; run
    // frees the handle before it returns.
    char errorText[CURL_ERROR_SIZE] = {};
};

// An answer of the server as it may be shown: printable, and short.
std::string shownAnswer(std::string_view line) {
    std::string out;
    // At most 200 characters are kept, and anything outside printable ASCII, a tab or a UTF-8 byte
    // for instance, becomes a question mark.
    for (char c : line.substr(0, 200)) out += (c >= ' ' && c <= '~') ? c : '?';
    return out;
}

// The TCP connection is made here rather than by libcurl, whose connect
// time-out would also cover the name lookup, the greeting and the TLS
// handshake; only the connection attempt itself is limited to limits.connect.
// Each address of the name gets that long, so an IPv6 address that never
// answers does not use up the time of the IPv4 one after it.
curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* attempt = static_cast<Attempt*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    // With a connect limit of 10 seconds and 4 left of the whole send, this address gets 4.
    auto connectDeadline =
        std::min(SteadyClock::now() + attempt->limits.connect, attempt->deadline);

    // A non-blocking socket makes connect return at once with EINPROGRESS, which leaves the
    // waiting to the loop below, where the cancel flag is seen.
    int fd = ::socket(address->family, address->socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      address->protocol);
    if (fd < 0) {
        attempt->connectFailure = systemErrorText(errno);
        return CURL_SOCKET_BAD;
    }
    int error = 0;
    if (::connect(fd, &address->addr, address->addrlen) != 0) {
        error = errno;
        // A connect interrupted by a signal goes on in the background, so EINTR is waited out like
        // EINPROGRESS rather than connected again. A slice of poll that ends without an event
        // leaves error as it is and the loop goes round.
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
                // An interrupted poll says nothing about the connection, so the error is put back
                // to EINPROGRESS to stay in the loop.
                error = errno == EINTR ? EINPROGRESS : errno;
            } else if (ready > 0) {
                // A writable socket only shows that the attempt has ended. SO_ERROR holds the
                // outcome, and its 0 for success ends the loop.
                socklen_t length = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            }
        }
    }
    // libcurl is not given a failed descriptor, so it is closed here. The reason is kept because
    // libcurl's own error would not tell a refusal from a time-out made here.
    if (error != 0) {
        attempt->connectFailure = systemErrorText(error);
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    attempt->socket = fd;
    return fd;
}

// The socket is already connected when libcurl gets it, and this answer keeps libcurl from calling
// connect on it a second time.
int socketOptions(void*, curl_socket_t, curlsocktype) {
    return CURL_SOCKOPT_ALREADY_CONNECTED;
}

// A value other than 0 makes libcurl abort, which is how a cut-off reaches the part of the send
// that runs inside curl_easy_perform.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Attempt*>(user)->cancel ? 1 : 0;
}

// Notes LOGIN in an EHLO line's keyword part: "AUTH PLAIN LOGIN" and the
// older "AUTH=LOGIN" alike.
bool offersLogin(std::string_view keyword) {
    // The character after AUTH has to be a separator or the end, so a longer keyword such as AUTHX
    // does not count.
    if (!startsWithNoCase(keyword, "AUTH") ||
        !(keyword.size() == 4 || keyword[4] == ' ' || keyword[4] == '='))
        return false;
    // From "AUTH PLAIN LOGIN" this leaves "PLAIN LOGIN"; the loop drops PLAIN and then finds
    // LOGIN. A bare AUTH leaves nothing, and the min keeps the removal within its length.
    keyword.remove_prefix(std::min<std::size_t>(5, keyword.size()));
    while (!keyword.empty()) {
        auto end = keyword.find_first_of(" =");
        if (equalsNoCase(keyword.substr(0, end), "LOGIN")) return true;
        keyword.remove_prefix(end == std::string_view::npos ? keyword.size() : end + 1);
    }
    return false;
}

// Follows libcurl's part of the dialogue line by line. libcurl hands each
// answer line here before it acts on it, which is what makes the STARTTLS
// guard work.
int watchDialogue(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* attempt = static_cast<Attempt*>(user);
    std::string_view line = withoutLineEnd(std::string_view(data, size));
    if (type == CURLINFO_HEADER_OUT) {
        attempt->inEhloReply = startsWithNoCase(line, "EHLO ");
        // After STARTTLS a second EHLO goes out over TLS, and only what that answer offers may
        // count; the offer made in plain text is forgotten.
        if (attempt->inEhloReply) attempt->loginOffered = false;
        attempt->awaitingStartTls = equalsNoCase(line, "STARTTLS");
    } else if (type == CURLINFO_HEADER_IN && line.size() >= 3) {
        // A hyphen after the code marks an answer that goes on: "250-SIZE" is followed by more
        // lines, "250 HELP" is the last.
        bool last = line.size() == 3 || line[3] != '-';
        if (last) attempt->lastAnswer = shownAnswer(line);
        if (!attempt->greeted && last) {
            attempt->greeted = true;
            attempt->greeting = shownAnswer(line);
        }
        // Continuation lines are searched too, as the offer can stand in any line of the answer;
        // the first four characters are the code and its separator.
        if (attempt->inEhloReply && line.size() > 4 && offersLogin(line.substr(4)))
            attempt->loginOffered = true;
        if (attempt->awaitingStartTls && last) {
            attempt->awaitingStartTls = false;
            if (line.substr(0, 3) == "220") {
                attempt->startTlsTaken = true;
            } else {
                // libcurl would carry on in plain text after a refused
                // STARTTLS. Nothing more leaves this socket.
                attempt->startTlsRefused = true;
                // Shutting down makes libcurl's next read or write fail while the descriptor stays
                // valid; closing it here would let its number be reused under libcurl.
                if (attempt->socket >= 0) ::shutdown(attempt->socket, SHUT_RDWR);
            }
        }
    }
    return 0;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// Asks the system for the address really connected to, since a name says nothing certain about
// where it leads. A failure at any step counts as not loopback, the stricter answer.
bool isLoopbackPeer(int socket) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = nullptr;
    if (peer.ss_family == AF_INET)
        address = &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
    else if (peer.ss_family == AF_INET6)
        address = &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    if (!address || !::inet_ntop(peer.ss_family, address, text, sizeof text)) return false;
    return isLoopbackAddress(text);
}

std::string seconds(std::chrono::milliseconds wait) {
    // Rounded up, so 1500 milliseconds are shown as 2 seconds and a short limit never as 0.
    auto whole = (wait.count() + 999) / 1000;
    return std::to_string(whole) + (whole == 1 ? " second" : " seconds");
}

// Why libcurl's part (connection, greeting, EHLO, STARTTLS) failed.
std::string describeConnectPhase(const Attempt& attempt) {
    // The error buffer is the more exact text, but libcurl does not fill it for each failure; the
    // general text for the code stands in then.
    const std::string detail =
        attempt.errorText[0] != '\0' ? attempt.errorText : curl_easy_strerror(attempt.code);
    // Tested before the code, because the shutdown in watchDialogue causes an error of its own
    // that would hide the refusal.
    if (attempt.startTlsRefused)
        return "The mail server offered STARTTLS and then refused it: " + attempt.lastAnswer;
    switch (attempt.code) {
        case CURLE_COULDNT_CONNECT:
            return "Cannot connect to the mail server: " +
                   (attempt.connectFailure.empty() ? detail : attempt.connectFailure);
        case CURLE_COULDNT_RESOLVE_HOST:
            return "Cannot connect to the mail server: its name is not known (" + detail + ")";
        case CURLE_PEER_FAILED_VERIFICATION:
            return "The mail server's TLS certificate is not trusted: " + detail;
        case CURLE_SSL_CONNECT_ERROR:
            return "The TLS connection to the mail server failed: " + detail;
        case CURLE_OPERATION_TIMEDOUT:
            if (!attempt.greeted)
                return "The mail server sent no greeting within " +
                       seconds(std::chrono::duration_cast<std::chrono::milliseconds>(
                           attempt.limits.answer)) +
                       ".";
            return "The mail server did not answer within " +
                   seconds(std::chrono::duration_cast<std::chrono::milliseconds>(
                       attempt.limits.answer)) +
                   ".";
        default:
            break;
    }
    // Codes without a text of their own are told apart by how far the dialogue came: a greeting
    // such as "554 no service" is a refusal, no greeting at all is silence, and anything later is
    // a break.
    if (attempt.greeted && attempt.greeting.substr(0, 1) != "2")
        return "The mail server refused the connection: " + attempt.greeting;
    if (!attempt.greeted) return "The mail server sent no greeting: " + detail;
    return "The mail server broke off the dialogue: " + detail +
           (attempt.lastAnswer.empty() ? "" : " (" + attempt.lastAnswer + ")");
}

// The dialogue after libcurl's part, on the connection libcurl made.
class Dialogue {
public:
    // Borrows both; the handle must stay open, since the TLS state needed to go on talking lives
    // in it.
    Dialogue(CURL* curl, Attempt& attempt) : curl_(curl), attempt_(attempt) {}

    struct Answer {
        int code = 0;  // 0 when no answer came
        std::string line;
    };

    // False when the text could not be sent; failure() then says why.
    [[nodiscard]] bool send(std::string_view text) {
        while (!text.empty()) {
            size_t sent = 0;
            // libcurl may take only part of the text, so the loop goes on with the rest;
            // CURLE_AGAIN means that the socket is full for now.
            CURLcode code = curl_easy_send(curl_, text.data(), text.size(), &sent);
            if (code == CURLE_OK) {
                text.remove_prefix(sent);
            } else if (code != CURLE_AGAIN || !wait(POLLOUT, attempt_.limits.answer)) {
                // A time-out or a cut-off has already left its reason through wait; this general
                // text is for the other libcurl errors.
                if (failure_.empty()) failure_ = "The connection to the mail server broke off.";
                return false;
            }
        }
        return true;
    }

    // The server's answer to what was sent last: its code and last line.
    [[nodiscard]] Answer answer() {
        // The limit holds for each wait, not for the whole answer: arriving bytes start it anew,
        // and the send's deadline bounds the sum.
        const auto limit = attempt_.limits.answer;
        for (;;) {
            // One read can bring several lines, so the inbox is emptied before the socket is
            // asked, and what follows the answer stays for the next call.
            auto end = inbox_.find('\n');
            if (end != std::string::npos) {
                std::string line(withoutLineEnd(std::string_view(inbox_).substr(0, end)));
                inbox_.erase(0, end + 1);
                // Of "250-first" and "250 done" only the second is returned. Lines shorter than
                // three characters are passed over as well.
                if (line.size() >= 3 && (line.size() == 3 || line[3] != '-')) {
                    Answer result;
                    for (char c : line.substr(0, 3)) {
                        if (!isDigit(c))
                            return fail("The mail server's answer is not SMTP: " +
                                        shownAnswer(line));
                        result.code = result.code * 10 + (c - '0');
                    }
                    result.line = shownAnswer(line);
                    return result;
                }
                continue;
            }
            // Reached only when the inbox holds no line break, so this limits a single unfinished
            // line, not a long answer of many lines.
            if (inbox_.size() > std::size_t{64} * 1024)
                return fail("The mail server's answer is too long.");
            char buffer[4096];
            size_t received = 0;
            // Reading comes before polling because TLS may hold decrypted bytes already, for which
            // the socket would never become readable.
            CURLcode code = curl_easy_recv(curl_, buffer, sizeof buffer, &received);
            if (code == CURLE_OK && received == 0)
                return fail("The mail server closed the connection.");
            if (code == CURLE_OK) {
                inbox_.append(buffer, received);
            } else if (code != CURLE_AGAIN) {
                return fail("The connection to the mail server broke off: " +
                            std::string(curl_easy_strerror(code)));
            } else if (!wait(POLLIN, limit)) {
                // The empty answer has code 0, by which exchange knows to take the reason from
                // failure().
                return {};
            }
        }
    }

    [[nodiscard]] const std::string& failure() const { return failure_; }

private:
    Answer fail(std::string why) {
        // The first reason is kept, as later failures on a broken connection are mostly its
        // consequences.
        if (failure_.empty()) failure_ = std::move(why);
        return {};
    }

    // Waits for the socket within limit and the whole send's deadline, in
    // short slices so that a cancelled send ends soon.
    bool wait(short events, std::chrono::seconds limit) {
        const auto until = std::min(SteadyClock::now() + limit, attempt_.deadline);
        for (;;) {
            if (attempt_.cancel) {
                failure_ = "The send was cut off.";
                return false;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
            if (left.count() <= 0) {
                failure_ = "The mail server did not answer within " +
                           seconds(std::chrono::duration_cast<std::chrono::milliseconds>(limit)) +
                           ".";
                return false;
            }
            pollfd watch{attempt_.socket, events, 0};
            int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
            // An error or a hang-up on the socket also counts as ready; the libcurl call that
            // follows then reports it.
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) {
                failure_ = "The connection to the mail server broke off: " + systemErrorText(errno);
                return false;
            }
        }
    }

    CURL* curl_;
    Attempt& attempt_;
    std::string inbox_;
    std::string failure_;
};

// The message with every line that begins with a dot given a second one,
// and the line that ends it.
std::string dataText(std::string_view message) {
    std::string out;
    out.reserve(message.size() + 8);
    // The first character of the message begins a line too. ".a", CR LF, "b" becomes "..a", CR LF,
    // "b", CR LF and the closing dot line.
    bool lineStart = true;
    for (char c : message) {
        if (lineStart && c == '.') out += '.';
        out += c;
        lineStart = c == '\n';
    }
    // The closing dot counts only on a line of its own, so a missing line end is added first; an
    // empty message needs none.
    if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
    out += ".\r\n";
    return out;
}

// One command and its answer; the reason for the failure when the answer is
// not one of the accepted codes.
std::optional<std::string> exchange(Dialogue& dialogue, std::string_view command,
                                    std::initializer_list<int> accepted,
                                    const std::string& refusal) {
    if (!dialogue.send(command)) return dialogue.failure();
    auto answer = dialogue.answer();
    // Code 0 means that no usable answer came, which is a broken dialogue and not a refusal by the
    // server.
    if (answer.code == 0) return dialogue.failure();
    if (std::find(accepted.begin(), accepted.end(), answer.code) == accepted.end())
        return refusal + ": " + answer.line;
    return std::nullopt;
}

// The server asks twice with 334, for the user name and then for the password, and confirms with
// 235. Any other code ends the login with the server's own line as the reason.
std::optional<std::string> logIn(Dialogue& dialogue, const SmtpRequest& request) {
    const std::string refused = "The mail server refused the login";
    if (auto failure = exchange(dialogue, "AUTH LOGIN\r\n", {334}, refused)) return failure;
    std::string user = base64(request.username) + "\r\n";
    if (auto failure = exchange(dialogue, user, {334}, refused)) return failure;
    // The password's Base64 is as secret as the password itself.
    Secret line = Secret::ofSize(base64Length(request.password.size()) + 2);
    base64Encode(request.password.view(), line.data());
    // The buffer was made two bytes longer than the Base64 text, and the line end fills them: 8
    // characters of Base64 make a line of 10.
    std::memcpy(line.data() + line.size() - 2, "\r\n", 2);
    return exchange(dialogue, line.view(), {235}, refused);
}

// One refused recipient ends the delivery before DATA, so nobody gets the mail. The addresses go
// into the commands as they stand, which relies on Mailer::SendEmail having turned away those with
// a line break.
std::optional<std::string> deliver(Dialogue& dialogue, const SmtpRequest& request) {
    if (auto failure = exchange(dialogue, "MAIL FROM:<" + request.from + ">\r\n", {250},
                                "The mail server refused the sender <" + request.from + ">"))
        return failure;
    for (const auto& recipient : request.recipients)
        if (auto failure = exchange(dialogue, "RCPT TO:<" + recipient + ">\r\n", {250, 251},
                                    "The mail server refused the recipient <" + recipient + ">"))
            return failure;
    const std::string refused = "The mail server refused the message";
    if (auto failure = exchange(dialogue, "DATA\r\n", {354}, refused)) return failure;
    // The 250 after the closing dot is the moment the server takes the mail; a 250 for the earlier
    // commands promises nothing yet.
    return exchange(dialogue, dataText(request.message), {250}, refused);
}

std::optional<std::string> run(Attempt& attempt, const MailServer& server) {
    // A static local is set up once even when threads meet here, and a failed set-up is
    // remembered, so later sends fail with the same text.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) return "The mail library could not be set up.";
    auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(attempt.deadline -
                                                                        SteadyClock::now());
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return "The mail library could not be set up.";

    CURL* handle = curl.get();
    const std::string url = server.url();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Keeps libcurl from using signals for its time-outs, which does not go together with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, attempt.errorText);
    // libcurl stops after its part of the dialogue; it is given no user
    // name, so it never logs in itself.
    curl_easy_setopt(handle, CURLOPT_CONNECT_ONLY, 1L);
    // TRY takes STARTTLS where it is offered and otherwise goes on in plain text; whether a
    // password may then be sent is left to decideLogin. With implicit TLS the connection is
    // encrypted from its first byte.
    if (!server.implicitTls) curl_easy_setopt(handle, CURLOPT_USE_SSL, long{CURLUSESSL_TRY});
    // The certificate chain and the host name are both checked, also after an optional STARTTLS: a
    // bad certificate ends the send and does not fall back to plain text.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!attempt.limits.trustedCertificates.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, attempt.limits.trustedCertificates.c_str());

    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &attempt);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, socketOptions);
    // libcurl's connect limit gets the whole budget, because limits.connect is applied in
    // openSocket; a shorter value here would cut the lookup and the handshake too.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long{budget.count()});
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, long{budget.count()});
    curl_easy_setopt(handle, CURLOPT_SERVER_RESPONSE_TIMEOUT, long{attempt.limits.answer.count()});
    // libcurl calls the progress function only when progress is not switched off, so the cut-off
    // depends on this line.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &attempt);
    // The debug function is called only in verbose mode, and the login offer and the STARTTLS
    // guard both rest on it.
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, watchDialogue);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &attempt);

    attempt.code = curl_easy_perform(handle);
    std::optional<std::string> failure;
    // The refused STARTTLS is tested apart from the code, so that the dialogue cannot go on even
    // if libcurl reports success.
    if (attempt.code != CURLE_OK || attempt.startTlsRefused || attempt.socket < 0) {
        failure = describeConnectPhase(attempt);
    } else {
        Dialogue dialogue(handle, attempt);
        // The values are given by position and have to keep the order of the fields in
        // LoginCircumstances. A peer on this machine counts only where the limits allow it.
        const auto decision =
            decideLogin({!attempt.request.username.empty(), attempt.loginOffered,
                         server.implicitTls || attempt.startTlsTaken,
                         attempt.limits.loopbackMayLogIn && isLoopbackPeer(attempt.socket),
                         attempt.request.allowPlainLogin});
        if (decision == LoginDecision::RefusePlainLogin)
            failure = "The mail server offers no encryption for the password.";
        else if (decision == LoginDecision::LogIn)
            failure = logIn(dialogue, attempt.request);
        // Skipped when the login failed or was refused, so the mail is not tried without the login
        // that was asked for.
        if (!failure) failure = deliver(dialogue, attempt.request);
        // Its answer is not waited for: the mail is either taken or not.
        (void)dialogue.send("QUIT\r\n");
    }
    // libcurl would say QUIT once more when it lets the connection go and
    // wait for that answer; a closed socket ends that at once.
    if (attempt.socket >= 0) ::shutdown(attempt.socket, SHUT_RDWR);
    return failure;
}

}  // namespace

// A user name alone does not force a login: if the server offers no LOGIN, the mail goes out
// without one. With a name and an offer, one of encryption, loopback or the setting is enough;
// with none of them the send is refused.
LoginDecision decideLogin(const LoginCircumstances& c) {
    if (!c.userNameSet || !c.loginOffered) return LoginDecision::WithoutLogin;
    if (c.encrypted || c.loopback || c.allowPlainLogin) return LoginDecision::LogIn;
    return LoginDecision::RefusePlainLogin;
}

bool isLoopbackAddress(std::string_view numericAddress) {
    // inet_pton needs a text that ends in a zero byte, which a string_view does not promise.
    const std::string text(numericAddress);
    in_addr v4{};
    // The whole block whose first byte is 127 is loopback, not only its best-known address; ntohl
    // puts that byte on top on any machine.
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 peer on an IPv6 socket shows up in mapped form, where byte 12 is the first byte of
    // the IPv4 address.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string MailServer::url() const {
    // A colon in the host means an IPv6 address, which needs brackets so that its colons are not
    // read as the start of the port.
    std::string name = host.find(':') == std::string::npos ? host : "[" + host + "]";
    return (implicitTls ? "smtps://" : "smtp://") + name + ":" + std::to_string(port);
}

// Reads three forms: an IPv6 address in brackets with an optional port, a bare IPv6 address, and a
// name or IPv4 address with an optional port. Nothing is returned for a field that fits none of
// them, an empty one included.
std::optional<MailServer> parseMailServer(std::string_view field) {
    field = trimBlanks(field);
    MailServer server;
    std::string_view host = field;
    // Optional, so that a missing port differs from an empty one: "mail" keeps the default port,
    // while "mail:" is refused by parsePort.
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
    // Port 465 speaks TLS from the first byte; on any other port the dialogue starts in plain text
    // and may change over by STARTTLS.
    server.implicitTls = server.port == 465;
    return server;
}

MaybeFailure sendSmtp(const SmtpRequest& request, const MailLimits& limits,
                      const std::atomic<bool>& cancel) {
    auto server = parseMailServer(request.server);
    if (!server)
        return Failure(
            "The Mail server field is not a host name or address with an optional port.");
    // The clock for the whole send starts here, so the name lookup, the connection and the
    // dialogue all draw on the same time.
    Attempt attempt(request, limits, cancel, SteadyClock::now() + limits.wholeSend);
    if (std::optional<std::string> why = run(attempt, *server)) return Failure(std::move(*why));
    return std::nullopt;
}

}  // namespace corvalis
