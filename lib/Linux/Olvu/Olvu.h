#pragma once
// Linux classes of the agent's information models "Olvu" and "DateTime".
#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/Olvu/DateTime.h"
#include "lib/common/Olvu/Olvu.h"

namespace Linux {

// The agent's own model on the Linux layer: the library table is that of
// lib/Linux/config/lib.ini.
class Olvu : public ::Olvu, public Linux::BaseLibClass {
public:
    Olvu() = default;
    const MethodTable& methods() const override { return ::Olvu::methods(); }
};

class DateTime : public ::DateTime {
public:
    DateTime() = default;
};

}  // namespace Linux

class ClassRegistry;
// Registers the models "Olvu" and "DateTime".
void registerOlvuClasses(ClassRegistry& registry);
