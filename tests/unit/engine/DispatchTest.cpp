// Model dispatch: reads, requests, named methods and their result objects.
#include "EngineFixture.h"

using Dispatch = EngineTest;

// A list read answers the ids as a plain array, while an item read answers an object of
// attributes. Port 0000:01:00.0 is set up without a Speed, yet its answer carries Speed as null,
// so a missing attribute keeps its key. An id that is not among the ports gives 404 with a text as
// the message.
TEST_F(Dispatch, ListAndItemReadsAnswerItemsAndAttributes) {
    setPorts({{"0000:00:1c.0_0000:01:00.0", {{"Name", "eth0"}, {"LinkStatus", "Up"}}},
              {"0000:00:1c.0_0000:01:00.1", {{"Name", "eth1"}}}});
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Nic", true),
              res(200, Json::array({"0000:00:1c.0_0000:01:00.0", "0000:00:1c.0_0000:01:00.1"})));
    Json one = LibAdapter::libRESTfulGetInterface("Nic", false, items("0000:00:1c.0_0000:01:00.0"));
    EXPECT_EQ(one, res(200, Json{{"Name", "eth0"}, {"LinkStatus", "Up"}, {"Speed", nullptr}}));
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Nic", false, items("nope")),
              res(404, "The resource does not exist."));
}

// Pins how each kind of failure turns into a status. The same unknown model answers 500 on a
// socket read, 404 on a request and a bare [code, text] pair on a named call, so callers of the
// three entries cannot share one check.
TEST_F(Dispatch, ResultObjectRules) {
    struct Case {
        const char* what;
        Json got;
        Json want;
    };
    // Every call runs here, in the order written, while the array is being built; the loop below
    // only compares stored answers. A new case therefore runs against whatever state the cases
    // above it left. An error code from the class does not survive a request: the POST with Fail
    // yields a 500 pair but is answered with 400, keeping the text. An exception thrown during a
    // read does become 500.
    const Case cases[] = {
        {"unknown model, socket read", LibAdapter::libRESTfulGetInterface("Foo"), res(500, "Model name:Foo is not found.")},
        {"absent model", LibAdapter::libRESTfulGetInterface(nullptr), res(500, "Model name:None is not found.")},
        {"unknown model, request", LibAdapter::libRequestInterface("Foo", "POST", nullptr),
         res(404, "Model name:Foo is not found.")},
        {"unknown model, typed request", LibAdapter::libRESTfulInterface("Foo", "POST", nullptr),
         res(404, "Model name:Foo is not found.")},
        {"unknown model, named call", LibAdapter::callClassFunc("Foo", "x"), Json::array({500, "Model name:Foo is not found."})},
        {"no type", LibAdapter::libRESTfulInterface("Nic", nullptr, nullptr), res(400, "Request type can not be none.")},
        {"no type, request", LibAdapter::libRequestInterface("Nic", nullptr, nullptr), res(400, "Unsupported request type.")},
        {"START through typed", LibAdapter::libRESTfulInterface("Nic", "START", nullptr), res(400, "Request type:START is not support.")},
        {"PUT", LibAdapter::libRequestInterface("Nic", "PUT", nullptr), res(400, "Request type:PUT is not support.")},
        {"no method", LibAdapter::libRequestInterface("OS", "POST", nullptr), res(404, "Function name:postRequest is not found.")},
        {"data list", LibAdapter::libRequestInterface("Nic", "POST", "[1]"), res(400, "Request data is not json.")},
        {"error pair -> 400", LibAdapter::libRequestInterface("Nic", "POST", nullptr), res(400, "The request data cannot be empty.")},
        {"500 pair -> 400", LibAdapter::libRequestInterface("Nic", "POST", Json{{"Fail", 1}}),
         res(400, "Failed to create a task. Cause: busy")},
        {"raise -> 500", LibAdapter::libRESTfulGetInterface("StorageControllers"), res(500, "device vanished")},
        {"construction fails", LibAdapter::libRESTfulGetInterface("Broken"), res(500, "cannot construct")},
        {"no keys", LibAdapter::libRESTfulGetInterface("NoKeys"), res(500, "'keys'")},
        {"getObjDict", LibAdapter::libRESTfulGetInterface("Statistics", false, items("x")),
         res(200, Json{{"Name", "eth0"}, {"RxPackets", 10}})},
        {"bare object", LibAdapter::libRESTfulGetInterface("OS"),
         res(200, Json{{"HostName", "host1"}, {"Vendor", "Linux"}, {"FaultDetailStatus", 0}})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Both calls are identical, but the first answer names just the class and the second the full
// dotted path. The first lookup thus leaves state behind that changes the next answer, and
// swapping or dropping a line breaks the test.
TEST_F(Dispatch, UnresolvedClassNamesClassThenPath) {
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Missing"), res(404, "Class name:Nowhere is not found."));
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Missing"), res(404, "Class name:lib.Linux.nowhere.Nowhere is not found."));
}

// The body goes in as JSON text and comes back merged into the answer, which makes visible what
// the method was given: the item level arrives as Port, and neither User nor Password may appear
// in the message.
TEST_F(Dispatch, RequestsPassDataFirstAndHideCredentials) {
    Json r = LibAdapter::libRESTfulInterface("Nic", "POST", R"({"User": "u", "Password": "p", "LinkStatus": "Up"})",
                                             false, items("port1"));
    ASSERT_EQ(r["status"], 200);
    EXPECT_FALSE(r["message"].contains("User"));
    EXPECT_FALSE(r["message"].contains("Password"));
    EXPECT_EQ(r["message"]["TaskId"], "8002");
    EXPECT_EQ(r["message"]["Port"], "port1");
    // Success pair of a request: 200 with the attributes.
    EXPECT_EQ(LibAdapter::libRequestInterface("StorageControllers", "START", nullptr),
              res(200, Json{{"Started", true}, {"Data", nullptr}}));
    // The request type selects the method name, STOP giving stopRequest just as POST gives
    // postRequest. This class answers START but has no method for STOP, hence 404 and not the 400
    // of an unsupported type.
    EXPECT_EQ(LibAdapter::libRequestInterface("StorageControllers", "STOP", nullptr),
              res(404, "Function name:stopRequest is not found."));
    // GET through the typed request goes to the read path.
    setPorts({{"a", {{"Name", "eth0"}}}});
    EXPECT_EQ(LibAdapter::libRESTfulInterface("Nic", "GET", nullptr, true), res(200, Json::array({"a"})));
}

// A plain nlohmann parse accepts a repeated key and keeps the last value, here "b", so the refusal
// needs a check of its own. Only the status is fixed; the wording of the message is left open.
TEST_F(Dispatch, DuplicateKeysInRequestDataAreRefused) {
    Json r = LibAdapter::libRequestInterface("Nic", "POST", R"({"User": "a", "User": "b"})");
    EXPECT_EQ(r["status"], 400);
    EXPECT_NE(r["message"], "OK");
}

TEST_F(Dispatch, NamedMethodsOnlyFromTheTableWithArityChecked) {
    // With a method name given, the read hands back the method's own result without the status and
    // message wrapper. Both levels arrive as separate arguments, so the count is 2.
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Nic", false, items("a", "b"), "countArgs"),
              Json::array({2, Json::array({"a", "b"})}));
    // A level after an absent one is never passed.
    EXPECT_EQ(LibAdapter::callClassFunc("Nic", "countArgs", items(nullptr, "x")), Json::array({0, Json::array()}));
    EXPECT_EQ(LibAdapter::callClassFunc("Nic", "secretMethod"), Json::array({404, "Function name:secretMethod is not found."}));
    EXPECT_EQ(LibAdapter::callClassFunc("Nic", "~FakeNic"), Json::array({404, "Function name:~FakeNic is not found."}));
    // getBdfKeys takes no arguments, as the call without items below shows. One surplus item must
    // end in a 500 pair instead of being dropped silently.
    Json wrong = LibAdapter::callClassFunc("Nic", "getBdfKeys", items("extra"));
    ASSERT_TRUE(wrong.is_array());
    EXPECT_EQ(wrong[0], 500);
    // Keys and pass count are set before the call.
    EXPECT_EQ(LibAdapter::callClassFunc("Nic", "getBdfKeys"), Json::array({"0x0200", 0}));
    // A read of a method with too many items is a 500 with the text.
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("OS", false, items("x"))["status"], 500);
}

// The string "true" does not count as the boolean, so item a is read. Had it been taken as a list
// request, the message would be an array and the lookup of Name would throw.
TEST_F(Dispatch, NeedListThatIsNotABooleanReadsTheItem) {
    setPorts({{"a", {{"Name", "eth0"}}}});
    Json r = LibAdapter::libRESTfulGetInterface("Nic", "true", items("a"));
    EXPECT_EQ(r["message"]["Name"], "eth0");
}

TEST_F(Dispatch, UpgradeBooleanPassesUnchanged) {
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Upgrade", false, {}, "isUpgAllowStop"), Json(true));
}

// An instance appears with the first getResourceInfo for its key and is reused by later ones: the
// second call passes 7, and the same object then reports 7 as its cycle count. Deleting it makes
// the lookup null again, and an unknown model also gives null, not an error.
TEST_F(Dispatch, LongLivedInstancesPerResourceKey) {
    setPorts({{"a", {{"Name", "eth0"}}}});
    EXPECT_EQ(LibAdapter::getClassObjectByItems("Nic", items("a")), nullptr);
    LibAdapter::getResourceInfo("Nic", "All", false, false, items("a"));
    auto first = LibAdapter::getClassObjectByItems("Nic", items("a"));
    ASSERT_NE(first, nullptr);
    LibAdapter::getResourceInfo("Nic", "All", false, false, items("a"), 7);
    EXPECT_EQ(LibAdapter::getClassObjectByItems("Nic", items("a")), first);
    EXPECT_EQ(first->cyclesTimes(), 7);
    LibAdapter::deleteClassObjectByItems("Nic", items("a"));
    EXPECT_EQ(LibAdapter::getClassObjectByItems("Nic", items("a")), nullptr);
    EXPECT_EQ(LibAdapter::getClassObjectByItems("Foo", items("a")), nullptr);
}

TEST_F(Dispatch, AgentTokenReadMakesAndPublishesAToken) {
    startEngine();
    // The read's answer is an empty object; the token itself is reachable only through
    // BaseLibAdapter.
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("OlvuToken"), res(200, Json::object()));
    Json token = BaseLibAdapter::getOlvuToken();
    ASSERT_TRUE(token.is_string());
    EXPECT_EQ(token.get<std::string>().size(), 64u);
    EXPECT_EQ(token.get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
    LibAdapter::libRESTfulGetInterface("OlvuToken");
    EXPECT_NE(BaseLibAdapter::getOlvuToken(), token);
    // Calling the method by name returns a token directly, and that string differs from the one
    // published at that moment.
    Json sub = LibAdapter::callClassFunc("OlvuToken", "regernateToken");
    EXPECT_TRUE(sub.is_string());
    EXPECT_NE(sub, BaseLibAdapter::getOlvuToken());
}

TEST_F(Dispatch, InitResourcesLoadsTheShippedModelMap) {
    auto fresh = std::make_shared<AgentContext>();
    AgentContext::install(fresh);
    CommonMethods::setProjectAbsolutePath(OLVU_SOURCE_DIR);
    registerOlvuTokenClasses(LibAdapter::registry());
    // Loading a second time must succeed as well, so initResources may be repeated on the same
    // context.
    EXPECT_TRUE(LibAdapter::initResources());
    EXPECT_TRUE(LibAdapter::initResources());
    Json map = LibAdapter::getOLVUClassPath();
    EXPECT_TRUE(map.contains("BeforeTimer"));
    EXPECT_TRUE(map.contains("AfterTimer"));
    EXPECT_EQ(BaseLibAdapter::getVemoSmsInfo(), Json::array({"Sms", "1"}));
    EXPECT_EQ(BaseLibAdapter::getOlvuToken(), "");
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("OlvuToken")["status"], 200);
}
