// Both processes register the same resource classes: every class the
// shipped model map names can be made, in the monitor and in the Redfish
// process that carries the engine in reduced-port mode.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "bin/AgentClasses.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"

TEST(agentClasses, EveryClassOfTheShippedModelMapIsRegistered) {
    std::ifstream in(std::string(OLVU_SOURCE_DIR) + "/config/ClassMap.ini");
    ASSERT_TRUE(in.good());
    const nlohmann::json map = nlohmann::json::parse(in);
    ClassRegistry registry;
    registerAgentClasses(registry);
    int named = 0;
    for (const auto& [model, entry] : map.items()) {
        if (!entry.is_object() || !entry.contains("class")) continue;
        ++named;
        const std::string cls = entry["class"].get<std::string>();
        EXPECT_TRUE(registry.contains(cls)) << model << " -> " << cls;
    }
    EXPECT_GT(named, 40);
}
