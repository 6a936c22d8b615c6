/*
 * Finds elements by name in an XML document and hands them out as XmlNode values. Both look-ups
 * end in collect, which first runs checkEntities over the raw text, then parses it with pugixml
 * and walks the tree below the root. The text check has to come first because the parser is told
 * to skip the DOCTYPE and would not report what it declares. Refusals and parse errors leave as
 * std::runtime_error.
 */
#include "lib/common/file/XmlFile.h"

#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "lib/common/file/CommonFile.h"

namespace {

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':' ||
           (static_cast<unsigned char>(c) & 0x80);
}

// Refuses entity declarations, external references and references to
// entities other than the predefined ones (outside comments and CDATA).
void checkEntities(const std::string& xml) {
    size_t i = 0;
    while (i < xml.size()) {
        // Comments and CDATA are jumped over whole, since an ampersand in them is plain text. One
        // without an end moves i to the end of the text and leaves the complaint to the parser.
        if (xml.compare(i, 4, "<!--") == 0) {
            size_t e = xml.find("-->", i + 4);
            i = e == std::string::npos ? xml.size() : e + 3;
            continue;
        }
        if (xml.compare(i, 9, "<![CDATA[") == 0) {
            size_t e = xml.find("]]>", i + 9);
            i = e == std::string::npos ? xml.size() : e + 3;
            continue;
        }
        if (xml.compare(i, 9, "<!DOCTYPE") == 0) {
            size_t e = xml.find('>', i);
            size_t bracket = xml.find('[', i);
            std::string decl = xml.substr(i, (e == std::string::npos ? xml.size() : e) - i);
            if (decl.find("SYSTEM") != std::string::npos || decl.find("PUBLIC") != std::string::npos)
                throw std::runtime_error("XML document refers to an external definition.");
            // A bracket counts as the internal subset only when it comes before the first ">". In
            // "<!DOCTYPE a><a>[1]</a>" it comes later and is ordinary content.
            if (bracket != std::string::npos && (e == std::string::npos || bracket < e)) {
                size_t close = xml.find("]>", bracket);
                std::string subset = xml.substr(bracket, close == std::string::npos ? std::string::npos : close - bracket);
                if (subset.find("<!ENTITY") != std::string::npos)
                    throw std::runtime_error("XML document declares entities.");
            }
        }
        // "&foo;" gives ent "foo" and is refused, "&amp;" passes, and in "a & b" no ";" follows
        // the name, so it is not taken as a reference.
        if (xml[i] == '&') {
            size_t j = i + 1;
            // Numeric references such as "&#65;" stand for a character directly and need no
            // declaration.
            if (j < xml.size() && xml[j] == '#') {
                ++i;
                continue;
            }
            while (j < xml.size() && isNameChar(xml[j])) ++j;
            std::string ent = xml.substr(i + 1, j - i - 1);
            if (j < xml.size() && xml[j] == ';' && ent != "lt" && ent != "gt" && ent != "amp" && ent != "apos" &&
                ent != "quot")
                throw std::runtime_error("XML document uses the undefined entity " + ent + ".");
        }
        ++i;
    }
}

std::vector<XmlNode> collect(const std::string& xml, const std::string& name) {
    checkEntities(xml);
    // A pugi::xml_node is only a handle into its document. The shared pointer copied into each
    // result keeps the tree alive after this function returns.
    auto doc = std::make_shared<pugi::xml_document>();
    // No DOCTYPE processing and no entity expansion beyond the predefined ones.
    pugi::xml_parse_result res =
        doc->load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_auto);
    if (!res) throw std::runtime_error(std::string("XML document is malformed: ") + res.description() +
                                       " at offset " + std::to_string(res.offset) + ".");
    pugi::xml_node root = doc->document_element();
    if (!root) throw std::runtime_error("XML document has no root element.");
    std::vector<XmlNode> out;
    struct Walker : pugi::xml_tree_walker {
        const std::string* name;
        std::vector<XmlNode>* out;
        std::shared_ptr<pugi::xml_document> doc;
        bool for_each(pugi::xml_node& n) override {
            if (n.type() == pugi::node_element && *name == n.name()) out->emplace_back(doc, n);
            // Returning true keeps the walk going, so elements nested inside a match are found as
            // well.
            return true;
        }
    } walker;
    walker.name = &name;
    walker.out = &out;
    walker.doc = doc;
    root.traverse(walker);
    return out;
}

}  // namespace

std::vector<XmlNode> XmlFile::getRootList(const std::string& filePath, const std::string& name) {
    // A missing file gives an empty list, whereas one that exists but cannot be loaded throws
    // below.
    if (::access(filePath.c_str(), F_OK) != 0) return {};
    auto content = CommonFile::load(filePath, true);
    if (!content) throw std::runtime_error("Cannot read " + filePath + ".");
    return collect(*content, name);
}

std::vector<XmlNode> XmlFile::getRootListFromText(const std::string& xml, const std::string& name) {
    return collect(xml, name);
}

std::string XmlFile::getNodeValueByName(const XmlNode& node, const std::string& nodeName) {
    pugi::xml_node found = node.node().find_node(
        [&](pugi::xml_node n) { return n.type() == pugi::node_element && nodeName == n.name(); });
    if (!found) return "";
    // For "<a>text</a>" the first child is the text node and its value is "text". If the first
    // child is an element, the result is "", because elements carry no value.
    pugi::xml_node child = found.first_child();
    if (!child) return "";
    return child.value();
}
