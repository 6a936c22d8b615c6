/*
 * Checks the CommonMethods functions that shape replies and move JSON into and out of attribute
 * objects. The first tests turn codes and result arrays into objects with a status and a message.
 * The next ones store values in an AttrObject, render it with getJsonInfo and fill it with
 * fullJsonToObject or, for plain JSON, fullJsonToDict. The last ones look at raw request data,
 * which is checked for syntax, duplicates, size and required names. Internal attribute names are
 * left out in both directions, and a strict bind that fails keeps what it had already set.
 */
#include <gtest/gtest.h>

#include "lib/common/text/JsonText.h"

#include "lib/common/BaseLibManage/AttrObject.h"
#include "lib/common/CommonMethods/CommonMethods.h"

using CM = CommonMethods;

TEST(CommonResult, GetJsonErrorKeepsBoth) {
    EXPECT_EQ(CM::getJsonError(401, Json::array({1, "x"})), Json::parse(R"({"status": 401, "message": [1, "x"]})"));
}

TEST(CommonResult, GetJsonErrorByArrayTable) {
    struct Case {
        Json in;
        int dflt;
        int status;
        Json message;
    };
    // A first element of 0 takes the default status, so 0 with 202 gives 202, while 200 and 404
    // pass unchanged. The other codes tried, 1, 401, 500 and 800, all become 400. A third element
    // is dropped. Input that is not a pair led by a number becomes the message as a whole with the
    // default status, and null becomes an empty message.
    const Case cases[] = {
        {Json::array({0, "x"}), 200, 200, "x"},
        {Json::array({0, "x"}), 202, 202, "x"},
        {Json::array({200, "ok", "extra"}), 200, 200, "ok"},
        {Json::array({404, "gone"}), 200, 404, "gone"},
        {Json::array({500, "e"}), 200, 400, "e"},
        {Json::array({401, "e"}), 200, 400, "e"},
        {Json::array({800, "e"}), 200, 400, "e"},
        {Json::array({1, Json::array({1, 2})}), 200, 400, Json::array({1, 2})},
        {Json::array({1}), 200, 200, Json::array({1})},
        {Json::array({"a", "b"}), 200, 200, Json::array({"a", "b"})},
        {"text", 200, 200, "text"},
        {7, 200, 200, 7},
        {nullptr, 200, 200, ""},
    };
    for (const auto& c : cases) {
        const Json r = CM::getJsonErrorByArray(c.in, c.dflt);
        EXPECT_EQ(r["status"], c.status) << c.in.dump();
        EXPECT_EQ(r["message"], c.message) << c.in.dump();
    }
    // An object that already has a status and a message comes back unchanged, extra members
    // included, and its 500 is not turned into 400.
    const Json obj = Json::parse(R"({"status": 500, "message": "m", "x": 1})");
    EXPECT_EQ(CM::getJsonErrorByArray(obj), obj);
}

namespace {
// Supplies its own rendering, which getJsonInfo must use in place of the attributes held.
class Stats : public AttrObject {
public:
    std::optional<Json> getObjDict() const override { return Json::parse(R"({"Name": "eth0", "RxPackets": null})"); }
};

class Upload : public AttrObject {
public:
    Upload() {
        setAttr("Path", nullptr);
        setAttr("Count", 0);
        setAttr("_local_secret", "s");
    }
    // Returning a list makes it decide what may be bound, in place of the attributes held. An
    // empty type list accepts a value of any kind, and Any can be bound although the constructor
    // never sets it. _local_secret is listed to show that an internal name stays refused even when
    // it is declared.
    std::optional<std::vector<FieldSpec>> bindableFields() const override {
        return std::vector<FieldSpec>{{"Path", {Json::value_t::string}},
                                      {"Count", {Json::value_t::number_integer}},
                                      {"Any", {}},
                                      {"_local_secret", {}}};
    }
};
}  // namespace

TEST(CommonObject, AttrObjectKeepsFirstSetOrder) {
    AttrObject o;
    o.setAttr("b", 1);
    o.setAttr("a", 2);
    o.setAttr("b", 3);
    // Setting b a second time changes its value but not its place.
    EXPECT_EQ(o.attrNames(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(*o.getAttr("b"), 3);
    o.delAttr("b");
    EXPECT_FALSE(o.hasAttr("b"));
    EXPECT_EQ(o.attrOr("b", "d"), "d");
    EXPECT_EQ(*o.getAttr("a"), 2);
    auto n = std::make_shared<AttrObject>();
    o.setAttr("n", n);
    // A nested object is not JSON, so getAttr gives a null pointer for it and getNested has to be
    // used.
    EXPECT_EQ(o.getAttr("n"), nullptr);
    EXPECT_EQ(o.getNested("n"), n);
    EXPECT_TRUE(AttrObject::isInternalName("items"));
    EXPECT_TRUE(AttrObject::isInternalName("_local_x"));
    EXPECT_TRUE(AttrObject::isInternalName("__local__x"));
    // "items" is internal only as a whole name, while the two _local forms above work as prefixes.
    EXPECT_FALSE(AttrObject::isInternalName("itemsX"));
}

TEST(CommonObject, GetJsonInfoSkipsInternalAndStripsOem) {
    AttrObject o;
    o.setAttr("Id", "1");
    o.setAttr("_local_cache", 1);
    o.setAttr("__local__rules", 2);
    o.setAttr("items", Json::array({"a"}));
    o.setAttr("OEM_State", "on");
    o.setAttr("Nothing", nullptr);
    // The null value is rendered, not skipped, and OEM_State loses its prefix.
    EXPECT_EQ(CM::getJsonInfo(o), Json::parse(R"({"Id": "1", "State": "on", "Nothing": null})"));
}

TEST(CommonObject, GetJsonInfoMergesNestedInPlace) {
    auto health = std::make_shared<AttrObject>();
    health->setAttr("Status", "inner");
    health->setAttr("Health", "OK");
    health->setAttr("_local_x", 1);
    AttrObject o;
    o.setAttr("Id", "1");
    o.setAttr("Status", "early");
    o.setAttr("Health", health);
    o.setAttr("Later", 5);
    // Attributes are taken in the order they were set. Status is first "early", then the members
    // of the nested object are merged at the point where it is held, giving Status "inner" and
    // Health "OK", and Later follows. The attribute name under which the nested object is held
    // adds no level of its own.
    Json r = CM::getJsonInfo(o);
    // The nested member replaces the earlier outer one.
    EXPECT_EQ(r, Json::parse(R"({"Id": "1", "Status": "inner", "Health": "OK", "Later": 5})"));

    AttrObject o2;
    o2.setAttr("Health", health);
    o2.setAttr("Status", "outer");  // set later: wins
    EXPECT_EQ(CM::getJsonInfo(o2)["Status"], "outer");
}

TEST(CommonObject, GetJsonInfoUsesOwnRenderingAndSurvivesCycles) {
    Stats s;
    // Must not appear below, since the object's own rendering replaces the attributes held.
    s.setAttr("Ignored", 1);
    EXPECT_EQ(CM::getJsonInfo(s), Json::parse(R"({"Name": "eth0", "RxPackets": null})"));

    auto a = std::make_shared<AttrObject>();
    auto b = std::make_shared<AttrObject>();
    a->setAttr("A", 1);
    a->setAttr("b", b);
    b->setAttr("B", 2);
    b->setAttr("a", a);
    // On reaching a again through b, the rendering has to stop there instead of going round for
    // ever.
    EXPECT_EQ(CM::getJsonInfo(*a), Json::parse(R"({"A": 1, "B": 2})"));
    b->delAttr("a");  // break the cycle so the objects are freed
}

TEST(CommonObject, FullJsonToObjectBindsHeldAttributes) {
    AttrObject o;
    o.setAttr("A", 0);
    o.setAttr("F", 1.5);
    o.setAttr("N", nullptr);
    o.setAttr("_local_x", 0);
    o.setAttr("items", Json::array());
    // Only names the object already holds are bound. Without the strict flag the unknown Z is
    // passed over silently.
    CM::fullJsonToObject(o, Json::parse(R"({"A": 1, "Z": 2})"));
    EXPECT_EQ(*o.getAttr("A"), 1);
    EXPECT_FALSE(o.hasAttr("Z"));

    AttrObject t;
    t.setAttr("A", 0);
    try {
        // With the strict flag the first key that cannot be bound throws, and the message names
        // it.
        CM::fullJsonToObject(t, Json::parse(R"({"A": 1, "Z": 2})"), true);
        FAIL() << "no failure";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid parameter: Z.");
    }
    EXPECT_EQ(*t.getAttr("A"), 1);  // keys before the bad one stay set

    // Text form, number kinds interchangeable, null accepts anything.
    CM::fullJsonToObject(o, std::string(R"({"F": 2, "N": "x"})"));
    // F held 1.5 and still takes the integer 2, and N held null, which sets no limit on the type.
    EXPECT_EQ(*o.getAttr("F"), 2);
    EXPECT_EQ(*o.getAttr("N"), "x");
    // Internal names, wrong types.
    for (const char* bad : {R"({"_local_x": 5})", R"({"items": [1]})", R"({"A": "text"})", R"({"A": true})"}) {
        // Each of these is refused in strict mode and skipped otherwise. A boolean does not count
        // as a number, so true cannot go into A.
        EXPECT_THROW(CM::fullJsonToObject(o, Json::parse(bad), true), std::invalid_argument) << bad;
        CM::fullJsonToObject(o, Json::parse(bad), false);
    }
    EXPECT_EQ(*o.getAttr("_local_x"), 0);
    EXPECT_EQ(*o.getAttr("A"), 1);
    // Text that does not parse, or is not an object, sets nothing.
    CM::fullJsonToObject(o, std::string("{bad"), true);
    // The strict flag makes no difference here: text that is not a JSON object is ignored without
    // an exception.
    CM::fullJsonToObject(o, std::string("[1, 2]"), true);
    EXPECT_EQ(*o.getAttr("A"), 1);
}

TEST(CommonObject, FullJsonToObjectBindsOnlyDeclaredFields) {
    Upload u;
    // A plain AttrObject would let Other be bound because it is held; Upload does not declare it,
    // so the strict bind below must refuse it.
    u.setAttr("Other", 1);
    CM::fullJsonToObject(u, Json::parse(R"({"Path": "/tmp/a", "Count": 3, "Any": [1]})"), true);
    EXPECT_EQ(*u.getAttr("Path"), "/tmp/a");
    EXPECT_EQ(*u.getAttr("Count"), 3);
    EXPECT_EQ(*u.getAttr("Any"), Json::array({1}));
    struct Bad {
        const char* json;
        const char* message;
    };
    // Count is declared as an integer, so 1.5 is refused here, although a held number elsewhere
    // accepts either kind.
    for (const Bad& b : {Bad{R"({"Other": 2})", "Invalid parameter: Other."},
                         Bad{R"({"Path": 5})", "Invalid parameter: Path."},
                         Bad{R"({"Count": 1.5})", "Invalid parameter: Count."},
                         Bad{R"({"_local_secret": "x"})", "Invalid parameter: _local_secret."}}) {
        try {
            CM::fullJsonToObject(u, Json::parse(b.json), true);
            ADD_FAILURE() << b.json;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
    EXPECT_EQ(*u.getAttr("Other"), 1);
    EXPECT_EQ(*u.getAttr("_local_secret"), "s");
}

TEST(CommonObject, FullJsonToDict) {
    Json d = Json::parse(R"({"a": 1, "b": 2})");
    // The dictionary's own keys decide what may be set, so z is passed over.
    CM::fullJsonToDict(d, std::string(R"({"b": "x", "z": 1})"));
    EXPECT_EQ(d, Json::parse(R"({"a": 1, "b": "x"})"));
    EXPECT_THROW(CM::fullJsonToDict(d, Json::parse(R"({"a": 5, "z": 1})"), true), std::invalid_argument);
    // a came before the bad key and keeps its new value although the call threw.
    EXPECT_EQ(d["a"], 5);
    CM::fullJsonToDict(d, std::string("not json"), true);
    EXPECT_EQ(d["a"], 5);
}

TEST(CommonObject, CheckJsonDataTable) {
    struct Case {
        Json in;
        Json out;
    };
    // In the text where a appears twice and its second value repeats c, the message names c,
    // because the inner repetition is met before the outer one. A syntax error outweighs a
    // duplicate: the last row repeats a but is reported as not being JSON because of the trailing
    // x. The top level has to be an object, and null passes through as null.
    const Case cases[] = {
        {nullptr, Json::array({0, nullptr})},
        {Json::parse(R"({"a": 1})"), Json::parse(R"([0, {"a": 1}])")},
        {R"({"a": {"b": 1}})", Json::parse(R"([0, {"a": {"b": 1}}])")},
        {R"({"a": {"b": 1, "b": 2}})", Json::array({1, "Duplicate attributes: b."})},
        {R"({"a": 1, "a": {"c": 1, "c": 2}})", Json::array({1, "Duplicate attributes: c."})},
        {R"({"x": [{"k": 1, "k": 1}]})", Json::array({1, "Duplicate attributes: k."})},
        {"[1, 2]", Json::array({1, "Request data is not json."})},
        {"{bad", Json::array({1, "Request data is not json."})},
        {"3", Json::array({1, "Request data is not json."})},
        {Json::array({1}), Json::array({1, "Request data is not json."})},
        {R"({"": 1, "": 2})", Json::array({1, "Duplicate attributes: ."})},
        {R"({"a": 1, "b": 2, "a": 3} x)", Json::array({1, "Request data is not json."})},
    };
    for (const auto& c : cases) EXPECT_EQ(CM::checkJsonData(c.in), c.out) << c.in.dump();
}

// A request holding more members than a request may is refused before a
// tree is built; up to the bound it is read, in order.
TEST(CommonObject, CheckJsonDataBoundsTheMemberCount) {
    // Builds an object with n distinct members; body(2) gives {"k0": 0, "k1": 0}.
    auto body = [](size_t n) {
        std::string s = "{";
        for (size_t i = 0; i < n; ++i) s += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": 0";
        return s + "}";
    };
    Json ok = CM::checkJsonData(body(text::JSON_MAX_REQUEST_ITEMS));
    ASSERT_EQ(ok[0], 0);
    EXPECT_EQ(ok[1].size(), text::JSON_MAX_REQUEST_ITEMS);
    EXPECT_EQ(ok[1].begin().key(), "k0");
    EXPECT_EQ(CM::checkJsonData(body(text::JSON_MAX_REQUEST_ITEMS + 1)),
              Json::array({1, "Request data is not json."}));
    // List elements count as members do.
    std::string lists = "{\"k\": [";
    // The member k and its JSON_MAX_REQUEST_ITEMS empty lists together make one item more than the
    // bound.
    for (size_t i = 0; i < text::JSON_MAX_REQUEST_ITEMS; ++i) lists += i ? ", []" : "[]";
    EXPECT_EQ(CM::checkJsonData(lists + "]}"), Json::array({1, "Request data is not json."}));
}

TEST(CommonObject, CheckParamsAndGetDictFromRequestData) {
    EXPECT_NO_THROW(CM::checkParams(Json::parse(R"({"a": 1, "b": 2})"), {"a", "b"}));
    try {
        // The number of members is checked before their names, so one member for two names gives
        // the message about the count.
        CM::checkParams(Json::parse(R"({"a": 1})"), {"a", "b"});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid parameter, need 2 parameters at least.");
    }
    try {
        // Two members satisfy the count, so this time the missing name itself is reported.
        CM::checkParams(Json::parse(R"({"a": 1, "c": 2})"), {"a", "b"});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid parameter, b is needed.");
    }

    // The record to fill. Its keys are the names a request may set, which is why x is refused in
    // the table below.
    Json rec = Json::parse(R"({"a": null, "b": null})");
    struct Case {
        Json data;
        Json* rec;
        std::optional<std::vector<std::string>> names;
        Json out;
    };
    // The order of the checks shows in the messages: null and "" count as empty, but an empty
    // object gets as far as the count of required names. The rows share one record, and the
    // successful one comes last.
    const Case cases[] = {
        {nullptr, &rec, std::nullopt, Json::array({1, "The request data cannot be empty."})},
        {"", &rec, std::nullopt, Json::array({1, "The request data cannot be empty."})},
        {Json::object(), &rec, std::vector<std::string>{"a"}, Json::array({1, "Invalid parameter, need 1 parameters at least."})},
        {Json::parse(R"({"b": 1})"), &rec, std::vector<std::string>{"a"}, Json::array({1, "Invalid parameter, a is needed."})},
        {Json::parse(R"({"a": 1})"), nullptr, std::nullopt, Json::array({1, "Request data is invalid."})},
        {Json::parse(R"({"a": 1})"), &rec, std::vector<std::string>{"a", "b"},
         Json::array({1, "Invalid parameter, need 2 parameters at least."})},
        {Json::parse(R"({"a": 1, "x": 2})"), &rec, std::nullopt, Json::array({1, "Invalid parameter: x."})},
        {"{not json", &rec, std::nullopt, Json::array({1, "Invalid parameter."})},
        {Json::parse(R"({"a": 1, "b": 2})"), &rec, std::vector<std::string>{"a"},
         Json::array({0, "Get dict from requestData successfully."})},
    };
    for (const auto& c : cases) EXPECT_EQ(CM::getDictFromRequestData(c.data, c.rec, c.names), c.out) << c.data.dump();
    // b was set although only a was required: the names are a minimum, not a filter.
    EXPECT_EQ(rec, Json::parse(R"({"a": 1, "b": 2})"));
}
