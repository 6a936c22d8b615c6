/*
 * Checks the per-id upgrade entries kept by UpgradeStatus and how each change is mirrored into the
 * Task passed along with it. The entries are static, so the fixture resets them around every test
 * in addition to the task registry. Most calls take the numeric task id to find the entry and a
 * raw Task pointer to update, while the shared pointer in the test keeps the task alive.
 */
#include "TaskFixture.h"
#include "lib/common/upgrade/GlobalVariable.h"

namespace {

class tasksUpgradeStatus : public TaskRootTest {
protected:
    void SetUp() override {
        TaskRootTest::SetUp();
        UpgradeStatus::resetForTest();
    }
    // Undoes SetUp in reverse order, so the entries go before the task registry and clock do.
    void TearDown() override {
        UpgradeStatus::resetForTest();
        TaskRootTest::TearDown();
    }
};

TEST_F(tasksUpgradeStatus, ProgressIsCutAndMirroredIntoTheTask) {
    auto task = Task::createTaskObj("Driver").task;
    ASSERT_TRUE(task);
    long long id = task->getTaskId();
    // Creates the entry that setProgressInfo needs; for an id without one it throws, as the last
    // check of this test shows.
    UpgradeStatus::initUpgradeInfo(id);
    UpgradeStatus::setStatus(UpgradeStatus::s_uploading, id, task.get());
    struct Case {
        Json progress;
        Json expect;
    };
    // Fractions are cut, not rounded: 56.78 gives "56" and the text "62.5" gives "62". Numbers and
    // numeric text both end up as text, and null stays null.
    const Case cases[] = {{56.78, "56"}, {100, "100"}, {"40", "40"}, {"62.5", "62"}, {"", nullptr}, {nullptr, nullptr}};
    for (const auto& c : cases) {
        UpgradeStatus::setProgressInfo(id, c.progress, "copying", "one log line", task.get());
        EXPECT_EQ(task->getField("Progress"), c.expect) << c.progress;
        auto info = UpgradeStatus::getUpgradeInfo(id);
        ASSERT_TRUE(info);
        EXPECT_EQ((*info)["Progress"], c.expect) << c.progress;
    }
    EXPECT_EQ(task->getField("Message"), "copying");
    // A single log line is wrapped into a list for MessageArgs, while the entry's Log keeps it as
    // plain text.
    EXPECT_EQ(task->getField("MessageArgs"), Json::array({"one log line"}));
    EXPECT_EQ((*UpgradeStatus::getUpgradeInfo(id))["Log"], "one log line");
    // A list is taken over as it is, not wrapped a second time.
    UpgradeStatus::setProgressInfo(id, 10, "m", Json::array({"a", "b"}), task.get());
    EXPECT_EQ(task->getField("MessageArgs"), Json::array({"a", "b"}));

    EXPECT_THROW(UpgradeStatus::setProgressInfo(4242, 1, "m"), std::out_of_range);
}

TEST_F(tasksUpgradeStatus, StatusWordsAndSeverity) {
    auto task = Task::createTaskObj("Software").task;
    long long id = task->getTaskId();
    // No initUpgradeInfo call comes first here, yet getStatus finds the id further down.
    UpgradeStatus::setStatus(UpgradeStatus::s_finished, id, task.get());
    EXPECT_EQ(task->getField("TaskState"), "finished");
    EXPECT_EQ(task->getField("Severity"), "OK");
    UpgradeStatus::setStatus(UpgradeStatus::s_exception, id, task.get());
    // Severity follows the status: the same task goes from OK to Warning.
    EXPECT_EQ(task->getField("Severity"), "Warning");
    // Status words are compared with their case: "Exception" has a capital, "finished" and "error"
    // have none.
    EXPECT_EQ(UpgradeStatus::getStatus(id), "Exception");

    auto other = Task::createTaskObj("Firmware").task;
    long long oid = other->getTaskId();
    UpgradeStatus::initUpgradeInfo(oid);
    // One call sets the status, the log text and the message of both the entry and the task.
    // Progress was not reported before, so it stays null.
    UpgradeStatus::setErrorMsg(UpgradeStatus::s_error, "Install failed.", oid, other.get());
    EXPECT_EQ(other->getField("TaskState"), "error");
    EXPECT_EQ(other->getField("Severity"), "Warning");
    EXPECT_EQ(other->getField("MessageArgs"), Json::array({"Install failed."}));
    Json info = *UpgradeStatus::getUpgradeInfo(oid);
    EXPECT_EQ(info["Status"], "error");
    EXPECT_TRUE(info["Progress"].is_null());
    EXPECT_EQ(info["Log"], "Install failed.");
}

TEST_F(tasksUpgradeStatus, EntryZeroAndUnknownIds) {
    // Entry 0 exists right after a reset and reads as done, whereas other ids have nothing until
    // they are set up.
    EXPECT_EQ(UpgradeStatus::getStatus(0), "done");
    EXPECT_EQ(*UpgradeStatus::getUpgradeInfo(0), Json::parse(R"({"Status": "done"})"));
    // An unknown id gives an empty optional, so callers must test the result before dereferencing
    // it.
    EXPECT_FALSE(UpgradeStatus::getUpgradeInfo(6002));
    EXPECT_FALSE(UpgradeStatus::getStatus(6002));
    UpgradeStatus::setObjectAndType("x", "Driver", 6002);  // ignored
    UpgradeStatus::setObjectAndType("NIC", "Driver", 0);
    // What is returned is a copy: changing it must not reach the stored entry.
    Json copy = *UpgradeStatus::getUpgradeInfo(0);
    copy["Object"] = "changed";
    EXPECT_EQ((*UpgradeStatus::getUpgradeInfo(0))["Object"], "NIC");
    EXPECT_EQ(TransferPortocol::getDefaultPort("SFTP"), 22);
    // -1 stands for a type that has no default port.
    EXPECT_EQ(TransferPortocol::getDefaultPort("CDROM"), -1);
}

}  // namespace
