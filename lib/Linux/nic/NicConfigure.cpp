// The common path of network configuration requests (ports, VLANs, bonds):
// the support check on the host's distribution, binding and validation of the
// request, one Configuration task per collector at a time, the worker thread
// that runs the model's step on a snapshot, and the location of a new item.
#include <net/if.h>
#include "bin/ObjectOwner.h"

#include <algorithm>
#include <thread>

#include "bin/LibAdapter.h"
#include "lib/Linux/nic/Nic.h"
#include "lib/Linux/nic/Team.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/eventSubscribe/EventRequest.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/thread/ThreadStart.h"
#include "lib/common/task/Task.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"

namespace {


using netcfg::codeOf;
using netcfg::pair;

// A null key level is logged as None, so a request without that level can still be told apart in
// the log.
std::string cfgItemText(const Json& v) { return v.is_null() ? "None" : text::pyStr(v); }

}  // namespace

// ---------------------------------------------------------------------------
// NetworkConfigure
// ---------------------------------------------------------------------------

std::string netcfg::outputOf(const Json& r) {
    // Results travel as a [code, value] array. Anything else, such as a non-array or an array with
    // the code alone, gives an empty text here instead of failing on the index.
    return r.is_array() && r.size() > 1 ? text::pyStr(r[1]) : std::string();
}

// The vector keeps the modes in the order of their numbers, and both halves are text, so a mode
// number has to be looked up as "1" and not as the integer 1. The table is built once, on the
// first call.
const std::vector<std::pair<std::string, std::string>>& NetworkConfigure::bondModeMap() {
    static const std::vector<std::pair<std::string, std::string>> m = {
        {"0", "balance-rr"}, {"1", "active-backup"}, {"2", "balance-xor"}, {"3", "broadcast"},
        {"4", "802.3ad"},    {"5", "balance-tlb"},   {"6", "balance-alb"}};
    return m;
}

// The result is the [code, output] pair of the command; which ends with a non-zero code when nmcli
// is not found on the PATH.
Json NetworkConfigure::checkNmcliExist() { return BaseLibClass::execCommand({"which", "nmcli"}); }

bool NetworkConfigure::isNewIfaceName(const std::string& name) {
    // One leading character plus up to 14 more gives 15 at most, the longest name the kernel takes
    // beside the terminating zero. The first character may not be a dash or a dot: "bond0.100"
    // passes, "-eth0" does not.
    static const text::Regex re("[A-Za-z0-9_][A-Za-z0-9_.-]{0,14}");
    return re.fullmatch(name).has_value() && name != "." && name != "..";
}

bool NetworkConfigure::ifaceExists(const std::string& name) {
    // IF_NAMESIZE counts the terminating zero, so a name of that length or longer cannot belong to
    // an interface and is refused before the lookup.
    if (name.empty() || name.size() >= IF_NAMESIZE) return false;
    // The index lookup answers for the common case without reading a file; zero means not found,
    // and only then is the interface list searched.
    if (::if_nametoindex(name.c_str()) != 0) return true;
    Json list = Linux::Nic::getIfaceList();
    // A list that could not be read counts as "not found", so a false answer does not tell the two
    // cases apart.
    if (list[0] != 0 || !list[1].is_array()) return false;
    return std::find(list[1].begin(), list[1].end(), Json(name)) != list[1].end();
}

// Gives the value in a form that a shell reads back as one word. A value made only of plain
// characters, the empty one included, is returned unchanged; any other is put in single quotes.
std::string NetworkConfigure::shellValue(const std::string& value) {
    static const text::Regex plain("[A-Za-z0-9_.:/@+,=-]*");
    if (plain.fullmatch(value)) return value;
    std::string out = "'";
    for (char c : value) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'. Line breaks turn into spaces,
        // which keeps the value on one line.
        if (c == '\'')
            out += "'\\''";
        else if (c == '\n' || c == '\r')
            out += ' ';
        else
            out += c;
    }
    return out + "'";
}

bool NetworkConfigure::isNetmask(const Json& mask) {
    if (!mask.is_string()) return false;
    const std::string bin = ::Nic::getAddrBin(mask.get<std::string>());
    // Any length but 32 binary digits means the text was not a full IPv4 address.
    if (bin.size() != 32) return false;
    const auto zero = bin.find('0');
    return zero == std::string::npos || bin.find('1', zero) == std::string::npos;
}

namespace Linux {

// ---------------------------------------------------------------------------
// Support check and validation
// ---------------------------------------------------------------------------

Json Nic::checkOSSupport() {
    // The OS resource has to be present already; without it the vendor cannot be judged and the
    // request is refused.
    auto os = LibAdapter::getExistResource("OS", "All");
    if (!os || !os->is_object()) return pair(1, "Failed to get OS info.");
    const std::string vendor = text::pyStr(os->value("Vendor", Json(nullptr)));
    if (vendor == "Red Hat") {
        const Json major = os->value("MajorVersion", Json(nullptr));
        // The major version may be stored as a number or as text. Any other type is replaced by
        // "x", which does not parse, so it ends in the same refusal as a version below 7.
        auto n = major.is_number_integer() ? std::optional<long long>(major.get<long long>())
                                           : text::parseInt(major.is_string() ? major.get<std::string>() : "x");
        if (!n || *n < 7)
            return pair(1, text::format("%s system main version: %s does not support network configuration.",
                                        vendor.c_str(), text::pyStr(major).c_str()));
        return pair(0, "ok");
    }
    if (vendor == "VorelOS") {
        const Json kernel = os->value("KernelVersion", Json(nullptr));
        const std::string k = kernel.is_string() ? kernel.get<std::string>() : "";
        // The dot belongs to each prefix: "3.10.0" passes while "3.100.1" does not. A kernel
        // version that is missing or not text becomes empty and is refused.
        if (!text::startsWith(k, "3.10.") && !text::startsWith(k, "4."))
            return pair(1, text::format("%s system kernel: %s does not support network configuration.",
                                        vendor.c_str(), text::pyStr(kernel).c_str()));
        return pair(0, "ok");
    }
    return pair(1, text::format("The %s system does not support network configuration.", vendor.c_str()));
}

// Returns 0 for a valid value and 1 for an invalid one, the reverse of a Boolean, so callers
// compare with 0. The kind picks the test, and an unknown kind is invalid.
int Nic::checkIPFormat(const Json& value, int kind) {
    switch (kind) {
        case 0:
            return NetworkConfigure::isNetmask(value) ? 0 : 1;
        case 1:
            return CommonMethods::IPFormatChk(value) == 1 ? 0 : 1;
        case 2:
            return CommonMethods::IPFormatChk(value) == 2 ? 0 : 1;
        default:
            return 1;
    }
}

Json Nic::checkIPAddrInfo(const Json& entry) {
    const Json origin = entry.value("AddressOrigin", Json(nullptr));
    if (origin == NetworkConfigure::ORIGIN_DHCP) {
        // The size counts the keys of the entry, so a DHCP entry may hold AddressOrigin and
        // nothing else, not even a null Address.
        if (entry.size() != 1) return pair(1, "DHCP configuration does not allow other parameters.");
        return pair(0, "Pass IPv4 address check.");
    }
    if (origin != NetworkConfigure::ORIGIN_STATIC)
        return pair(1, text::format("Parameter AddressOrigin: %s is incorrect.", text::pyStr(origin).c_str()));
    try {
        // This call reports a problem by throwing, which is turned into an ordinary refusal here.
        // Gateway is not in the list because it is optional and is handled further down.
        CommonMethods::checkParams(entry, {"Address", "SubnetMask", "AddressOrigin"});
    } catch (const std::exception& e) {
        return pair(1, text::format("Failed to check IPv4 address, %s", e.what()));
    }
    // Indexing a const object with a key it lacks is undefined, so these lookups have to stay
    // behind the parameter check.
    const Json address = entry["Address"], mask = entry["SubnetMask"];
    if (checkIPFormat(address, 1) != 0)
        return pair(1, text::format("Parameter Address: %s is incorrect.", text::pyStr(address).c_str()));
    if (!NetworkConfigure::isNetmask(mask))
        return pair(1, text::format("Parameter SubnetMask: %s is incorrect.", text::pyStr(mask).c_str()));
    const Json gw = entry.value("Gateway", Json(nullptr));
    // A gateway that is missing, null or empty text means none is wanted, and the segment test is
    // skipped.
    if (!gw.is_null() && !(gw.is_string() && gw.get<std::string>().empty())) {
        if (checkIPFormat(gw, 1) != 0)
            return pair(1, text::format("Parameter Gateway: %s is incorrect.", text::pyStr(gw).c_str()));
        const std::string prefix = getNumForMask(mask);
        if (prefix.empty() || !isSameNetwokSegment(address.get<std::string>(), gw.get<std::string>(), Json(prefix)))
            return pair(1, "The IPv4 address and gateway are not on the same network segment.");
    }
    return pair(0, "Pass IPv4 address check.");
}

// Checks the bound fields one after another and returns the first refusal. A field that is null or
// absent passes, since it means the request does not touch it. VLAN requests are checked for
// VLANEnable in place of LinkStatus.
Json Nic::checkPatchInfo(const Json& dict, bool isVlan) {
    if (!dict.is_object()) return pair(1, text::format("Request data: %s is invalid.", text::pyStr(dict).c_str()));
    if (!isVlan) {
        const Json link = dict.value(NetworkConfigure::LinkStatus, Json(nullptr));
        if (!link.is_null() && link != NetworkConfigure::LINK_UP && link != NetworkConfigure::LINK_DOWN)
            return pair(1, text::format("Parameter LinkStatus: %s is incorrect.", text::pyStr(link).c_str()));
    } else {
        const Json en = dict.value(NetworkConfigure::VLANEnable, Json(nullptr));
        if (!en.is_null() && !en.is_boolean())
            return pair(1, text::format("Parameter VLANEnable: %s is not a Boolean value.", text::pyStr(en).c_str()));
    }
    const Json onBoot = dict.value(NetworkConfigure::OnBoot, Json(nullptr));
    if (!onBoot.is_null() && onBoot != "yes" && onBoot != "no")
        return pair(1, text::format("Parameter OnBoot: %s is incorrect.", text::pyStr(onBoot).c_str()));
    const Json list = dict.value(NetworkConfigure::IPv4Addresses, Json(nullptr));
    if (list.is_null()) return pair(0, "Pass patch info check.");
    if (!list.is_array())
        return pair(1, text::format("Parameter IPv4Addresses: %s is incorrect.", text::pyStr(list).c_str()));
    // An empty list is accepted like an absent one, with no entry to check.
    if (list.empty()) return pair(0, "Pass patch info check.");
    // A single entry holding only the "none" origin has to be accepted before the loop, because
    // checkIPAddrInfo knows just DHCP and static and would refuse it. The static default makes an
    // entry with some other single key fail this test and go on to the loop.
    if (list.size() == 1 && list[0].is_object() && list[0].size() == 1 &&
        list[0].value("AddressOrigin", Json(NetworkConfigure::ORIGIN_STATIC)) == NetworkConfigure::ORIGIN_NONE)
        return pair(0, "Pass patch info check.");
    for (const auto& entry : list) {
        if (!entry.is_object())
            return pair(1, text::format("Parameter IPv4Addresses: %s is incorrect.", text::pyStr(list).c_str()));
        Json r = checkIPAddrInfo(entry);
        if (codeOf(r) != 0) return r;
        // DHCP has to be the only entry. The test sits inside the loop, so it applies wherever in
        // the list the DHCP entry stands.
        if (entry.value("AddressOrigin", Json(nullptr)) == NetworkConfigure::ORIGIN_DHCP && list.size() > 1)
            return pair(1, "DHCP configuration does not allow multiple IP addresses.");
    }
    return pair(0, "Pass patch info check.");
}

// For a plain port, enterTask stops a creation request at this answer, before any task is made.
Json Nic::checkPostInfo(Json&) { return pair(1, "Request is not supported."); }

// Asked by enterTask only after checkPostInfo has passed; this version finds no conflict for any
// request.
Json Nic::checkObjExist(const Json&) { return pair(0, "ok"); }

// Fills OnBoot only when the request left it null or absent. The requested link state goes before
// the current one: with the port up now and a request for link down, OnBoot becomes "no". An
// unknown state counts as up and gives "yes".
void Nic::handleOnBoot(Json& dict, const Json& linkStatus, const Json& currentLink) {
    if (!dict.value(NetworkConfigure::OnBoot, Json(nullptr)).is_null()) return;
    const Json link = linkStatus.is_null() ? currentLink : linkStatus;
    dict[NetworkConfigure::OnBoot] = link == NetworkConfigure::LINK_DOWN ? "no" : "yes";
}

// ---------------------------------------------------------------------------
// Task slot
// ---------------------------------------------------------------------------

std::mutex& Nic::getTaskMutex() { return configSlot_->mutex; }

// The slot accessors do not lock. Callers hold getTaskMutex around them, and since a std::mutex is
// not recursive, locking in here as well would deadlock them.
std::shared_ptr<::Task> Nic::getConfigTaskInfo() const { return configSlot_->task; }

void Nic::setConfigTaskInfo(std::shared_ptr<::Task> task) { configSlot_->task = std::move(task); }

// Drops only the reference held by the slot; a worker that holds its own pointer can still use the
// task.
void Nic::clearConfigTaskInfo() { configSlot_->task.reset(); }

Json Nic::getRunningTaskId(const std::shared_ptr<::Task>& task) {
    return task ? Json(task->getTaskId()) : Json(nullptr);
}

void Nic::setBdfNicName(const std::optional<std::string>& name) { bdfNicName_ = name; }

std::optional<std::string> Nic::getBdfNicName() const { return bdfNicName_; }

// Returns the task ID with the task, or an error text with a null pointer. Both kinds of first
// value are Json, so callers must test the pointer to tell success from failure.
std::pair<Json, std::shared_ptr<::Task>> Nic::createConfigTask() {
    TaskResult created = ::Task::createTaskObj(NetworkConfigure::TASK_TYPE);
    if (created.code != CommonMethods::OK || !created.task)
        return {Json(text::format("Failed to create a task. Cause: %s", created.message.c_str())), nullptr};
    created.task->setTaskResolution(NetworkConfigure::TASK_RESOLUTION);
    created.task->setTaskMessageId(NetworkConfigure::TASK_MESSAGE_ID);
    created.task->setTaskState(::Task::s_new);
    return {created.task->getTaskId(), created.task};
}

// This makes a plain Nic even when called on an object of a derived class, so a type with its own
// configuration steps needs its own copy method for them to run in the worker.
std::shared_ptr<Nic> Nic::doDeepCopyObj() const { return std::make_shared<Nic>(*this); }

// ---------------------------------------------------------------------------
// Entry operations
// ---------------------------------------------------------------------------

namespace {

Json refuse(long long code, const std::string& text) {
    LOG_ERROR(libLog(), text);
    return pair(code, text);
}

enum class Step { Modify, Create, Delete };

// The entry operations: support check, the collector of the resource key,
// and under its task lock the slot test, the interface name, the slave test,
// binding and validation (not for a deletion) and the new task; then the
// worker on a snapshot. `answering` is the object whose TaskId the engine
// answers.
Json enterTask(Nic& answering, Step step, const Json& request, Json dict, const std::vector<std::string>* required,
               const std::string& model, const ItemLevels& items, bool isVlan) {
    if (step != Step::Delete) LOG_INFO(libLog(), "Post request data is " + text::pyStr(request));
    Json os = Nic::checkOSSupport();
    if (codeOf(os) != 0) return refuse(CommonMethods::NOT_EXIST, os[1].get<std::string>());
    if (step != Step::Delete && request.is_null())
        return refuse(CommonMethods::ERROR, "The request data cannot be empty.");
    // A lookup that finds nothing and one that finds an object of another type both end as a null
    // pointer, and so in the same answer.
    auto collector = std::dynamic_pointer_cast<Nic>(LibAdapter::getClassObjectByItems(model, items));
    if (!collector) {
        LOG_ERROR(libLog(), text::format("%s_%s_%s resource not exists.", model.c_str(), cfgItemText(items[0]).c_str(),
                                         cfgItemText(items[1]).c_str()));
        return pair(CommonMethods::NOT_EXIST, "The resource does not exist.");
    }
    Json taskId;
    // The collector is the live object of its timer: checked, marked and
    // copied under its own lock, and the worker gets the copy.
    owner::Hold own(*collector);
    {
        // Testing the slot and filling it happen under one lock, so of two requests arriving
        // together only one finds it empty. The object's own lock is taken first and this one
        // second.
        std::lock_guard<std::mutex> g(collector->getTaskMutex());
        if (auto running = collector->getConfigTaskInfo())
            return refuse(CommonMethods::ERROR, text::format("Task ID: %lld is running.", running->getTaskId()));
        std::optional<std::string> name;
        // Only a text key is resolved to an interface name. With any other key the name stays
        // empty, and the slave test below is skipped.
        if (items[0].is_string()) {
            name = collector->getBdfNicNameByBDF(items[0].get<std::string>());
            if (!name) return refuse(CommonMethods::NOT_EXIST, "The resource name does not exist.");
        }
        // Set before the snapshot is taken. An empty name is stored too, so that no name from an
        // earlier request remains.
        collector->setBdfNicName(name);
        if (step != Step::Delete) {
            if (name && Nic::isIfaceSlave(*name))
                return refuse(CommonMethods::ERROR, text::format(
                                                        "%s is the slave port of a bond, doesn't support configuration.",
                                                        name->c_str()));
            // The request is bound into dict, which comes in as the template of the entry method
            // and is the only form of the request used from here on.
            Json bound = required ? CommonMethods::getDictFromRequestData(request, &dict, *required)
                                  : CommonMethods::getDictFromRequestData(request, &dict);
            if (codeOf(bound) != 0) return refuse(CommonMethods::ERROR, bound[1].get<std::string>());
            Json checked;
            if (step == Step::Modify) {
                checked = collector->checkPatchInfo(dict, isVlan);
                auto team = std::dynamic_pointer_cast<Team>(collector);
                // The port test needs both the model name and the type, and it compares the
                // current ports with the requested ones. It runs only after the general check has
                // passed, as its result replaces that one.
                if (codeOf(checked) == 0 && model == "Team" && team)
                    checked = team->checkAddedPortsIsSlave(collector->attrOr("Ports"),
                                                           dict.value(NetworkConfigure::Ports, Json(nullptr)));
            } else {
                checked = collector->checkPostInfo(dict);
                if (codeOf(checked) == 0) checked = collector->checkObjExist(dict);
            }
            if (codeOf(checked) != 0) return refuse(CommonMethods::ERROR, text::pyStr(checked[1]));
        }
        // The task is created last, after every check, so a refused request leaves no task behind.
        auto [id, created] = Nic::createConfigTask();
        if (!created) return refuse(CommonMethods::INTERNAL_ERROR, text::pyStr(id));
        // From here on the resource counts as busy. Each later way out has to clear the slot
        // again: the end of managerThread, or the branch for a worker that did not start.
        collector->setConfigTaskInfo(created);
        taskId = id;
    }
    // Copied after the task lock is released but still under the object's own lock, so its timer
    // cannot change the fields halfway through.
    auto snapshot = collector->doDeepCopyObj();
    own.unlock();
    // Everything is captured by value, as the thread outlives this call. The shared pointer keeps
    // the collector alive, whose slot the worker clears, while the step itself runs on the
    // snapshot.
    const bool started = threads::tryStartDetached([collector, snapshot, step, dict, model, items] {
        collector->managerThread(snapshot, step == Step::Create, step == Step::Delete, dict, model, items[0], items[1]);
    });
    if (!started) {
        // No worker: the slot is freed and the task ends as failed, so the
        // resource does not stay marked as being configured.
        const std::string failure = "Failed to start the network configuration task.";
        std::lock_guard<std::mutex> g(collector->getTaskMutex());
        if (auto task = collector->getConfigTaskInfo()) {
            // A failure while reporting must not skip the clearing of the slot below, or later
            // requests would be refused as already running.
            try {
                task->setTaskSeverity("Warning");
                task->setTaskMessageArgs(Json::array({failure}));
                task->setTaskState(::Task::s_exception);
                task->setTaskProgress(100);
                task->finishTask();
            } catch (...) {
                LOG_EXCEPTION(libLog(), "Failed to finish the configuration task.");
            }
        }
        collector->clearConfigTaskInfo();
        return refuse(CommonMethods::INTERNAL_ERROR, failure);
    }
    // Set only once the worker runs, so a refused request does not change the TaskId of the
    // answering object.
    answering.setAttr("TaskId", taskId);
    return pair(CommonMethods::OK, "New task is created.");
}

}  // namespace

Json Nic::postActionRequestWithModelName(const Json& request, Json tmpl, const std::string& model,
                                         const ItemLevels& items, bool isVlan) {
    // The null pointer means that no list of required fields is passed on to the binding.
    return enterTask(*this, Step::Modify, request, std::move(tmpl), nullptr, model, items, isVlan);
}

Json Nic::postRequestWithModelName(const Json& request, Json tmpl, const std::vector<std::string>& required,
                                   const std::string& model, const ItemLevels& items) {
    return enterTask(*this, Step::Create, request, std::move(tmpl), &required, model, items, false);
}

Json Nic::deleteRequestWithModelName(const std::string& model, const ItemLevels& items) {
    // A deletion has no body: request and template are null, and enterTask skips the empty-request
    // test and the binding for this step.
    return enterTask(*this, Step::Delete, nullptr, nullptr, nullptr, model, items, false);
}

// ---------------------------------------------------------------------------
// Worker
// ---------------------------------------------------------------------------

void Nic::managerThread(std::shared_ptr<Nic> snapshot, bool create, bool remove, Json dict, std::string model,
                        Json item1, Json item2) {
    // The pointer is copied under the lock and used without it, so a long step does not block new
    // requests, which can then be told that a task is running. With a null task the step still
    // runs but reports nothing.
    std::shared_ptr<::Task> task;
    {
        std::lock_guard<std::mutex> g(getTaskMutex());
        task = getConfigTaskInfo();
    }
    Json result;
    // An exception that left the thread function would end the whole process, so each one becomes
    // a failure result.
    try {
        if (task) {
            task->setTaskState(::Task::s_running);
            task->setTaskProgress(0);
        }
        if (remove)
            result = snapshot->doDeleteRequest(dict, model, item1, item2);
        else if (create)
            result = snapshot->doPostRequest(dict, model, item1, item2);
        else
            result = snapshot->doPostActionRequest(dict, model, item1, item2);
    } catch (const std::exception& e) {
        LOG_EXCEPTION(libLog(), "Network configuration step has exception.");
        result = pair(1, text::format("Network configuration failed. Cause: %s", e.what()));
    } catch (...) {
        result = pair(1, "Network configuration failed.");
    }
    // The code below reads result[1], so a result of the wrong shape is replaced by a general
    // failure first.
    if (!result.is_array() || result.size() < 2) result = pair(1, "Network configuration failed.");
    try {
        std::string state = ::Task::s_completed;
        if (codeOf(result) != 0) {
            state = ::Task::s_exception;
            if (task) task->setTaskSeverity("Warning");
            LOG_ERROR(libLog(), text::format("%s configuration failed: %s", model.c_str(), text::pyRepr(result).c_str()));
        }
        // Message arguments are an array. A single text such as "Modify IP successfully." is
        // wrapped into an array of one, while an array is passed as it is.
        Json args = result[1].is_array() ? result[1] : Json::array({result[1]});
        // The reload runs after failed steps too, since they may have changed files before they
        // stopped. It comes before the final state is set, and its own result does not alter that
        // state.
        reloadnmcli();
        if (task) {
            task->setTaskMessageArgs(args);
            task->setTaskState(state);
            task->setTaskProgress(100);
        }
    } catch (...) {
        LOG_EXCEPTION(libLog(), "Failed to report the configuration result.");
    }
    // Finishing the task and clearing the slot share one lock, so a new request cannot take the
    // slot while the old task is still being closed.
    std::lock_guard<std::mutex> g(getTaskMutex());
    try {
        if (task) task->finishTask();
    } catch (...) {
        LOG_EXCEPTION(libLog(), "Failed to finish the configuration task.");
    }
    clearConfigTaskInfo();
}

// ---------------------------------------------------------------------------
// Location of a new item, nmcli reload, port modification
// ---------------------------------------------------------------------------

Json Nic::getAddedLocation(const std::string& model, const Json& item1In, const Json& item2) {
    Json item1 = item1In;
    if (model == "Team") {
        // The refresh goes first, so that the new team is known when its URL ID is looked up by
        // name. That ID then replaces the name as the first key.
        LibAdapter::libTimerInterface(model, "All", true, nullptr, "TeamVlan");
        auto id = Team::getTeamUrlId(text::pyStr(item1In));
        if (!id) return pair(1, text::format("Failed to get location of %s.", model.c_str()));
        item1 = *id;
    } else {
        LibAdapter::libTimerInterface(model, "All", true, nullptr, nullptr, ItemLevels{item1, nullptr, nullptr, nullptr});
    }
    Json r = LibAdapter::libTimerInterface(model, "All", false, nullptr, nullptr,
                                           ItemLevels{item1, item2, nullptr, nullptr});
    // The address is built only after a refresh of exactly this item has reported OK; a reply that
    // is not an object counts as a failure.
    if (!r.is_object() || r.value("status", Json(0)) != CommonMethods::OK) return pair(1, "Failed to refresh resource.");
    return EventRequest::getRealUrl(model, item1, item2);
}

// Makes NetworkManager read its connection files again. On failure the command's own exit code is
// passed on with its output.
Json Nic::reloadnmcli() {
    Json r = execCommand({"nmcli", "con", "reload"});
    if (r[0] == 0) return pair(0, "Reload nmcli successfully.");
    return pair(r[0].get<long long>(), text::format("Failed to reload nmcli. Cause: %s.", text::pyStr(r[1]).c_str()));
}

Json Nic::postRequest(const CallArgs& args) {
    const Json& id = args.item(0);
    LOG_INFO(libLog(), text::format("post Nic_%s_%s_%s.", cfgItemText(id).c_str(), cfgItemText(args.item(1)).c_str(),
                                    cfgItemText(args.item(2)).c_str()));
    if (!id.is_string() || !isPortId(id.get<std::string>())) return resourceNotExist();
    // The template names the three fields of a port request. A value that stays null means "not
    // asked for" in the checks and in the link step.
    Json tmpl = {{NetworkConfigure::LinkStatus, nullptr}, {NetworkConfigure::IPv4Addresses, nullptr},
                 {NetworkConfigure::OnBoot, nullptr}};
    return postActionRequestWithModelName(args.data, tmpl, "Nic", ItemLevels{id, nullptr, nullptr, nullptr}, false);
}

Json Nic::doPostActionRequest(const Json& dictIn, const std::string&, const Json& item1, const Json&) {
    Json dict = dictIn;
    // OnBoot is settled first because both the file check and the file write work from this dict.
    handleOnBoot(dict, dict.value(NetworkConfigure::LinkStatus, Json(nullptr)), attrOr("LinkStatus"));
    const std::string name = ifaceName();
    // Every refusal known in advance comes before the first live change.
    Json r = checkConfigFile(dict, name, false);
    if (codeOf(r) != 0) return r;
    r = configIPInfo(name, dict, attrOr("IPv4Addresses"));
    if (codeOf(r) != 0) return r;
    const Json link = dict.value(NetworkConfigure::LinkStatus, Json(nullptr));
    // Without a requested link state the live link is left as it is; any value other than down
    // brings it up.
    if (!link.is_null()) {
        r = configIPLinkStatus(name, link != NetworkConfigure::LINK_DOWN);
        if (codeOf(r) != 0) return r;
    }
    // Reached only when the live address and link steps have succeeded, so a failure there returns
    // before this write.
    r = writeConfigFile(dict, name, false);
    if (codeOf(r) != 0) return r;
    Json refreshed;
    {
        // Reads of the refresh are not paced; the pacing comes back however
        // the refresh ends.
        struct Unpaced {
            // The flag's former value is not saved: after the block it is true, whatever it was
            // before.
            Unpaced() { isConfigure = false; }
            ~Unpaced() { isConfigure = true; }
        } unpaced;
        refreshed = LibAdapter::libTimerInterface("Nic", "Dynamic", false, nullptr, nullptr,
                                                  ItemLevels{item1, nullptr, nullptr, nullptr});
    }
    // By now the live settings and the file are already changed, so this failure marks the task as
    // failed without undoing them.
    if (!refreshed.is_object() || refreshed.value("status", Json(0)) != CommonMethods::OK)
        return pair(1, "Failed to refresh resource.");
    return pair(0, "Modify IP successfully.");
}

Json Nic::doPostRequest(const Json&, const std::string&, const Json&, const Json&) {
    return pair(1, "Request is not supported.");
}

// Deletions skip validation in enterTask, so for a plain port this refusal comes from the worker,
// and the task that was already created ends as failed.
Json Nic::doDeleteRequest(const Json&, const std::string&, const Json&, const Json&) {
    return pair(1, "Request is not supported.");
}

Json Nic::getIfaceList() {
    auto content = getFileContent(HostPath::get("/proc/net/dev"), false);
    if (!content) return pair(1, "Failed to read /proc/net/dev.");
    std::vector<std::string> names;
    for (const auto& line : text::splitLines(*content)) {
        auto words = text::split(line);
        if (words.empty()) continue;
        auto colon = line.find(':');
        // The two header lines of /proc/net/dev have no colon in their first word and are dropped
        // here. An interface line such as "eth0: 1500 10" passes and gives "eth0".
        if (colon == std::string::npos || words[0].find(':') == std::string::npos) continue;
        std::string name = text::strip(line.substr(0, colon));
        // One such interface makes the whole call fail, and no partial list is returned.
        if (text::startsWith(name, "__tmp"))
            return pair(1, text::format("An interface starting with __tmp (%s) was encountered.'This cannot safely "
                                        "continue.",
                                        name.c_str()));
        names.push_back(name);
    }
    // Sorting makes the result independent of the order in which the kernel lists the interfaces.
    std::sort(names.begin(), names.end());
    Json list = Json::array();
    for (auto& n : names) list.push_back(n);
    return pair(0, list);
}

}  // namespace Linux
