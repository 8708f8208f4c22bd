/*
 * Maps a file name to a MIME type by its extension alone, without opening the file. The
 * constructor fills types_ from the built-in table first and then from the host's types file, so
 * the host's entries win where both name an extension. GetMIMEType only reads the map afterwards.
 * Both the host's entries and the lookups pass through fileExtension, which keeps their keys in
 * one form: a leading dot and lower-case ASCII letters.
 */
#include "intake/MimeTable.h"

#include <fstream>
#include <sstream>

namespace corvalis {

namespace {

// A row's extension goes into the map exactly as written, without passing through fileExtension.
// It must therefore be lower case and start with a dot, or no lookup will ever find it.
struct BuiltInType {
    const char* extension;
    const char* type;
};

// Common extensions. Scripts (.js) are left to the host's table on purpose.
constexpr BuiltInType builtInTypes[] = {
    {".323", "text/h323"},
    {".aac", "audio/aac"},
    {".aif", "audio/x-aiff"},
    {".aifc", "audio/x-aiff"},
    {".aiff", "audio/x-aiff"},
    {".asf", "video/x-ms-asf"},
    {".asx", "video/x-ms-asf"},
    {".au", "audio/basic"},
    {".avi", "video/x-msvideo"},
    {".bas", "text/plain"},
    {".bcpio", "application/x-bcpio"},
    {".bin", "application/octet-stream"},
    {".bmp", "image/bmp"},
    {".bz2", "application/x-bzip2"},
    {".c", "text/plain"},
    {".cab", "application/vnd.ms-cab-compressed"},
    {".cat", "application/vnd.ms-pki.seccat"},
    {".cdf", "application/x-netcdf"},
    {".cer", "application/x-x509-ca-cert"},
    {".class", "application/java-vm"},
    {".cpio", "application/x-cpio"},
    {".crl", "application/pkix-crl"},
    {".crt", "application/x-x509-ca-cert"},
    {".csh", "application/x-csh"},
    {".css", "text/css"},
    {".csv", "text/csv"},
    {".dcr", "application/x-director"},
    {".der", "application/x-x509-ca-cert"},
    {".dir", "application/x-director"},
    {".dll", "application/x-msdownload"},
    {".doc", "application/msword"},
    {".dot", "application/msword"},
    {".dvi", "application/x-dvi"},
    {".dxr", "application/x-director"},
    {".eps", "application/postscript"},
    {".etx", "text/x-setext"},
    {".evy", "application/envoy"},
    {".exe", "application/x-msdownload"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gtar", "application/x-gtar"},
    {".gz", "application/x-gzip"},
    {".h", "text/plain"},
    {".hdf", "application/x-hdf"},
    {".hlp", "application/winhlp"},
    {".hqx", "application/mac-binhex40"},
    {".hta", "application/hta"},
    {".htc", "text/x-component"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".htt", "text/webviewhtml"},
    {".ico", "image/x-icon"},
    {".ief", "image/ief"},
    {".jfif", "image/pjpeg"},
    {".jpe", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".json", "application/json"},
    {".latex", "application/x-latex"},
    {".lha", "application/octet-stream"},
    {".lzh", "application/octet-stream"},
    {".m3u", "audio/x-mpegurl"},
    {".m4a", "audio/mp4"},
    {".man", "application/x-troff-man"},
    {".mdb", "application/x-msaccess"},
    {".me", "application/x-troff-me"},
    {".mht", "message/rfc822"},
    {".mhtml", "message/rfc822"},
    {".mid", "audio/mid"},
    {".midi", "audio/mid"},
    {".mov", "video/quicktime"},
    {".mp2", "video/mpeg"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mpa", "video/mpeg"},
    {".mpe", "video/mpeg"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},
    {".ms", "application/x-troff-ms"},
    {".nc", "application/x-netcdf"},
    {".nws", "message/rfc822"},
    {".oda", "application/oda"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ogg", "audio/ogg"},
    {".p10", "application/pkcs10"},
    {".p12", "application/x-pkcs12"},
    {".p7b", "application/x-pkcs7-certificates"},
    {".p7c", "application/x-pkcs7-mime"},
    {".p7m", "application/x-pkcs7-mime"},
    {".p7s", "application/x-pkcs7-signature"},
    {".pbm", "image/x-portable-bitmap"},
    {".pdf", "application/pdf"},
    {".pfx", "application/x-pkcs12"},
    {".pgm", "image/x-portable-graymap"},
    {".png", "image/png"},
    {".pnm", "image/x-portable-anymap"},
    {".pot", "application/vnd.ms-powerpoint"},
    {".ppm", "image/x-portable-pixmap"},
    {".pps", "application/vnd.ms-powerpoint"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".ps", "application/postscript"},
    {".qt", "video/quicktime"},
    {".ra", "audio/x-pn-realaudio"},
    {".ram", "audio/x-pn-realaudio"},
    {".ras", "image/x-cmu-raster"},
    {".rgb", "image/x-rgb"},
    {".rmi", "audio/mid"},
    {".roff", "application/x-troff"},
    {".rtf", "application/rtf"},
    {".rtx", "text/richtext"},
    {".sh", "application/x-sh"},
    {".shar", "application/x-shar"},
    {".sit", "application/x-stuffit"},
    {".snd", "audio/basic"},
    {".src", "application/x-wais-source"},
    {".sv4cpio", "application/x-sv4cpio"},
    {".svg", "image/svg+xml"},
    {".swf", "application/x-shockwave-flash"},
    {".t", "application/x-troff"},
    {".tar", "application/x-tar"},
    {".tcl", "application/x-tcl"},
    {".tex", "application/x-tex"},
    {".tgz", "application/x-compressed"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".tr", "application/x-troff"},
    {".tsv", "text/tab-separated-values"},
    {".txt", "text/plain"},
    {".uls", "text/iuls"},
    {".ustar", "application/x-ustar"},
    {".vcf", "text/x-vcard"},
    {".wav", "audio/x-wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".wmf", "application/x-msmetafile"},
    {".wri", "application/x-mswrite"},
    {".xbm", "image/x-xbitmap"},
    {".xhtml", "application/xhtml+xml"},
    {".xla", "application/vnd.ms-excel"},
    {".xls", "application/vnd.ms-excel"},
    {".xml", "text/xml"},
    {".xpm", "image/x-xpixmap"},
    {".xwd", "image/x-xwindowdump"},
    {".z", "application/x-compress"},
    {".zip", "application/zip"},
};

}  // namespace

// Gives the last dot of the name and what follows it, in lower case, or empty text when there is
// no dot. "Photo.JPG" gives ".jpg" and "a.tar.gz" gives ".gz". A name that begins with its only
// dot counts as all extension, so ".profile" gives ".profile", and a name ending in a dot gives
// just ".".
std::string fileExtension(std::string_view fileName) {
    // The directory part is cut off before the search for a dot, because a dot in a folder's name
    // is no extension: "site.d/readme" gives empty text, not ".d/readme". Both slash and backslash
    // count as separators on every platform.
    auto slash = fileName.find_last_of("/\\");
    auto name = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(name.substr(dot));
    // Only A to Z are changed, by arithmetic and not by the locale, so the same name gives the
    // same key on every host and bytes outside ASCII stay as they are.
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// A types file that cannot be opened is not an error: the first getline fails, the loop is skipped
// and the built-in types remain.
MimeTable::MimeTable(const std::string& hostTypesFile) {
    // This has to run before the file is read, since assigning through the index replaces an
    // earlier entry. For the same reason a later line of the file overrides an earlier one for the
    // same extension.
    for (const auto& row : builtInTypes) types_[row.extension] = row.type;

    // Each line: a type, then the extensions it covers, without dots. A
    // name with dots of its own ("syft.json") is a whole suffix, not an
    // extension: taken as one, its last part would give every ".json" file
    // that name's type.
    std::ifstream in(hostTypesFile);
    std::string line;
    while (std::getline(in, line)) {
        // A hash sign starts a comment wherever it stands, so what precedes it on the line still
        // counts.
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string type, ext;
        // Blank lines and lines holding only a comment have no first word and are passed over. The
        // type itself is taken as written, with no check of its form.
        if (!(words >> type)) continue;
        // A line "text/javascript js MJS" sets ".js" and ".mjs": the dot is put in front and
        // fileExtension lowers the letters. A line with a type but no extensions adds nothing, and
        // a word skipped for its dot does not stop the words after it from being read.
        while (words >> ext)
            if (ext.find('.') == std::string::npos) types_[fileExtension("." + ext)] = type;
    }
}

// The name may carry a path and letters of either case, since fileExtension handles both.
std::string MimeTable::GetMIMEType(std::string_view fileName) const {
    // Uses find and not the index operator, which would add an entry for each unknown extension
    // and could not be used in a const method.
    auto it = types_.find(fileExtension(fileName));
    // An extension in neither source gets the general type for arbitrary bytes, so the caller
    // always has a type to send. A name without a dot looks up empty text, for which the built-in
    // table has no row.
    return it == types_.end() ? "application/octet-stream" : it->second;
}

}  // namespace corvalis
