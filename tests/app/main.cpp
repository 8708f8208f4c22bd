#include <gtest/gtest.h>

#include <QApplication>

// The window's tests need an application object; they run on Qt's offscreen
// platform so that no display is needed.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
