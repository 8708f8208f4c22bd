/*
 * Registers the program's own options and Qt's with one parser, then settles the outcome in a
 * fixed order: a refused line first, then help, then version, then a normal start. A normal start
 * returns before an application object is made here, leaving that to the caller. The other three
 * outcomes print through a short-lived QCoreApplication and return an exit status.
 */
#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

#include "app/MainMenu.h"

namespace corvalis {

namespace {

// The options QGuiApplication and QApplication read themselves, the first
// with a value. A session manager restarts the program with -session.
constexpr const char* qtOptionsWithValue[] = {
    "platform",
    "platformpluginpath",
    "platformtheme",
    "plugin",
    "qmljsdebugger",
    "qwindowgeometry",
    "qwindowicon",
    "qwindowtitle",
    "session",
    "display",
    "geometry",
    "title",
    "name",
    "icon",
    "style",
    "stylesheet",
    "qdevicepixelratio",
};
// These take no value, so a word after one counts as a positional argument and the line is
// refused.
constexpr const char* qtFlags[] = {"reverse", "nograb", "dograb", "sync", "widgetcount"};

void print(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
}

}  // namespace

CommandLine readCommandLine(int argc, char* argv[]) {
    // QCoreApplication::arguments() needs an application object, so argv is converted here. The
    // program's name stays in front because parse() skips the first entry.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Takes the readings of a Wi-Fi temperature transmitter, logs them, draws\n"
                       "their chart and serves it. Without options it opens its window."));
    // Qt's options are written with one dash.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption service(
        QStringLiteral("service"),
        QStringLiteral("Runs without a window: the server, the chart page, the alerts\n"
                       "and the daily trim work as usual, and every message goes to\n"
                       "standard error."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Shows the program's version."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Shows this help."));
    parser.addOptions({service, version, help});
    for (const char* name : qtOptionsWithValue) {
        QCommandLineOption option(QString::fromLatin1(name));
        // A value name is what makes the parser take the next word as the value. Without it,
        // "-platform offscreen" would leave "offscreen" as a positional argument and be refused
        // below.
        option.setValueName(QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : qtFlags) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    QString refused;
    if (!parser.parse(arguments))
        refused = parser.errorText();
    else if (!parser.positionalArguments().isEmpty())
        refused = QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments()[0]);
    // With --help and --version both given, only the help is printed.
    const bool helpAsked = refused.isEmpty() && parser.isSet(help);
    const bool versionAsked = refused.isEmpty() && !helpAsked && parser.isSet(version);
    if (refused.isEmpty() && !helpAsked && !versionAsked) return {parser.isSet(service), {}};

    // The help names the program as it was called, which needs an
    // application object; one without a window needs no display.
    int count = argc;
    // The constructor takes the count by reference, so it gets a local that outlives app, and argc
    // stays untouched.
    const QCoreApplication app(count, argv);
    if (versionAsked) {
        print(stdout, QStringLiteral("Corvalis %1\n").arg(QString::fromLatin1(VersionText)));
        return {false, 0};
    }
    if (helpAsked) {
        print(stdout, parser.helpText());
        return {false, 0};
    }
    // Problem and usage go to standard error, so standard output stays empty on a refused line.
    print(stderr, QStringLiteral("Corvalis: ") + refused + QLatin1Char('\n') + parser.helpText());
    return {false, 2};
}

}  // namespace corvalis
