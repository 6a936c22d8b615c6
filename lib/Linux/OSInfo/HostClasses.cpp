// Registration of the host models: OS facts, usage summary and its setting,
// memory modules, GPUs and NPUs.
#include "lib/Linux/GPU/GPU.h"
#include "lib/Linux/NPU/NPU.h"
#include "lib/Linux/OSInfo/OSInfo.h"
#include "lib/Linux/OSInfo/Summary.h"
#include "lib/Linux/memory/Memory.h"

namespace Linux {
// SummaryCfg has nothing Linux-specific.
class SummaryCfg : public ::SummaryCfg {};
}  // namespace Linux

void registerHostClasses(ClassRegistry& registry) {
    registry.add<Linux::OSInfo>("lib.Linux.OSInfo.OSInfo.OSInfo");
    registry.add<Linux::Summary>("lib.Linux.OSInfo.Summary.Summary");
    registry.add<Linux::SummaryCfg>("lib.Linux.OSInfo.Summary.SummaryCfg");
    registry.add<Linux::Memory>("lib.Linux.memory.Memory.Memory");
    registry.add<Linux::GPU>("lib.Linux.GPU.GPU.GPU");
    registry.add<Linux::GPUSummary>("lib.Linux.GPU.GPU.GPUSummary");
    registry.add<Linux::NPU>("lib.Linux.NPU.NPU.NPU");
    registry.add<Linux::NPUSummary>("lib.Linux.NPU.NPU.NPUSummary");
}
