/*
 * Base fixture that gives each test its own directory tree and makes it the root CommonMethods
 * works from.
 */
#pragma once
// A temporary install root for the tests of the shared helpers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "tests/support/TempDir.h"

class TempRoot : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root_ + "/config");
        // Also drops results the helpers kept under an earlier test's root.
        CommonMethods::setProjectAbsolutePath(root_);
    }
    std::string path(const std::string& rel) const { return tmp_.file(rel); }
    void write(const std::string& rel, const std::string& content) const { tmp_.write(rel, content); }
    std::string read(const std::string& rel) const { return tmp_.read(rel); }
    TempDir tmp_{"olvu_common"};
    // Initialised from tmp_, so it has to be declared after it.
    std::string root_ = tmp_.str();
};
