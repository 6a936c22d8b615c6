// Results, resource objects and request data.
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "lib/common/CommonMethods/CommonDetail.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/CommonMethods/LocalLog.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/CommonMethods/ResultPair.h"

namespace {

// Turns results, attribute objects and request text into JSON, and copies request members into an
// existing object or dictionary. Request data passes through parseObject, checkParams tests it for
// required names, and fullJsonToDict or fullJsonToObject takes over the accepted members;
// getDictFromRequestData runs the dictionary route from end to end. The steps inside that route
// report trouble by throwing, and getDictFromRequestData turns the exceptions into a pair with
// code 1, against code 0 for success. Objects with "status" and "message" are built separately, by
// getJsonError and getJsonErrorByArray.
bool isWholeNumber(const Json& v) { return v.is_number_integer(); }

// Parses request text into an object; nothing for text that is not a JSON object.
std::optional<Json> parseObject(const Json& jsonString) {
    if (jsonString.is_object()) return jsonString;
    if (!jsonString.is_string()) return std::nullopt;
    auto parsed = text::jsonLoads(jsonString.get_ref<const std::string&>());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

// Walks the attributes depth first and writes into one flat object, so the attributes of a nested
// object land beside those of its parent and a later equal name overwrites an earlier one. The
// path set holds the objects on the current branch of the recursion, not those visited before: an
// object reachable from two siblings is rendered for both, and only a true cycle is cut.
void renderInto(const AttrObject& obj, Json& out, std::unordered_set<const AttrObject*>& path) {
    path.insert(&obj);
    for (const auto& name : obj.attrNames()) {
        if (AttrObject::isInternalName(name)) continue;
        // "OEM_Info" is written as "Info"; lookups on obj still need the full name.
        const std::string outName = name.starts_with("OEM_") ? name.substr(4) : name;
        if (auto nested = obj.getNested(name)) {
            if (path.count(nested.get())) continue;  // a cycle renders nothing more
            // A nested object with its own dictionary counts as already rendered: its members are
            // merged under their own keys, without the name filter and prefix removal above.
            if (auto own = nested->getObjDict()) {
                if (own->is_object()) {
                    for (auto it = own->begin(); it != own->end(); ++it) out[it.key()] = it.value();
                } else {
                    out[outName] = *own;
                }
            } else {
                renderInto(*nested, out, path);
            }
            continue;
        }
        const Json* v = obj.getAttr(name);
        out[outName] = v ? *v : Json(nullptr);
    }
    path.erase(&obj);
}

}  // namespace

Json CommonMethods::getJsonError(int status, const Json& message) {
    Json out = Json::object();
    out["status"] = status;
    out["message"] = message;
    return out;
}

// Null becomes an empty message with the default status, an object passes through unchanged, and a
// value that is not a code and message array becomes the message itself. For an array, [0, m] and
// [200, m] keep defaultStatus, [404, m] gives NOT_EXIST, and another whole number such as [500, m]
// gives ERROR.
Json CommonMethods::getJsonErrorByArray(const Json& result, int defaultStatus) {
    if (result.is_null()) return getJsonError(defaultStatus, "");
    if (result.is_object()) return result;
    if (result.is_array() && result.size() >= 2 && isWholeNumber(result[0])) {
        int status = defaultStatus;
        const Json& code = result[0];
        // The code is compared at its full 64-bit width; narrowed to a 32-bit int first,
        // 4294967496 would pass for 200.
        const bool ok = code.is_number_unsigned() ? (code.get<unsigned long long>() == 0 ||
                                                     code.get<unsigned long long>() == 200)
                                                  : (code.get<long long>() == 0 || code.get<long long>() == 200);
        const bool notFound = code.is_number_unsigned() ? code.get<unsigned long long>() == 404
                                                        : code.get<long long>() == 404;
        if (notFound)
            status = NOT_EXIST;
        else if (!ok)
            status = ERROR;
        return getJsonError(status, result[1]);
    }
    return getJsonError(defaultStatus, result);
}

Json CommonMethods::getJsonInfo(const AttrObject& classObj) {
    if (auto own = classObj.getObjDict()) return *own;
    Json out = Json::object();
    std::unordered_set<const AttrObject*> path;
    renderInto(classObj, out, path);
    return out;
}

// Members are set one at a time, so a throw leaves those before the refused one in place. Input
// that is not an object is only logged, even with throwExcept set.
void CommonMethods::fullJsonToObject(AttrObject& obj, const Json& jsonString, bool throwExcept) {
    auto data = parseObject(jsonString);
    if (!data) {
        commonlog::debug("Invalid jsonString, cannot convert to dictionary.");
        return;
    }
    const auto declared = obj.bindableFields();
    for (auto it = data->begin(); it != data->end(); ++it) {
        const std::string& key = it.key();
        const Json& value = it.value();
        bool bindable = false;
        if (!AttrObject::isInternalName(key)) {
            // Declared fields decide alone when the object has them: an undeclared name is refused
            // even if an attribute of that name is held, and an empty type list admits every
            // value.
            if (declared) {
                for (const auto& f : *declared) {
                    if (f.name != key) continue;
                    if (f.types.empty()) {
                        bindable = true;
                    } else {
                        for (auto t : f.types) bindable = bindable || commondetail::typeAccepts(t, value);
                    }
                    break;
                }
            } else if (const Json* held = obj.getAttr(key)) {
                // Without declarations the value now held sets the type. Null gives no hint and
                // admits everything, and numbers replace each other, so a held 5 can become 7.5.
                bindable = held->is_null() || commondetail::typeAccepts(held->type(), value) ||
                           (held->is_number() && value.is_number());
            }
        }
        if (!bindable) {
            if (throwExcept) throw std::invalid_argument("Invalid parameter: " + key + ".");
            continue;
        }
        obj.setAttr(key, value);
    }
}

// The keys already in dic are the list of accepted names; values are replaced whole, without a
// type check. With dic {"a":1} and input {"a":"x","b":2}, a becomes "x" and b is skipped, or
// throws when throwExcept is set.
void CommonMethods::fullJsonToDict(Json& dic, const Json& jsonString, bool throwExcept) {
    auto data = parseObject(jsonString);
    if (!data) {
        commonlog::debug("Invalid jsonString, cannot convert to dictionary.");
        return;
    }
    if (!dic.is_object()) {
        if (throwExcept && !data->empty()) throw std::invalid_argument("Invalid parameter: " + data->begin().key() + ".");
        return;
    }
    for (auto it = data->begin(); it != data->end(); ++it) {
        if (dic.contains(it.key())) {
            dic[it.key()] = it.value();
        } else if (throwExcept) {
            throw std::invalid_argument("Invalid parameter: " + it.key() + ".");
        }
    }
}

Json CommonMethods::checkJsonData(const Json& jsonData) {
    if (jsonData.is_null() || jsonData.is_object() || (jsonData.is_string() && jsonData.get_ref<const std::string&>().empty()))
        return pair(0, jsonData);
    if (!jsonData.is_string()) return pair(1, "Request data is not json.");

    // A linear read that notes a member name repeated within one object (the
    // first object to close with a repeated name decides the message); text
    // nested past the fixed depth or holding more members and elements than
    // a request may is refused before a tree is built.
    std::optional<std::string> duplicate;
    text::JsonReadOptions options;
    options.maxItems = text::JSON_MAX_REQUEST_ITEMS;
    auto read = text::jsonLoads(jsonData.get_ref<const std::string&>(), options, nullptr, &duplicate);
    if (!read) return pair(1, "Request data is not json.");
    Json parsed = std::move(*read);
    if (!parsed.is_object()) return pair(1, "Request data is not json.");
    if (duplicate) return pair(1, "Duplicate attributes: " + *duplicate + ".");
    return pair(0, parsed);
}

// The count is tested before the names, which decides the message: for names a and b, {"a":1}
// reports that 2 parameters are needed, while {"a":1,"c":2} reports that b is needed. Extra
// members are accepted here.
void CommonMethods::checkParams(const Json& jsonData, const std::vector<std::string>& nameList) {
    const size_t have = (jsonData.is_object() || jsonData.is_array()) ? jsonData.size() : 0;
    if (have < nameList.size())
        throw std::invalid_argument("Invalid parameter, need " + std::to_string(nameList.size()) +
                                    " parameters at least.");
    for (const auto& name : nameList) {
        if (!jsonData.is_object() || !jsonData.contains(name))
            throw std::invalid_argument("Invalid parameter, " + name + " is needed.");
    }
}

// convertedDict is both template and result: its keys must be filled in beforehand, because
// fullJsonToDict refuses names it does not hold.
Json CommonMethods::getDictFromRequestData(const Json& requestData, Json* convertedDict,
                                           const std::optional<std::vector<std::string>>& nameList) {
    // An empty object is data: it fails the parameter checks below.
    const bool empty = requestData.is_null() ||
                       (requestData.is_string() && requestData.get_ref<const std::string&>().empty());
    if (empty) return pair(1, "The request data cannot be empty.");
    if (!convertedDict || !convertedDict->is_object()) return pair(1, "Request data is invalid.");
    try {
        auto data = parseObject(requestData);
        if (!data) throw std::runtime_error("request data is not an object");
        if (nameList) checkParams(*data, *nameList);
        fullJsonToDict(*convertedDict, *data, true);
    } catch (const std::exception& e) {
        const std::string what = e.what();
        // The words "Invalid parameter" mark messages meant for the caller, so checkParams and
        // fullJsonToDict must keep them in their exceptions. Other exception text is replaced by
        // the general message.
        if (what.find("Invalid parameter") != std::string::npos) return pair(1, what);
        return pair(1, "Invalid parameter.");
    }
    return pair(0, "Get dict from requestData successfully.");
}
