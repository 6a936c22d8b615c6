#pragma once
// Model "Memory": the installed memory modules, and the action that takes one
// physical memory page out of use ("soft offline") and reports the kernel's
// verdict. The platform-neutral part holds the published fields, the request
// handling, the request counter and the result codes; on its own it refuses
// every system.
#include <cstdint>
#include <mutex>
#include <string>

#include "lib/common/BaseLibManage/BaseLibClass.h"

class Memory : public virtual BaseLibClass {
public:
    // Result codes of an offlining request.
    static constexpr int OSNotSupport = 1;
    static constexpr int requestDataEmpty = 2;
    static constexpr int requestDataError = 3;
    static constexpr int getResultFail = 4;
    static constexpr const char* MEMORY_ADDRESS = "MemoryAddress";

    Memory();
    const MethodTable& methods() const override;

    // Without a module name: the module list; with one: that module.
    virtual Json getAllInfo(const CallArgs& args);
    // Nothing: a module's details are read once per collector instance.
    Json getDynamicInfo(const CallArgs& args);
    // data = {"MemoryAddress": <integer>}.
    Json postRequest(const CallArgs& args);

    // (0, "OK") or (1, message).
    virtual Json checkOSSupport();
    // (0, "Pass info check.") or (1, message).
    static Json checkPostInfo(const Json& values);
    // The offlining itself: (0, ...) on success, else the failure pair.
    virtual Json softOffLine(uint64_t address);
    Json doMemIsolate(const Json& values);

    // The number of offlining requests in progress.
    static int getReqCnt();

protected:
    // Raises the counter (the platform layer starts its kernel-log capture
    // in the same step) and lowers it again, never below 0.
    virtual void increaseReqCnt();
    virtual void decreaseReqCnt();
    static std::mutex& reqMutex();
    static int& reqCnt();
};
