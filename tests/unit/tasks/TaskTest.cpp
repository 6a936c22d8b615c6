/*
 * Drives Task through creation, finishing, clean-up, restart and stop requests, and checks both
 * the answers and the files left under log/tasks. The counter in taskConf.json decides the next
 * id, so several tests rewrite that file to steer numbering. Tasks are finished through
 * finishAndClean, which steps the fake clock over the clean-up wait. The last two tests reach the
 * same registry from outside, through Linux::Task and through LibAdapter by class name.
 */
#include <sys/stat.h>

#include <thread>

#include "TaskFixture.h"
#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "lib/Linux/task/Task.h"
#include "lib/common/file/ZipFile.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/Regex.h"

namespace {

class tasksStore : public TaskRootTest {
protected:
    std::shared_ptr<Task> create(const std::string& type, bool restart = false, Task::StopAction a = nullptr) {
        TaskResult r = Task::createTaskObj(type, restart, std::move(a));
        EXPECT_EQ(r.code, 200) << r.message;
        return r.task;
    }
    // Finishes a task and lets its clean-up timer run out.
    void finishAndClean(const std::shared_ptr<Task>& t) {
        // Sampled before finishTask, so the loop below ends only when something new waits on the
        // clock. Advancing the clock without that check could run ahead of the clean-up timer, and
        // waitCleanedUp might then hang.
        long before = clock->waits();
        t->finishTask();
        while (clock->waits() == before) std::this_thread::yield();
        // The timer is waiting but fake time has not moved yet, so the task must still be in
        // place.
        EXPECT_FALSE(t->isCleanedUp());
        advancePastCleanup();
        t->waitCleanedUp();
    }
    static mode_t modeOf(const std::string& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        // Drops the file type bits, so the result compares directly with values such as 0640.
        return st.st_mode & 07777;
    }
};

TEST_F(tasksStore, IdsShareOneCounterAcrossTypes) {
    auto log = create("Log");
    auto conf = create("Configuration");
    // An id is a digit for the type followed by the shared number padded to three digits. The
    // first Log task gets 6 and 002; the Configuration task created next gets 8 and 003.
    EXPECT_EQ(log->getTaskIdText(), "6002");
    EXPECT_EQ(conf->getTaskIdText(), "8003");
    EXPECT_EQ(log->getTaskId(), 6002);
    // Compared as exact text, which also fixes the key order, the spacing and the counter being
    // stored as a string.
    EXPECT_EQ(read("log/tasks/taskConf.json"), R"({"maxTaskIdNum": "3", "OlvuTaskStartTime": ""})");
    EXPECT_EQ(modeOf(path("log/tasks/taskConf.json")), 0640u);
    EXPECT_EQ(modeOf(path("log/tasks")), 0750u);
    EXPECT_EQ(modeOf(path("log/tasks/6002")), 0750u);
    EXPECT_EQ(log->getTaskLogPath(), path("log/tasks/6002"));

    Json d = *log->getObjDict();
    std::vector<std::string> keys;
    for (auto& [k, v] : d.items()) keys.push_back(k);
    // Vector equality checks the order of the fields as well as their presence.
    EXPECT_EQ(keys, Task::fieldNames());
    EXPECT_EQ(d["Name"], "Log Task");
    EXPECT_EQ(d["Severity"], "OK");
    EXPECT_EQ(d["Resolution"], "Wait until the upgrade is complete.");
    EXPECT_EQ(d["MessageId"], "Olvu.1.0.UpgradeComponent");
    EXPECT_TRUE(d["EndTime"].is_null());
    // Stays null until setTaskState is called; creating a task sets no state.
    EXPECT_TRUE(d["TaskState"].is_null());
    ASSERT_TRUE(d["StartTime"].is_string());
    // The zone offset needs a sign and a colon, as in +08:00.
    text::Regex timeForm("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}");
    EXPECT_TRUE(timeForm.fullmatch(d["StartTime"].get<std::string>()));
}

TEST_F(tasksStore, NamesAndUnknownType) {
    const std::pair<const char*, const char*> cases[] = {
        {"Driver", "Upgarde Driver Task"},   {"Firmware_Shell", "Upgarde Firmware_Shell Task"},
        {"Software", "Upgarde Software Task"}, {"Firmware", "Upgarde Firmware Task"},
        {"File", "Upload File Task"},
    };
    for (auto [type, name] : cases) EXPECT_EQ(create(type)->getField("Name"), name) << type;
    // An unsupported type is answered with a code, a message and a null task instead of an
    // exception, so callers must check before using the task.
    TaskResult bad = Task::createTaskObj("Foo");
    EXPECT_EQ(bad.code, 400);
    EXPECT_EQ(bad.message, "taskType Foo is not support.");
    EXPECT_EQ(bad.task, nullptr);
}

TEST_F(tasksStore, OlvuTaskIsAlways1001AndHeldUntilCleanedUp) {
    auto olvu = create("Olvu");
    EXPECT_EQ(olvu->getTaskIdText(), "1001");
    Json stored = *text::jsonLoads(read("log/tasks/taskConf.json"));
    EXPECT_EQ(stored["OlvuTaskStartTime"], olvu->getField("StartTime"));
    // The fixed id leaves the counter at 1. This is why the first numbered task in the other tests
    // gets 002.
    EXPECT_EQ(stored["maxTaskIdNum"], "1");

    // The id is held as long as the first task has not been cleaned up. There is no second number
    // to fall back on, so the request is refused.
    TaskResult again = Task::createTaskObj("Olvu");
    EXPECT_EQ(again.code, 400);
    EXPECT_EQ(again.message, "Task id '1001' is unavailable.");

    finishAndClean(olvu);
    EXPECT_EQ(create("Olvu")->getTaskIdText(), "1001");
}

TEST_F(tasksStore, NumbersWrapAfter999AndSkipUsedOnes) {
    // From 998 the next number is 999. After that counting starts over, and the second Log task
    // gets 002.
    write("log/tasks/taskConf.json", R"({"maxTaskIdNum": "998", "OlvuTaskStartTime": ""})");
    EXPECT_EQ(create("Log")->getTaskIdText(), "6999");
    EXPECT_EQ(create("Log")->getTaskIdText(), "6002");
    write("log/tasks/taskConf.json", R"({"maxTaskIdNum": "999", "OlvuTaskStartTime": ""})");
    // 6002 holds number 002, but ids are per type: 8002 is free.
    EXPECT_EQ(create("Configuration")->getTaskIdText(), "8002");
    write("log/tasks/taskConf.json", R"({"maxTaskIdNum": "999", "OlvuTaskStartTime": ""})");
    // Counting starts over once more, but 6002 belongs to a Log task that is still active, so the
    // search moves on to 003.
    EXPECT_EQ(create("Log")->getTaskIdText(), "6003");
}

TEST_F(tasksStore, StoredNumberAbove999RefusesAllButOlvu) {
    // 1000 is past the three-digit range. Unlike 999 it does not wrap: every numbered type tried
    // here is refused.
    write("log/tasks/taskConf.json", R"({"maxTaskIdNum": "1000", "OlvuTaskStartTime": ""})");
    for (const char* type : {"Log", "Driver", "Configuration"}) {
        TaskResult r = Task::createTaskObj(type);
        EXPECT_EQ(r.code, 400);
        EXPECT_EQ(r.message, "Cannot find available task id.");
    }
    EXPECT_EQ(create("Olvu")->getTaskIdText(), "1001");
    // The Olvu start time is stored without touching the counter.
    EXPECT_EQ((*text::jsonLoads(read("log/tasks/taskConf.json")))["maxTaskIdNum"], "1000");
}

TEST_F(tasksStore, UnreadableStoreFallsBackToTheNumberInMemory) {
    create("Log");  // 6002, memory now 2
    // Three kinds of damage: text that is no JSON, JSON that is no object, and an object whose
    // counter is not a number. In each case a task is still created and the store is written anew.
    for (const char* bad : {"{not json", "[1, 2]", R"({"maxTaskIdNum": "abc"})"}) {
        write("log/tasks/taskConf.json", bad);
        auto t = create("Log");
        ASSERT_TRUE(t) << bad;
        Json stored = *text::jsonLoads(read("log/tasks/taskConf.json"));
        // Takes the number back out of the id: "6003" loses its type digit, "003" becomes 3, and
        // "3" must be what the store holds. Comparing this way keeps the check independent of how
        // many rounds ran before.
        EXPECT_EQ(stored["maxTaskIdNum"], std::to_string(std::stoi(t->getTaskIdText().substr(1)))) << bad;
        EXPECT_EQ(stored["OlvuTaskStartTime"], "");
    }
}

TEST_F(tasksStore, FinishedTaskIsZippedAndStaysReadable) {
    auto t = create("Log");
    // A file in a subdirectory makes the directory worth archiving and lets the test check the
    // paths inside the zip.
    write("log/tasks/6002/sub/out.txt", "collected");
    // An archive from an earlier use of the same id. It is made read-only below, as finished
    // archives are, so clean-up has to replace a file that an ordinary user could not open for
    // writing.
    write("log/tasks/backup/6002.zip", "old zip");
    ::chmod(path("log/tasks/backup/6002.zip").c_str(), 0440);
    t->setTaskState(Task::s_completed);
    finishAndClean(t);

    EXPECT_FALSE(exists("log/tasks/6002"));
    ASSERT_TRUE(exists("log/tasks/backup/6002.zip"));
    EXPECT_EQ(modeOf(path("log/tasks/backup/6002.zip")), 0440u);
    // Unpacking proves the replacement, since the old content was not a zip at all. Entries are
    // relative to the task directory: sub/out.txt, without a leading 6002.
    ASSERT_TRUE(ZipFile::unzip_file(path("log/tasks/backup/6002.zip"), path("unz")));
    EXPECT_EQ(read("unz/sub/out.txt"), "collected");

    // Still listed and readable; the id is free again.
    EXPECT_EQ(Task::getTaskIds(), std::vector<std::string>{"6002"});
    EXPECT_TRUE(Task::getTaskById("6002")->getField("EndTime").is_string());
    EXPECT_TRUE(Task::isTaskIdAvailable("6002"));
}

TEST_F(tasksStore, EmptyTaskDirectoryIsRemovedWithoutZip) {
    auto t = create("Configuration");
    // Directories without a file in them count as empty, however deep they go.
    std::filesystem::create_directories(path("log/tasks/8002/a/b"));
    finishAndClean(t);
    EXPECT_FALSE(exists("log/tasks/8002"));
    EXPECT_FALSE(exists("log/tasks/backup/8002.zip"));
}

TEST_F(tasksStore, ReusedIdReplacesRecordInPlace) {
    write("log/tasks/taskConf.json", R"({"maxTaskIdNum": "998", "OlvuTaskStartTime": ""})");
    auto first = create("Log");  // 6999
    create("Driver");            // 2002
    // The id can be given out again only after clean-up, so the first task must be finished before
    // the counter is set back.
    finishAndClean(first);
    // Setting the counter back to 998 makes the next Log number 999 again, which forces the reuse
    // of 6999.
    write("log/tasks/taskConf.json", R"({"maxTaskIdNum": "998", "OlvuTaskStartTime": ""})");
    auto second = create("Log");
    EXPECT_EQ(second->getTaskIdText(), "6999");
    // The new record takes over the place of the old one: 6999 stays ahead of 2002 although it was
    // created later.
    EXPECT_EQ(Task::getTaskIds(), (std::vector<std::string>{"6999", "2002"}));
    EXPECT_EQ(Task::getTaskById("6999"), second);
}

TEST_F(tasksStore, RestartBacksUpLeftoversAndContinuesNumbering) {
    auto a = create("Log");                    // 6002
    create("Configuration");                   // 8003
    write("log/tasks/6002/result.log", "x");   // left with a file
    write("log/tasks/stray.txt", "file");
    write("log/tasks/backup/6002.zip", "stale");
    a->setTaskState(Task::s_running);

    // Only the state in memory goes; the directories and taskConf.json stay on disk, as they would
    // after a real restart.
    Task::resetForTest();  // a new process: registry and memory gone
    auto b = create("Driver");
    // Archiving the leftovers can still be running when createTaskObj returns, so the file checks
    // below must wait for it.
    Task::waitBackupDone();
    // The stored counter was 3, from 6002 and 8003, so numbering goes on with 004 although the
    // registry is empty.
    EXPECT_EQ(b->getTaskIdText(), "2004");
    EXPECT_EQ(Task::getTaskIds(), std::vector<std::string>{"2004"});
    EXPECT_FALSE(exists("log/tasks/6002"));
    EXPECT_FALSE(exists("log/tasks/8003"));  // empty: removed, no zip
    EXPECT_FALSE(exists("log/tasks/backup/8003.zip"));
    ASSERT_TRUE(ZipFile::unzip_file(path("log/tasks/backup/6002.zip"), path("unz")));
    EXPECT_EQ(read("unz/result.log"), "x");
    EXPECT_EQ(modeOf(path("log/tasks/backup/6002.zip")), 0440u);
    // Only task directories are moved to the backup. A plain file, the store itself and the
    // directory of the task just created must survive.
    EXPECT_TRUE(exists("log/tasks/stray.txt"));
    EXPECT_TRUE(exists("log/tasks/2004"));
    EXPECT_TRUE(exists("log/tasks/taskConf.json"));
}

TEST_F(tasksStore, OlvuRestartTakesTheStoredStartTime) {
    auto olvu = create("Olvu");
    Json start = olvu->getField("StartTime");
    Task::resetForTest();
    // Moves the time on by an hour, so a start time taken afresh could not equal the stored one by
    // chance.
    clock->advance(3600);
    auto again = create("Olvu", true);
    EXPECT_EQ(again->getField("StartTime"), start);

    // Without a stored time: the status-change time of the upgrade log with
    // the new record's own offset.
    Task::resetForTest();
    write("log/tasks/taskConf.json", R"({"maxTaskIdNum": "5", "OlvuTaskStartTime": ""})");
    // The file gets its status-change time from the real file system, not from the fake clock, so
    // the time read from it differs from the first start time.
    write("log/OlvuUpgradeLog", "Olvu upgraded successfully");
    auto third = create("Olvu", true);
    std::string s = third->getField("StartTime").get<std::string>();
    // 25 is the length of date, T, time and offset: 10 + 1 + 8 + 6.
    ASSERT_GE(s.size(), 25u);
    EXPECT_NE(s, start.get<std::string>());
    // Restart does not store a new start time.
    EXPECT_EQ((*text::jsonLoads(read("log/tasks/taskConf.json")))["OlvuTaskStartTime"], "");
}

TEST_F(tasksStore, StopRequestAnswers) {
    // The action's return value is a pair of code and message, and postRequest must hand it back
    // unchanged. This task gets id 6002, the one without an action 8003.
    auto withStop = create("Log", false, [] { return Json::array({200, "Stop task successfully."}); });
    auto noStop = create("Configuration");
    Linux::Task model;
    struct Case {
        Json data;
        Json expect;
    };
    // The rows follow the checks from the outside in: no data, no members, no TaskId, an unknown
    // id, a task without a stop action, and a task that stops. The id with path parts is just
    // another unknown id and is echoed in the message.
    const Case cases[] = {
        {nullptr, Json::array({400, "Request data is None."})},
        {Json::object(), Json::array({400, "Invalid parameter, need 1 parameters at least."})},
        {Json{{"Other", 1}}, Json::array({400, "Invalid parameter, TaskId is needed."})},
        {Json{{"TaskId", "9999"}}, Json::array({404, "TaskId 9999 is not found."})},
        {Json{{"TaskId", "../../etc"}}, Json::array({404, "TaskId ../../etc is not found."})},
        {Json{{"TaskId", "8003"}}, Json::array({400, "Task[8003] can not support stop."})},
        {Json{{"TaskId", "6002"}}, Json::array({200, "Stop task successfully."})},
    };
    for (const auto& c : cases) {
        CallArgs args;
        args.data = c.data;
        EXPECT_EQ(model.postRequest(args), c.expect) << c.data;
    }
}

TEST_F(tasksStore, ModelReadsThroughTheEngine) {
    auto ctx = std::make_shared<AgentContext>();
    AgentContext::install(ctx);
    // Makes the task class known to the context's registry, so that the class path bound to "Task"
    // on the next line can be resolved.
    registerTaskClasses(ctx->registry);
    LibAdapter::setOLVUClassPath(Json::parse(R"({"Task": {"class": "lib.Linux.task.Task.Task", "keys": ""}})"));

    // With true the interface lists the ids; the calls with false below ask for one task, whose id
    // is the first of four arguments.
    Json empty = LibAdapter::libRESTfulGetInterface("Task", true);
    EXPECT_EQ(empty["status"], 200);
    EXPECT_EQ(empty["message"], Json::array());

    auto t = create("Log");
    t->setTaskState(Task::s_running);
    t->setTaskProgress("40");
    t->setTaskMessageArgs(Json::array({"a"}));
    create("File");
    Json list = LibAdapter::libRESTfulGetInterface("Task", true);
    // Ids are listed in creation order. They share the counter across types, hence 6002 and then
    // 7003.
    EXPECT_EQ(list["message"], Json::array({"6002", "7003"}));
    Json one = LibAdapter::libRESTfulGetInterface("Task", false, {Json("6002"), nullptr, nullptr, nullptr});
    EXPECT_EQ(one["status"], 200);
    EXPECT_EQ(one["message"]["TaskState"], "Running");
    EXPECT_EQ(one["message"]["Progress"], "40");
    EXPECT_EQ(one["message"]["MessageArgs"], Json::array({"a"}));
    // An unknown id comes back as a status inside the reply, not as an exception.
    Json missing = LibAdapter::libRESTfulGetInterface("Task", false, {Json("Actions"), nullptr, nullptr, nullptr});
    EXPECT_EQ(missing, Json::parse(R"({"status": 404, "message": "taskId Actions is not found."})"));
    // Called by name, creation yields a pair of code and id text in place of a TaskResult. The
    // counter stood at 3, so the id is 8004.
    Json created = LibAdapter::callClassFunc("Task", "createTaskObj", {Json("Configuration"), nullptr, nullptr, nullptr});
    EXPECT_EQ(created, Json::array({200, "8004"}));
    // The context is global and outlives the test unless it is taken out here.
    AgentContext::install(nullptr);
}

}  // namespace
