#pragma once
// The JSON resource template tree. Every resource kind has a directory under
// the template root ("bin/RedfishServer/MockupData/OlvuServerV1" under the
// install root) holding its document "index.json" ("index.xml" for the
// metadata document). The whole tree is loaded once at start-up and is
// read-only afterwards: routes take private copies of a node's document.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/common/text/Json.h"

class RfResource {
public:
    // The vendor word the templates are written with.
    static constexpr const char* TEMPLATE_VENDOR = "Kolvara";
    static constexpr const char* PLUGIN_PLACEHOLDER = "_SoftwareName/_SoftwareID";

    // Loads the node of class `cls` from `relDir` under `templateRoot`, then
    // its whole subtree. A node whose document does not exist has none (and
    // no children). Throws std::runtime_error when a document is not valid
    // JSON, cannot be read or looked at (a directory on its way that this
    // process's user cannot enter), the metadata document is missing, or
    // the vendor answer is not a text.
    RfResource(const std::string& templateRoot, const std::string& relDir, const std::string& cls);

    // The versions node ("redfish") and the service root ("redfish/v1");
    // both throw as the constructor does, and when the node has no document
    // (no template tree there): the Redfish process's start then fails.
    static std::shared_ptr<const RfResource> loadVersions(const std::string& templateRoot);
    static std::shared_ptr<const RfResource> loadServiceRoot(const std::string& templateRoot);

    // The document as JSON text ("null" without a document); for the raw
    // metadata node the stored text.
    std::string getResource() const;
    // A private deep copy of the document (null without a document).
    Json getResourceStr() const;
    bool hasDocument() const { return hasDoc_; }
    bool isRaw() const { return raw_; }

    // The child node of that member name, or nullptr when it was not created.
    const RfResource* child(std::string_view member) const;
    // The child node; throws std::out_of_range when it does not exist.
    const RfResource& at(std::string_view member) const;
    const std::vector<std::pair<std::string, std::unique_ptr<RfResource>>>& children() const { return children_; }

    const std::string& relDir() const { return relDir_; }
    const std::string& className() const { return cls_; }

    // The vendor word in effect for "Oem" sections: the cached vendor when it
    // is a non-empty text, otherwise "Kolvara".
    static std::string vendorId();
    // Forgets both vendor caches (tests load several trees).
    static void resetVendorForTest();

    // The class table: the children of a node class, in creation order
    // (member name, child class, directory relative to the template root).
    struct ChildSpec {
        const char* member;
        const char* cls;
        const char* dir;
    };
    static const std::vector<ChildSpec>& childrenOf(const std::string& cls);

private:
    void createSubObjects(const std::string& templateRoot);
    void finalInitProcessing() {}
    static std::string fetchVendor(bool raw);

    std::string relDir_;
    std::string cls_;
    bool raw_ = false;
    bool hasDoc_ = false;
    Json resData_;        // JSON nodes
    std::string rawData_; // the metadata node
    std::vector<std::pair<std::string, std::unique_ptr<RfResource>>> children_;
};
