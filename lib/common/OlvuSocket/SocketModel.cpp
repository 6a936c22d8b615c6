#include "lib/common/OlvuSocket/SocketModel.h"

#include "lib/common/text/JsonText.h"

Json SocketModel::toJson() const {
    Json obj = Json::object();
    obj["method"] = method;
    obj["modelName"] = modelName;
    obj["requestType"] = requestType;
    obj["requestData"] = requestData;
    obj["needList"] = needList;
    obj["item1"] = item1;
    obj["item2"] = item2;
    obj["item3"] = item3;
    obj["item4"] = item4;
    obj["func"] = func;
    obj["requestToken"] = requestToken;
    return obj;
}

std::string SocketModel::getSocketInfo() const { return text::jsonDumps(toJson()); }

SocketModel SocketModel::getSockModel(const Json& obj) {
    SocketModel m;
    if (!obj.is_object()) return m;
    auto take = [&obj](const char* key, Json dflt = nullptr) {
        auto it = obj.find(key);
        return it == obj.end() ? dflt : *it;
    };
    m.method = take("method");
    m.modelName = take("modelName");
    m.requestType = take("requestType");
    m.requestData = take("requestData");
    m.needList = take("needList", false);
    m.item1 = take("item1");
    m.item2 = take("item2");
    m.item3 = take("item3");
    m.item4 = take("item4");
    m.func = take("func");
    m.requestToken = take("requestToken");
    return m;
}

std::string SocketModel::textOf(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
