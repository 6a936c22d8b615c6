#pragma once
// Models "FC" and "FCoE", platform-neutral part: the class-wide lists of
// functions already classified, the attribute set and the resets, and the
// link-state word. The Linux class (lib/Linux/HBAAndCNA/FCoE.h) reads sysfs.
#include <mutex>
#include <string>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"

class FCoE : public virtual BaseLibClass {
public:
    static constexpr int ERROR_resource = 0;
    static constexpr int FCoE_resource = 1;
    static constexpr int FC_resource = 2;

    FCoE();

    // "Online", "LinkDown", null for "unknown" and null, else the text as read.
    static Json handStatus(const Json& text);

    // Test seam: forgets both class lists.
    static void resetForTest();

protected:
    // Both class lists, copied under the lock: [FCoE ids, FC ids].
    static std::pair<std::vector<std::string>, std::vector<std::string>> copyBdfLists();
    static void setBdfLists(std::vector<std::string> fcoe, std::vector<std::string> fc);
    // Records one classification.
    static void recordKind(const std::string& id, int kind);

    void resetNoDriver();
    void resetNoPort();

private:
    static std::mutex bdfListMutex;
    static std::vector<std::string> fcoeBdfList;
    static std::vector<std::string> fcBdfList;
};
