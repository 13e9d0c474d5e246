// A QApplication for the GoogleTest suites of the shell, made before the first test and destroyed
// after the last (offscreen, as the suites run). Header only: the suites that include it link Qt.
#pragma once

#include <QApplication>

#include <gtest/gtest.h>

class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override { application = new QApplication(argc, argv); }
    void TearDown() override
    {
        delete application;
        application = nullptr;
    }

private:
    int argc = 1;
    char name[16] = "quillvex_tests";
    char* argv[2] = {name, nullptr};
    QApplication* application = nullptr;
};

// One per suite executable: `QUILLVEX_QT_APPLICATION_FOR_TESTS;` at namespace scope.
#define QUILLVEX_QT_APPLICATION_FOR_TESTS                                                             \
    const auto* const quillvex_qt_environment =                                                     \
        ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment)
