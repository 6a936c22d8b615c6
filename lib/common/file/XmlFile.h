#pragma once
// Element look-up in XML files. Documents that declare entities, refer to
// external ones or use entities other than the five predefined ones are
// refused; nothing is ever expanded or fetched.
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

// An element together with the document that owns it.
class XmlNode {
public:
    XmlNode() = default;
    XmlNode(std::shared_ptr<pugi::xml_document> doc, pugi::xml_node node) : doc_(std::move(doc)), node_(node) {}
    const pugi::xml_node& node() const { return node_; }
    std::string name() const { return node_.name(); }
    std::string text() const { return node_.text().get(); }
    std::string attribute(const std::string& name) const { return node_.attribute(name.c_str()).value(); }

private:
    std::shared_ptr<pugi::xml_document> doc_;
    pugi::xml_node node_;
};

class XmlFile {
public:
    // Every element named `name` below the root element, in document order;
    // empty when the file does not exist. Throws std::runtime_error on a
    // malformed or refused document.
    static std::vector<XmlNode> getRootList(const std::string& filePath, const std::string& name);

    // The same for a document held in memory.
    static std::vector<XmlNode> getRootListFromText(const std::string& xml, const std::string& name);

    // The value of the first child node of the first element named `nodeName`
    // below `node`; "" when there is none.
    static std::string getNodeValueByName(const XmlNode& node, const std::string& nodeName);
};
