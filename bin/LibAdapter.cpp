/*
 * Dispatches reads, requests and named calls on a model to a resource object: the model map gives
 * the class path, the class table gives the factory, and execFunc sets the object's context before
 * the method runs. Reads may be answered from the result cache. Reads that bypass the cache use an
 * instance kept per class path and key, while the other calls build a fresh object and render the
 * answer from it. The state sits in the current agent context, whose mutex guards the class table
 * and the kept instances. The model map has to be loaded by initResources or setOLVUClassPath
 * before a model can be resolved.
 */
#include "bin/LibAdapter.h"
#include "bin/ObjectOwner.h"

#include <fstream>
#include <sstream>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace {

std::shared_ptr<AgentContext> adapterCtx() { return AgentContext::current(); }


Json result(int status, const Json& message) { return CommonMethods::getJsonError(status, message); }

std::string str(const Json& v) { return text::pyStr(v); }

// The model's entry of the model map, or null when the map lacks the model.
Json modelEntry(const std::shared_ptr<AgentContext>& c, const Json& model) {
    // get<std::string>() would throw on a null or a number, so a name that is not a string counts
    // as an unknown model.
    if (!model.is_string()) return nullptr;
    auto it = c->OlvuClassPath.find(model.get<std::string>());
    // An entry that is not an object is treated like a missing one, so callers can ask it for
    // members without a type check.
    if (it == c->OlvuClassPath.end() || !it->is_object()) return nullptr;
    return *it;
}

// A failing result pair: a list whose first element is neither 0 nor 200.
bool isFailPair(const Json& r) {
    // Null, an object or an empty list counts as success. [0] and [200, "x"] pass, [404, "x"]
    // fails, and so does ["200"], because the code is compared as a number.
    if (!r.is_array() || r.empty()) return false;
    const Json& code = r[0];
    return !(code == 0 || code == 200);
}

// The string "true" and the number 1 do not count as true.
bool needListTrue(const Json& needList) { return needList.is_boolean() && needList.get<bool>(); }

// Either obj is set and has the requested method, or obj is null and error holds the answer, so
// callers need to test obj alone.
struct FuncRef {
    // Shared ownership keeps a kept instance alive during a call even when
    // deleteClassObjectByItems takes it out of the table meanwhile.
    std::shared_ptr<BaseLibClass> obj;
    Json error;  // an error object when obj is not usable
};

// Resolves the class of a class path and the method, under the engine lock
// for the class table; fresh instances are made outside it.
FuncRef getFunction(const std::string& fullPath, const std::string& method, const std::string& key,
                    bool longLived) {
    auto c = adapterCtx();
    FuncRef ref;
    // Copied out of the table under the lock, so that a fresh object can be built after the lock
    // is released.
    ResourceFactory factory;
    {
        std::lock_guard<std::mutex> g(c->mutex);
        try {
            auto it = c->OlvuClassObjs.find(fullPath);
            if (it == c->OlvuClassObjs.end()) {
                ClassEntry entry;
                // Splits at the last dot: "a.b.C" gives classPath "a.b" and className "C". A path
                // without a dot is all class name.
                size_t dot = fullPath.rfind('.');
                entry.className = dot == std::string::npos ? fullPath : fullPath.substr(dot + 1);
                entry.classPath = dot == std::string::npos ? "" : fullPath.substr(0, dot);
                entry.factory = c->registry.find(fullPath);
                // The entry is stored even when the registry has no factory for the path. Later
                // calls then fail in the branch below without asking the registry again, so a
                // class has to be registered before its first use.
                it = c->OlvuClassObjs.emplace(fullPath, std::move(entry)).first;
                if (!it->second.factory) {
                    ref.error = result(CommonMethods::NOT_EXIST,
                                       text::format("Class name:%s is not found.", it->second.className.c_str()));
                    return ref;
                }
            } else if (!it->second.factory) {
                ref.error = result(CommonMethods::NOT_EXIST,
                                   text::format("Class name:%s is not found.", fullPath.c_str()));
                return ref;
            }
            factory = it->second.factory;
            // Lookup and creation of a kept instance share one hold of the lock, so two threads
            // asking for the same key get the same object.
            if (longLived) {
                auto& inst = it->second.instances[key];
                if (!inst) inst = factory();
                ref.obj = inst;
                // The operator[] above has already created the slot, so a factory that gave null
                // would leave an empty entry behind.
                if (!ref.obj) it->second.instances.erase(key);
            }
        } catch (const std::exception&) {
            LOG_EXCEPTION(logger(), text::format("Failed to get function: %s", method.c_str()));
            // With obj empty, the check after the lock turns the exception into a "Function name"
            // error.
            ref.obj.reset();
        }
    }
    // This runs outside the try block above, so an exception of the factory reaches the caller,
    // which catches it and answers with an internal error.
    if (!longLived && factory) ref.obj = factory();
    if (!ref.obj || !ref.obj->hasMethod(method)) {
        ref.obj.reset();
        ref.error = result(CommonMethods::NOT_EXIST, text::format("Function name:%s is not found.", method.c_str()));
    }
    return ref;
}

// Calls a method with the engine's per-call settings and the leading items.
Json execFunc(BaseLibClass& obj, const std::string& method, int cycles, const Json& entry, const Json& data,
              const ItemLevels& items, bool isRequest) {
    // The exception ends in the catch block of the calling method and becomes an internal error.
    if (!entry.contains("keys")) throw std::runtime_error("'keys'");
    const Json& keys = entry["keys"];
    // The context has to be set before each call, because a kept instance still carries the one of
    // its previous call.
    obj.setEngineContext(keys.is_string() ? keys.get<std::string>() : str(keys), cycles);
    CallArgs args;
    if (isRequest) args.data = data;
    args.items = leadingItems(items);
    return obj.callMethod(method, args);
}

// Throws when the entry has no class, so it is called inside the callers' try blocks. The two
// instance methods further down test for the member themselves.
std::string classPathOf(const Json& entry) {
    if (!entry.contains("class")) throw std::runtime_error("'class'");
    return str(entry["class"]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------

bool LibAdapter::initResources() {
    auto c = adapterCtx();
    std::lock_guard<std::mutex> g(c->mutex);
    // Tested under the lock, so a second caller waits for a running start and then returns without
    // repeating it.
    if (c->initResourcesFlag) return true;
    try {
        Logger::initLogger();
    } catch (const std::exception& e) {
        // A logger that cannot be set up does not stop the start.
        LOG_ERROR(logger(), text::format("Failed to initialize logger: %s", e.what()));
    }
    setVEMOSmsInfo(Json::array({"Sms", "1"}));
    setOLVUToken("");
    setVendorInfo("");
    // A map set earlier through setOLVUClassPath is kept, and the file is not read then.
    if (c->OlvuClassPath.empty()) {
        std::string path = CommonMethods::joinRoot("config/ClassMap.ini");
        std::ifstream in(path);
        std::stringstream ss;
        if (in) ss << in.rdbuf();
        std::string err;
        // The file is parsed as JSON despite its extension. A file that cannot be opened takes the
        // same path as malformed text: it is logged and the map stays empty, so model names are
        // then reported as not found.
        auto parsed = in ? text::jsonLoads(ss.str(), &err) : std::nullopt;
        if (parsed && parsed->is_object()) {
            // Assigned directly, because setOLVUClassPath takes the mutex this thread already
            // holds and std::mutex is not recursive.
            c->OlvuClassPath = *parsed;
        } else {
            LOG_ERROR(logger(), text::format("Failed to load %s.", path.c_str()));
        }
    }
    // Set even when the map could not be loaded, so a later call does not read the file again.
    c->initResourcesFlag = true;
    return true;
}

void LibAdapter::setOLVUClassPath(const Json& classMap) {
    auto c = adapterCtx();
    std::lock_guard<std::mutex> g(c->mutex);
    // Anything but an object becomes an empty map, which modelEntry can still search. Instances
    // built under the former map stay in the class table.
    c->OlvuClassPath = classMap.is_object() ? classMap : Json::object();
}

Json LibAdapter::getOLVUClassPath() { return adapterCtx()->OlvuClassPath; }

ClassRegistry& LibAdapter::registry() { return adapterCtx()->registry; }

Json LibAdapter::libSocketCallFunction(const std::string& requestText, const SocketPeer& peer) {
    return callFunction(requestText, peer);
}

// ---------------------------------------------------------------------------
// Reads, requests, named calls
// ---------------------------------------------------------------------------

std::string LibAdapter::getResourceKey(const std::string& funcKey, const Json& needList) {
    // List reads share one cache entry whatever the function key: "All" with true gives "items",
    // "All" with false gives "All". libTimerInterface stores under the same names.
    return needListTrue(needList) ? "items" : funcKey;
}

// needCache picks both the source and the lifetime of the object. With it, a cache miss is
// answered by a fresh object. Without it, the instance kept for this class and key is used, so its
// state carries over from one pass to the next. The answer is not stored here; libTimerInterface
// and sendEventRequest hand it to setResource.
Json LibAdapter::getResourceInfo(const Json& modelName, const std::string& funcKey, const Json& needList,
                                 bool needCache, const ItemLevels& items, int cyclesTimes) {
    auto c = adapterCtx();
    std::string key = getKeyName(modelName, items);
    try {
        Json entry = modelEntry(c, modelName);
        if (entry.is_null())
            return result(CommonMethods::INTERNAL_ERROR,
                          text::format("Model name:%s is not found.", str(modelName).c_str()));
        if (needCache) {
            if (auto cached = getExistResource(modelName, getResourceKey(funcKey, needList), items)) {
                // The level is tested first so that the cached value is dumped to text only when
                // debug output is on.
                if (logger().isEnabledFor(LogLevel::DEBUG))
                    LOG_DEBUG(logger(), text::format("%s get information from cache.%s", key.c_str(),
                                                     text::jsonDumps(*cached).c_str()));
                // The reader now has the current value, so pending added and updated events of
                // this key need no resend. A pending removal is left alone.
                delEventResource(modelName, ResourceAdded, items);
                delEventResource(modelName, ResourceUpdated, items);
                return result(CommonMethods::OK, *cached);
            }
        }
        // The function key "All" gives the method name "getAllInfo".
        std::string method = "get" + funcKey + "Info";
        FuncRef ref = getFunction(classPathOf(entry), method, key, !needCache);
        if (!ref.obj) return ref.error;
        // The object is ours from its call's context to its rendered answer.
        owner::Hold own(*ref.obj);
        Json ret = execFunc(*ref.obj, method, cyclesTimes, entry, nullptr, items, false);
        if (isFailPair(ret)) {
            // An absent resource is an ordinary answer, so 404 goes back to the caller without an
            // error line in the log.
            if (ret[0] != 404)
                LOG_ERROR(logger(), text::format("%s get information failed, message:%s.", key.c_str(),
                                                 text::pyRepr(ret).c_str()));
            return CommonMethods::getJsonErrorByArray(ret);
        }
        // The method leaves its data in the object and ret only tells success or failure. A list
        // read takes the items, any other read the whole rendered object.
        if (needListTrue(needList)) return result(CommonMethods::OK, ref.obj->items());
        return result(CommonMethods::OK, CommonMethods::getJsonInfo(*ref.obj));
    } catch (const std::exception& e) {
        LOG_EXCEPTION(logger(), text::format("%s get information failed.", key.c_str()));
        return result(CommonMethods::INTERNAL_ERROR, e.what());
    }
}

Json LibAdapter::libRESTfulGetInterface(const Json& modelName, const Json& needList, const ItemLevels& items,
                                        const Json& func) {
    Json list = needList;
    if (!list.is_boolean()) {
        LOG_ERROR(logger(), text::format("%s needList value is error: %s.", str(modelName).c_str(),
                                         text::pyRepr(needList).c_str()));
        // A needList of another type is logged and read as false, not refused.
        list = false;
    }
    // Without func this is a cached read of "All". With func the answer is whatever callClassFunc
    // gives, which need not be a status and message object.
    if (func.is_null()) return getResourceInfo(modelName, "All", list, true, items, 0);
    LOG_DEBUG(logger(), text::format("%s call %s start.", str(modelName).c_str(), str(func).c_str()));
    return callClassFunc(modelName, str(func), items);
}

// Runs the named method on a fresh object and returns its result as it is. Failures come back as a
// [status, message] list, the form isFailPair recognises, so the error object of getFunction is
// converted.
Json LibAdapter::callClassFunc(const Json& modelName, const std::string& funcName, const ItemLevels& items) {
    auto c = adapterCtx();
    try {
        Json entry = modelEntry(c, modelName);
        if (entry.is_null())
            return Json::array({CommonMethods::INTERNAL_ERROR,
                                text::format("Model name:%s is not found.", str(modelName).c_str())});
        FuncRef ref = getFunction(classPathOf(entry), funcName, getKeyName(modelName, items), false);
        if (!ref.obj) return Json::array({ref.error["status"], ref.error["message"]});
        owner::Hold own(*ref.obj);
        return execFunc(*ref.obj, funcName, 0, entry, nullptr, items, false);
    } catch (const std::exception& e) {
        LOG_EXCEPTION(logger(), text::format("%s execute failed.", funcName.c_str()));
        return Json::array({CommonMethods::INTERNAL_ERROR, e.what()});
    }
}

Json LibAdapter::libRESTfulInterface(const Json& modelName, const Json& requestType, const Json& requestData,
                                     const Json& needList, const ItemLevels& items) {
    if (requestType.is_null()) return result(CommonMethods::ERROR, "Request type can not be none.");
    // The model is checked before the type, so an unknown model is reported as such even when the
    // type is wrong too.
    if (modelEntry(adapterCtx(), modelName).is_null())
        return result(CommonMethods::NOT_EXIST, text::format("Model name:%s is not found.", str(modelName).c_str()));
    std::string type = str(requestType);
    if (type == "GET") return libRESTfulGetInterface(modelName, needList, items);
    // START and STOP are refused here, although libRequestInterface takes them when it is called
    // directly.
    if (type != "POST" && type != "PATCH" && type != "DELETE")
        return result(CommonMethods::ERROR, text::format("Request type:%s is not support.", type.c_str()));
    return libRequestInterface(modelName, requestType, requestData, items);
}

Json LibAdapter::libRequestInterface(const Json& modelName, const Json& requestType, const Json& requestData,
                                     const ItemLevels& items) {
    auto c = adapterCtx();
    if (requestType.is_null()) return result(CommonMethods::ERROR, "Unsupported request type.");
    Json entry = modelEntry(c, modelName);
    if (entry.is_null())
        return result(CommonMethods::NOT_EXIST, text::format("Model name:%s is not found.", str(modelName).c_str()));
    std::string type = str(requestType);
    if (type != "POST" && type != "PATCH" && type != "DELETE" && type != "START" && type != "STOP")
        return result(CommonMethods::ERROR, text::format("Request type:%s is not support.", type.c_str()));
    // "POST" becomes "postRequest" and "START" becomes "startRequest", so a class supports a type
    // by having that method.
    std::string method = text::lower(type) + "Request";
    std::string model = str(modelName);
    try {
        LOG_INFO(logger(), text::format("%s call %s function start.", model.c_str(), type.c_str()));
        // The check answers with a pair: 0 and the data, or another code and the message. Any
        // other shape gives the fixed text below.
        Json check = CommonMethods::checkJsonData(requestData);
        if (!check.is_array() || check.size() != 2 || check[0] != 0)
            return result(CommonMethods::ERROR, check.is_array() && check.size() == 2 ? check[1] : Json("Request data is not json."));
        Json data = check[1];
        FuncRef ref = getFunction(classPathOf(entry), method, getKeyName(modelName, items), false);
        if (!ref.obj) return ref.error;
        owner::Hold own(*ref.obj);
        Json ret = execFunc(*ref.obj, method, 0, entry, data, items, true);
        if (isFailPair(ret)) {
            LOG_ERROR(logger(), text::format("%s call %s function failed,  message:%s.", model.c_str(), type.c_str(),
                                             text::pyRepr(ret).c_str()));
            return CommonMethods::getJsonErrorByArray(ret);
        }
        LOG_INFO(logger(), text::format("%s call %s function end.", model.c_str(), type.c_str()));
        // The answer is rendered from the object after the call, not taken from ret.
        Json info = CommonMethods::getJsonInfo(*ref.obj);
        if (info.is_object()) {
            // Keeps the credentials out of the answer. Only top-level members are erased, and a
            // missing one is no error.
            info.erase("User");
            info.erase("Password");
        }
        return result(CommonMethods::OK, info);
    } catch (const std::exception& e) {
        LOG_EXCEPTION(logger(), text::format("%s call %s function failed.", model.c_str(), type.c_str()));
        return result(CommonMethods::INTERNAL_ERROR, e.what());
    }
}

// ---------------------------------------------------------------------------
// Long-lived instances
// ---------------------------------------------------------------------------

std::shared_ptr<BaseLibClass> LibAdapter::getClassObjectByItems(const Json& modelName, const ItemLevels& items) {
    auto c = adapterCtx();
    Json entry = modelEntry(c, modelName);
    // A lookup creates nothing and gives null at the first missing step. Instances come into the
    // table through uncached reads.
    if (entry.is_null() || !entry.contains("class")) return nullptr;
    std::string key = getKeyName(modelName, items);
    std::lock_guard<std::mutex> g(c->mutex);
    auto it = c->OlvuClassObjs.find(str(entry["class"]));
    if (it == c->OlvuClassObjs.end()) return nullptr;
    auto inst = it->second.instances.find(key);
    if (inst == it->second.instances.end()) return nullptr;
    LOG_DEBUG(logger(), text::format("%s get resource %s.", str(modelName).c_str(), key.c_str()));
    // The caller shares ownership, so the object stays valid after its removal from the table.
    return inst->second;
}

void LibAdapter::deleteClassObjectByItems(const Json& modelName, const ItemLevels& items) {
    auto c = adapterCtx();
    Json entry = modelEntry(c, modelName);
    if (entry.is_null() || !entry.contains("class")) return;
    std::string key = getKeyName(modelName, items);
    std::shared_ptr<BaseLibClass> dropped;  // released outside the lock
    try {
        std::lock_guard<std::mutex> g(c->mutex);
        auto it = c->OlvuClassObjs.find(str(entry["class"]));
        if (it == c->OlvuClassObjs.end()) return;
        auto inst = it->second.instances.find(key);
        if (inst == it->second.instances.end()) return;
        LOG_INFO(logger(), text::format("%s delete resource %s.", str(modelName).c_str(), key.c_str()));
        // Erasing the slot directly could run the object's destructor with the engine lock held.
        // Moved out, it is released when dropped goes out of scope, after the guard.
        dropped = std::move(inst->second);
        it->second.instances.erase(inst);
    } catch (const std::exception& e) {
        LOG_ERROR(logger(), text::format("Failed to delete resource, message: %s", e.what()));
    }
}

// ---------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------

std::vector<std::pair<std::string, std::shared_ptr<OlvuTimer>>> LibAdapter::getOlvuTimers() {
    auto c = adapterCtx();
    std::lock_guard<std::mutex> g(c->timersMutex);
    // The copy shares the timer objects, so a caller can walk it without the lock while
    // setOlvuTimers installs another list.
    return c->OlvuTimers;
}

void LibAdapter::setOlvuTimers(std::vector<std::pair<std::string, std::shared_ptr<OlvuTimer>>> timers) {
    auto c = adapterCtx();
    std::lock_guard<std::mutex> g(c->timersMutex);
    // Old timers that nobody else holds are destroyed here under timersMutex, so their destructors
    // must not call back into these two methods.
    c->OlvuTimers = std::move(timers);
}

// The state is atomic and is read without timersMutex, so it is not in step with a change of the
// timer list.
int LibAdapter::getTimerRunningState() { return adapterCtx()->OlvuTimerRunningState.load(); }

void LibAdapter::setTimerRunningState(int state) { adapterCtx()->OlvuTimerRunningState = state; }
