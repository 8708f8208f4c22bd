#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/IntakeFixture.h"

namespace corvalis::test {
namespace {

using namespace std::string_literals;

constexpr const char* octetStream = "application/octet-stream";
constexpr const char* notFoundPage =
    "<html><head><title>Error</title></head><body><h1>Not Found</h1></body></html>";

// What the host has registered for an extension (the last registration
// wins), read here on its own so the test does not lean on MimeTable.
std::string hostRegisteredType(const std::string& extension) {
    std::ifstream in("/etc/mime.types");
    std::string line, found = octetStream;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string type, word;
        if (!(words >> type)) continue;
        while (words >> word)
            if (word == extension) found = type;
    }
    return found;
}

// A data log of about 300 KB whose lines all differ, so a chunk sent twice,
// dropped or out of order shows in the body.
std::string bigDataLog() {
    std::string log;
    for (int i = 0; log.size() < 300000; ++i)
        log += "2024-03-01 " + std::to_string(100000 + i) + ",21." + std::to_string(i % 10) +
               ",3950\r\n";
    return log;
}

// Every byte value, NUL included, behind a JPEG start.
std::string binaryPicture() {
    std::string bytes = "\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0"s;
    for (int round = 0; round < 3; ++round)
        for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
}

void expectClosingReply(const RawReply& reply) {
    auto it = reply.headers.find("connection");
    EXPECT_EQ(it == reply.headers.end() ? "(none)" : it->second, "close");
}

// The program folder is a subfolder of the temporary folder, so that files
// beside it exist just outside it and a way out would find something.
class FileServing : public IntakeFixture {
protected:
    void SetUp() override {
        programFolder = folder.path() + "/Corvalis";
        const std::string& program = programFolder;

        inside("HighChart.htm", "<html><body>chart</body></html>");
        inside("page.html", "<html>page</html>");
        inside("PAGE.HTM", "<html>PAGE</html>");
        inside("my chart.htm", "<html>mine</html>");
        inside("Data/HCDataFile.txt", bigDataLog());
        inside("Data/HCDataFile.20240301", "2024-03-01 10:00:00,20.5,3960\r\n");
        inside("photo.jpg", binaryPicture());
        inside("js/highstock.js", "var chart = 1;\n");
        inside("corvalis", "\x7f\x45LF\2\1\1\0\0\0"s);
        inside("v1.2/LICENSE", "licence text\n");
        inside("empty.txt", "");
        inside("d.json", "{}");
        inside("corvalis.ini", "[Server]\nPort=80\n[Mail]\nPassword=secret\n");
        // Copies of the settings file, hidden files and the program's own
        // temporary files hold the mail account too.
        for (const char* copy : {"corvalis.ini~", "corvalis.ini.bak", ".corvalis.ini.swp",
                                 ".HighChart.htm.tmp-Ab12Cd", ".git/config", "Data/.hidden"})
            inside(copy, "Password=secret\n");
        folder.write("x.txt", "outside");
        folder.write("outside/secret.txt", "outside too");
        folder.write("Corvalis-old/x.txt", "a copy beside the folder");

        namespace fs = std::filesystem;
        fs::create_symlink(folder.path() + "/x.txt", program + "/leak.txt");
        fs::create_symlink(folder.path() + "/outside", program + "/out");
        fs::create_symlink("corvalis.ini", program + "/settings.txt");
        fs::create_symlink("Data/HCDataFile.txt", program + "/latest.txt");
        fs::create_symlink("js", program + "/scripts");
        fs::create_symlink(".corvalis.ini.swp", program + "/swap.txt");

        IntakeFixture::SetUp();
    }

    void inside(const std::string& relative, const std::string& content) {
        folder.write("Corvalis/" + relative, content);
    }

    [[nodiscard]] std::string fileBytes(const std::string& relative) const {
        return readFile(programFolder + "/" + relative);
    }
};

TEST_F(FileServing, ServesFilesWithTheirTypeLengthAndBytes) {
    const std::string jsType = hostRegisteredType("js");
    EXPECT_TRUE(jsType == "text/javascript" || jsType == "application/javascript" ||
                jsType == octetStream)
        << jsType;

    struct Case {
        const char* method;
        const char* target;
        const char* file;
        std::string type;
    };
    const std::vector<Case> cases = {
        {"GET", "/HighChart.htm", "HighChart.htm", "text/html"},
        {"GET", "/page.html", "page.html", "text/html"},
        {"GET", "/PAGE.HTM", "PAGE.HTM", "text/html"},
        {"GET", "/Data/HCDataFile.txt", "Data/HCDataFile.txt", "text/plain"},
        {"GET", "/photo.jpg", "photo.jpg", "image/jpeg"},
        {"GET", "/js/highstock.js", "js/highstock.js", jsType},
        {"GET", "/Data/HCDataFile.20240301", "Data/HCDataFile.20240301", octetStream},
        {"GET", "/corvalis", "corvalis", octetStream},
        // The dot of a folder name is no extension of the file.
        {"GET", "/v1.2/LICENSE", "v1.2/LICENSE", octetStream},
        {"GET", "/empty.txt", "empty.txt", "text/plain"},
        // The host's table also lists whole suffixes ("syft.json"); the one
        // for the bare extension is what a .json file is.
        {"GET", "/d.json", "d.json", hostRegisteredType("json")},
        // A link to a file or folder inside the program folder is followed.
        {"GET", "/latest.txt", "Data/HCDataFile.txt", "text/plain"},
        {"GET", "/scripts/highstock.js", "js/highstock.js", jsType},
        // Separators and escapes as a browser or the transmitter may send them.
        {"GET", "/js\\highstock.js", "js/highstock.js", jsType},
        {"GET", "//js/./highstock.js", "js/highstock.js", jsType},
        {"GET", "/my+chart.htm", "my chart.htm", "text/html"},
        {"GET", "/High%43hart.htm", "HighChart.htm", "text/html"},
        // ".." is resolved on the text, so a detour that ends inside is fine.
        {"GET", "/nothing/../HighChart.htm", "HighChart.htm", "text/html"},
        {"GET", "/js/../../Corvalis/HighChart.htm", "HighChart.htm", "text/html"},
        // A lone '?' carries no parameter, so this is still a file request.
        {"GET", "/HighChart.htm?", "HighChart.htm", "text/html"},
        // Only a GET with parameters is a reading; these ask for the file.
        {"POST", "/HighChart.htm", "HighChart.htm", "text/html"},
        {"POST", "/HighChart.htm?id=T1&leftaxis=30", "HighChart.htm", "text/html"},
        {"POST", "/Data/HCDataFile.txt", "Data/HCDataFile.txt", "text/plain"},
        {"HEAD", "/HighChart.htm", "HighChart.htm", "text/html"},
        {"HEAD", "/HighChart.htm?id=T1&leftaxis=30", "HighChart.htm", "text/html"},
        {"HEAD", "/Data/HCDataFile.txt", "Data/HCDataFile.txt", "text/plain"},
        {"HEAD", "/photo.jpg", "photo.jpg", "image/jpeg"},
    };
    ASSERT_GT(fileBytes("Data/HCDataFile.txt").size(), 4u * 65536u);
    settings.set(Setting::ID, "T1");

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const std::string bytes = fileBytes(c.file);
        auto reply = get(port(), c.target, c.method);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.headers["content-type"], c.type);
        EXPECT_EQ(reply.headers["content-length"], std::to_string(bytes.size()));
        if (std::string(c.method) == "HEAD")
            EXPECT_EQ(reply.body.size(), 0u);
        else
            EXPECT_TRUE(reply.body == bytes)
                << "body of " << reply.body.size() << " bytes, file of " << bytes.size();
        expectClosingReply(reply);
    }
    EXPECT_EQ(reading().LeftAxisText, "");
}

// A name with dots of its own in the host's table is a suffix of a whole
// name: it never sets the type of the extension it ends in.
TEST(MimeTable, ATypeComesFromTheHostsRowForTheLastExtensionAlone) {
    TempFolder folder;
    const std::string table = folder.write("mime.types",
                                           "# type    extensions\n"
                                           "application/json\t\tjson\n"
                                           "application/vnd.syft+json\tsyft.json\n"
                                           "application/x-bundle\tbundle tar.gz\n"
                                           "text/x-own\t\tOWN\n");
    const MimeTable types(table);
    struct Case {
        const char* name;
        const char* type;
    };
    for (const Case& c :
         {Case{"d.json", "application/json"}, Case{"sbom.syft.json", "application/json"},
          Case{"a.bundle", "application/x-bundle"}, Case{"a.tar.gz", "application/x-gzip"},
          Case{"notes.own", "text/x-own"}, Case{"syft", octetStream}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(types.GetMIMEType(c.name), c.type);
    }
}

TEST_F(FileServing, NothingOutsideTheFilesOfTheFolderIsServed) {
    std::string deepPath;
    while (deepPath.size() < 5000) deepPath += "/abcdefgh";
    const std::string targets[] = {
        "/nothing.htm",
        "",
        "*",
        "/",
        "/js",
        "/js/",
        "/..",
        // The way out, in the forms a client can spell it.
        "/../x.txt",
        "/%2e%2e/x.txt",
        "/%2e%2e%2fx.txt",
        "/js/../../x.txt",
        "/..\\x.txt",
        "/js\\..\\..\\x.txt",
        "/..%5Cx.txt",
        "/js%5C..%5C..%5Cx.txt",
        "/x=/../../x.txt",
        "/../outside/secret.txt",
        // Its name starts with the program folder's name, but it is beside it.
        "/../Corvalis-old/x.txt",
        // An escaped NUL is dropped, it does not cut the name short.
        "/..%00/x.txt",
        "/HighChart.htm%00.txt",
        // A raw NUL would cut the name short where the system reads it.
        std::string("/HighChart.htm\0.png", 19),
        // Links that lead out of the folder.
        "/leak.txt",
        "/out/secret.txt",
        "/out",
        // The settings file holds the mail password.
        "/corvalis.ini",
        "/./corvalis.ini",
        "/js/../corvalis.ini",
        "//corvalis.ini",
        "\\corvalis.ini",
        "/corvalis%2eini",
        "/settings.txt",
        "/corvalis.ini~",
        "/corvalis.ini.bak",
        "/.corvalis.ini.swp",
        "/.HighChart.htm.tmp-Ab12Cd",
        "/.git/config",
        "/Data/.hidden",
        "/js/../.git/config",
        "/swap.txt",
        // Names the host cannot resolve count as missing.
        "/" + std::string(300, 'a') + ".htm",
        deepPath + "/x.htm",
    };
    ASSERT_EQ(readFile(folder.path() + "/x.txt"), "outside");
    ASSERT_FALSE(fileBytes("corvalis.ini").empty());

    for (const auto& target : targets) {
        for (const char* method : {"GET", "HEAD", "POST"}) {
            SCOPED_TRACE(std::string(method) + " " + target.substr(0, 60));
            auto reply = get(port(), target, method);
            const std::string expected = std::string(method) == "POST" ? notFoundPage : "";
            EXPECT_EQ(reply.status, 404);
            EXPECT_EQ(reply.reason, "Not Found");
            EXPECT_EQ(reply.body, expected);
            EXPECT_EQ(reply.headers["content-length"], std::to_string(expected.size()));
            expectClosingReply(reply);
        }
    }
    EXPECT_EQ(std::string(notFoundPage).size(), 77u);
}

TEST_F(FileServing, GetWithAQueryIsAReadingNotAFile) {
    settings.set(Setting::ID, "T1");
    auto reply = get(port(), "/HighChart.htm?v=2");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["content-length"], "0");
    EXPECT_EQ(reply.body, "");
    expectClosingReply(reply);
}

TEST_F(FileServing, RequestsItCannotTakeEndWithoutReply) {
    // A request line and a header line of exactly 16384 characters; the
    // extra separators resolve away.
    const std::string longLine = "GET " + std::string(16358, '/') + "HighChart.htm HTTP/1.1";
    const std::string longHeader = "X-Pad: " + std::string(16377, 'a');
    ASSERT_EQ(longLine.size(), 16384u);
    ASSERT_EQ(longHeader.size(), 16384u);

    struct Case {
        const char* what;
        std::string request;
    };
    const Case cases[] = {
        {"PUT", "PUT /HighChart.htm HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"},
        {"DELETE", "DELETE /HighChart.htm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"no blank", "GET\r\nHost: 127.0.0.1\r\n\r\n"},
        {"no blank before target", "GET/HighChart.htm\r\n\r\n"},
        {"request line over the limit", "GET /" + longLine.substr(4) + "\r\n\r\n"},
        {"header line over the limit",
         "GET /HighChart.htm HTTP/1.1\r\n" + longHeader + "a\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(port());
        ASSERT_TRUE(client.connected());
        client.send(c.request);
        EXPECT_TRUE(client.closedWithoutReply(std::chrono::seconds(5)));
    }

    const std::string atLimit[] = {
        longLine + "\r\nHost: 127.0.0.1\r\n\r\n",
        "GET /HighChart.htm HTTP/1.1\r\n" + longHeader + "\r\n\r\n",
    };
    for (const auto& request : atLimit) {
        auto reply = exchange(port(), request);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, fileBytes("HighChart.htm"));
    }

    // A line at the limit whose CR and LF come in different reads is still
    // answered: the CR that waits for its LF is no character of the line.
    for (const auto& request : atLimit) {
        const auto cr = request.find("\r\n", 16000);  // the end of the long line
        RawClient client(port());
        ASSERT_TRUE(client.connected());
        client.send(request.substr(0, cr + 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.send(request.substr(cr + 1));
        auto reply = client.receive();
        EXPECT_EQ(reply.status, 200) << request.substr(0, 40);
    }
}

}  // namespace
}  // namespace corvalis::test
