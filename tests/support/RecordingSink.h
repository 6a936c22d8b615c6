#pragma once
// An event sink that records every post [model, type, item1..item4] and
// accepts according to `accept`, or answers `outcome` when set; `up` is
// whether the link can carry posts.
#include <mutex>
#include <optional>
#include <string>

#include "bin/AgentInterfaces.h"
#include "lib/common/text/Json.h"

class RecordingSink : public EventSink {
public:
    bool restEventReportInterface(const std::string& model, const std::string& type, const ItemLevels& items) override {
        std::lock_guard<std::mutex> g(m);
        posts.push_back(Json::array({model, type, items[0], items[1], items[2], items[3]}));
        return accept;
    }
    PostOutcome postEvent(const std::string& model, const std::string& type, const ItemLevels& items) override {
        const bool accepted = restEventReportInterface(model, type, items);
        std::lock_guard<std::mutex> g(m);
        if (outcome) return *outcome;
        return accepted ? PostOutcome::Accepted : PostOutcome::Failed;
    }
    bool linkUp() override { return up; }
    Json take() {
        std::lock_guard<std::mutex> g(m);
        Json out = posts;
        posts = Json::array();
        return out;
    }
    std::mutex m;
    Json posts = Json::array();
    bool accept = true;
    std::optional<PostOutcome> outcome;
    bool up = true;
};
