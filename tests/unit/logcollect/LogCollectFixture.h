#pragma once
// A temporary install root (config, log, task directory, manual fake clock)
// with the engine knowing model LogCollect; helpers for log files, archives
// and component scripts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "lib/Linux/log/LogCollect.h"
#include "lib/common/task/Task.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/upgrade/ExternalResource.h"
#include "tests/unit/tasks/TaskFixture.h"

class LogCollectTest : public TaskRootTest {
protected:
    void SetUp() override {
        TaskRootTest::SetUp();
        AgentContext::install(std::make_shared<AgentContext>());
        LibAdapter::setOLVUClassPath(Json::parse(R"({
            "LogCollect": {"class": "lib.Linux.log.LogCollect.LogCollect", "keys": ""}
        })"));
        registerLogCollectClasses(LibAdapter::registry());
        ExternalResource::resetForTest();
    }
    void TearDown() override {
        EXPECT_TRUE(LogCollect::waitIdle(60)) << "a collection did not end";
        ExternalResource::resetForTest();
        AgentContext::install(nullptr);
        TaskRootTest::TearDown();
    }

    // POST of model LogCollect through the engine: {"status", "message"}.
    static Json post(const Json& body) { return LibAdapter::libRequestInterface("LogCollect", "POST", body); }

    // A valid "Olvu" request to a server that is never reached.
    static Json olvuBody() {
        return Json{{"Type", "Olvu"},       {"TargetDevice", "127.0.0.1"}, {"MaxLogSizeMib", 0},
                    {"Protocol", "SFTP"},   {"Port", 22},                 {"User", "u"},
                    {"Password", "secret"}, {"LogPath", "/upload"},       {"UploadViaVemo", false}};
    }

    // A log file of `size` bytes of varied text.
    void logFile(const std::string& name, size_t size, char seed = 'a') {
        std::string s;
        s.reserve(size);
        unsigned x = static_cast<unsigned char>(seed);
        for (size_t i = 0; i < size; ++i) {
            x = x * 1103515245u + 12345u;
            s.push_back(i % 61 == 60 ? '\n' : static_cast<char>('!' + (x >> 16) % 90));
        }
        write("log/" + name, s);
    }

    // Installs a component script (the body of a shell script) and lists it.
    void component(const std::string& name, const std::string& body) {
        write("pkg/" + name + ".sh", "#!/bin/sh\n" + body);
        ::chmod(path("pkg/" + name + ".sh").c_str(), 0755);
        ASSERT_EQ(ExternalResource::installScript(path("pkg"), name)[0], 200);
    }

    // Members of a zip archive in order, with their contents.
    static std::vector<std::pair<std::string, std::string>> zipMembers(const std::string& file) {
        std::vector<std::pair<std::string, std::string>> out;
        int err = 0;
        zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &err);
        if (!z) return out;
        for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
            zip_stat_t st;
            zip_stat_index(z, i, 0, &st);
            std::string data(st.size, '\0');
            zip_file_t* f = zip_fopen_index(z, i, 0);
            if (f) {
                zip_fread(f, data.data(), st.size);
                zip_fclose(f);
            }
            out.emplace_back(st.name, data);
        }
        zip_close(z);
        return out;
    }
    static std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& members) {
        std::vector<std::string> out;
        for (const auto& m : members) out.push_back(m.first);
        return out;
    }
    static long long sizeOf(const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
    }
    static unsigned modeOf(const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    std::shared_ptr<Task> taskOf(const Json& answer) {
        return Task::getTaskById(text::pyStr(answer["message"]["TaskId"]));
    }
};
