/*
 * Keeps named attributes in the order they were first set. slots_ holds the entries and index_
 * maps each name to its position, so the two must change together. A slot carries either a Json
 * value or a nested object, and setting one clears the other.
 */
#include "lib/common/BaseLibManage/AttrObject.h"

AttrObject::~AttrObject() = default;

AttrObject::Slot* AttrObject::find(const std::string& name) {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &slots_[it->second];
}

const AttrObject::Slot* AttrObject::find(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &slots_[it->second];
}

// The reference lasts only until the next slot is added or removed, as slots_ may move its
// entries.
AttrObject::Slot& AttrObject::slotFor(const std::string& name) {
    if (Slot* s = find(name)) return *s;
    index_.emplace(name, slots_.size());
    slots_.push_back(Slot{name, nullptr, nullptr});
    return slots_.back();
}

void AttrObject::setAttr(const std::string& name, Json value) {
    Slot& s = slotFor(name);
    s.value = std::move(value);
    s.nested.reset();
}

void AttrObject::setNested(const std::string& name, std::shared_ptr<AttrObject> nested) {
    Slot& s = slotFor(name);
    s.value = nullptr;
    s.nested = std::move(nested);
}

bool AttrObject::hasAttr(const std::string& name) const { return find(name) != nullptr; }

// Null means the name is missing or holds a nested object; an attribute set to null gives a
// pointer to a null Json.
const Json* AttrObject::getAttr(const std::string& name) const {
    const Slot* s = find(name);
    if (!s || s->nested) return nullptr;
    return &s->value;
}

Json AttrObject::attrOr(const std::string& name, Json dflt) const {
    const Json* v = getAttr(name);
    return v ? *v : std::move(dflt);
}

std::shared_ptr<AttrObject> AttrObject::getNested(const std::string& name) const {
    const Slot* s = find(name);
    return s ? s->nested : nullptr;
}

void AttrObject::delAttr(const std::string& name) {
    auto it = index_.find(name);
    if (it == index_.end()) return;
    slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(it->second));
    // Later entries move up by one: without "a", "b" goes from 1 to 0, so the positions are
    // rebuilt.
    index_.clear();
    for (size_t i = 0; i < slots_.size(); ++i) index_.emplace(slots_[i].name, i);
}

std::vector<std::string> AttrObject::attrNames() const {
    std::vector<std::string> names;
    names.reserve(slots_.size());
    for (const auto& s : slots_) names.push_back(s.name);
    return names;
}

bool AttrObject::isInternalName(std::string_view name) {
    return name.starts_with("_local_") || name.starts_with("__local__") || name == "items";
}
