/*
 * Turns Json values into file text and back. Reads end in parseFile, which takes the content from
 * CommonFile::load and throws when it cannot be read or parsed; a path that access() does not find
 * is answered earlier, without an error. Writes build the complete text with dumps, which checks
 * the value first, and then hand it to CommonFile::replaceFile. No state is kept between calls.
 */
#include "lib/common/file/JsonFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "lib/common/file/CommonFile.h"
#include "lib/common/text/JsonText.h"

namespace {

// Appends v to out and calls itself with depth + 1 for members and elements. With indent 2, {"a":
// [1]} puts "a" at 2 spaces, 1 at 4, the closing "]" at 2 and "}" at 0.
void indented(const Json& v, bool sort, int indent, int depth, std::string& out) {
    const std::string pad(static_cast<size_t>(indent * (depth + 1)), ' ');
    const std::string closePad(static_cast<size_t>(indent * depth), ' ');
    if (v.is_object() && !v.empty()) {
        std::vector<std::string> keys;
        for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
        if (sort) std::sort(keys.begin(), keys.end());
        out += "{\n";
        for (size_t i = 0; i < keys.size(); ++i) {
            out += pad + text::jsonDumps(Json(keys[i])) + ": ";
            indented(v.at(keys[i]), sort, indent, depth + 1, out);
            out += i + 1 < keys.size() ? ",\n" : "\n";
        }
        out += closePad + "}";
    } else if (v.is_array() && !v.empty()) {
        out += "[\n";
        for (size_t i = 0; i < v.size(); ++i) {
            out += pad;
            indented(v[i], sort, indent, depth + 1, out);
            out += i + 1 < v.size() ? ",\n" : "\n";
        }
        out += closePad + "]";
    } else {
        // Scalars end the recursion, and so do empty objects and arrays, which therefore stay on
        // one line.
        out += text::jsonDumps(v, sort);
    }
}

bool validUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length; 0 marks a byte that cannot start one. For C3
        // A9, C3 & E0 is C0, so len is 2, and A9 & C0 is 80, so the pair passes.
        size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // A sequence cut off by the end of the text fails before its bytes are read. C0 and C1
        // could only start overlong forms of ASCII.
        if (len == 0 || i + len > s.size() || (len == 2 && c < 0xC2)) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// Refuses values that have no JSON text: binary data and texts that are not
// valid UTF-8.
void checkWritable(const Json& v) {
    if (v.is_binary()) throw std::invalid_argument("Binary data cannot be written as JSON.");
    if (v.is_string() && !validUtf8(v.get_ref<const std::string&>()))
        throw std::invalid_argument("Text is not valid UTF-8.");
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!validUtf8(it.key())) throw std::invalid_argument("Key is not valid UTF-8.");
            checkWritable(it.value());
        }
    } else if (v.is_array()) {
        for (const auto& x : v) checkWritable(x);
    }
}

bool isEmptyValue(const Json& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    // is_number_integer holds for unsigned values too, so this test comes first to read them in
    // their own type.
    if (v.is_number_unsigned()) return v.get<unsigned long long>() == 0;
    if (v.is_number_integer()) return v.get<long long>() == 0;
    if (v.is_number_float()) return v.get<double>() == 0.0;
    if (v.is_string()) return v.get<std::string>().empty();
    if (v.is_array() || v.is_object()) return v.empty();
    // Binary data counts as not empty, so storeFile passes it on to dumps, which throws, instead
    // of silently removing the member.
    return false;
}

Json parseFile(const std::string& filePath) {
    auto content = CommonFile::load(filePath);
    if (!content) throw std::runtime_error("Cannot read " + filePath + ".");
    std::string err;
    auto v = text::jsonLoads(*content, &err);
    if (!v) throw std::runtime_error("File " + filePath + " is not valid JSON: " + err);
    return *v;
}

}  // namespace

std::string JsonFile::dumps(const Json& data, bool sort, std::optional<int> indent) {
    checkWritable(data);
    if (!indent) return text::jsonDumps(data, sort);
    std::string out;
    // A negative indent counts as 0: line breaks without leading spaces.
    indented(data, sort, std::max(0, *indent), 0, out);
    return out;
}

std::optional<Json> JsonFile::load(const std::string& filePath) {
    if (::access(filePath.c_str(), F_OK) != 0) return std::nullopt;
    return parseFile(filePath);
}

Json JsonFile::loadFile(const std::string& filePath, const std::optional<std::string>& strKey) {
    if (::access(filePath.c_str(), F_OK) != 0) return Json::object();
    Json v = parseFile(filePath);
    if (!strKey) return v;
    if (v.is_object() && v.contains(*strKey)) return v[*strKey];
    return Json::object();
}

bool JsonFile::store(const std::string& filePath, const Json& data, bool sort, std::optional<int> indent) {
    // Make the text first: a value that cannot be written fails here. The
    // file is replaced whole (old or new content, never an empty one).
    std::string textOut = dumps(data, sort, indent);
    CommonFile::replaceFile(filePath, textOut);
    return true;
}

bool JsonFile::storeFile(const std::string& filePath, const Json& data, const std::string& strKey, bool sort,
                         std::optional<int> indent) {
    Json obj = Json::object();
    if (::access(filePath.c_str(), F_OK) == 0) {
        obj = parseFile(filePath);
        // Refused before anything is written, so a file holding a list, say, is not lost to a new
        // object.
        if (!obj.is_object()) throw std::runtime_error("File " + filePath + " does not hold a JSON object.");
    }
    // Erasing first makes an empty value a removal: {"a": 1, "b": 2} with strKey "a" and data 0
    // becomes {"b": 2}.
    obj.erase(strKey);
    if (!isEmptyValue(data)) obj[strKey] = data;
    CommonFile::replaceFile(filePath, dumps(obj, sort, indent) + "\n");
    return true;
}
