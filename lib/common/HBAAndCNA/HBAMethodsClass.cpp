/*
 * Normalises hexadecimal address text for display: handleWWN cleans and filters the value, then
 * handleStr puts in the colons.
 */
#include "lib/common/HBAAndCNA/HBAMethodsClass.h"

#include "lib/common/text/StrUtil.h"

std::string HBAMethodsClass::handleStr(const std::string& text) {
    if (text.size() < 3) return text;
    std::string out;
    // An odd length leaves one character in the last group: "ABCDE" gives "AB:CD:E".
    for (size_t i = 0; i < text.size(); i += 2) {
        if (i) out += ':';
        out += text.substr(i, 2);
    }
    return out;
}

Json HBAMethodsClass::handleWWN(const Json& text) {
    if (!text.is_string()) return nullptr;
    std::string s = text::upper(text.get<std::string>());
    if (text::startsWith(s, "0X")) s = s.substr(2);
    // Tested after the prefix is gone, so "0x0000" gives null too.
    if (!s.empty() && (s.find_first_not_of('0') == std::string::npos || s.find_first_not_of('F') == std::string::npos))
        return nullptr;
    return handleStr(s);
}
