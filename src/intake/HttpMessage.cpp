#include "intake/HttpMessage.h"

#include <unistd.h>

namespace corvalis {

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

void setInternalServerError(HttpResponse& response, std::string message) {
    response.status = 500;
    response.reason = "Internal Server Error";
    response.contentType = plainTextType;
    response.body = std::move(message);
    response.stream.reset();
    response.attachmentName.clear();
    response.sharedPieces.clear();
    response.keep.reset();
    response.bodyEnd.clear();
}

std::string replyHead(const HttpResponse& response, bool chunked) {
    std::uint64_t length = response.body.size() + response.bodyEnd.size();
    for (auto piece : response.sharedPieces) length += piece.size();
    if (response.file) length = response.file->size();
    std::string head =
        "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    head += "Connection: close\r\n";
    head += "Content-Type: " + response.contentType + "\r\n";
    if (response.stream) {
        if (chunked) head += "Transfer-Encoding: chunked\r\n";
    } else {
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    if (!response.attachmentName.empty())
        head += "Content-Disposition: attachment; filename=\"" + response.attachmentName + "\"\r\n";
    // The browser takes the type as given, so text cannot be read as a page.
    // A file of no known type is left to it: it may be a script to run.
    if (!response.file || response.contentType != "application/octet-stream")
        head += "X-Content-Type-Options: nosniff\r\n";
    if (!response.location.empty()) head += "Location: " + response.location + "\r\n";
    head += "\r\n";
    return head;
}

}  // namespace corvalis
