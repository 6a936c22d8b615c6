/*
 * Converts the socket's request record to and from JSON and puts together framed messages from
 * single reads. A sender's fields leave as JSON text, and the receiver rebuilds the record from
 * the parsed object. The frame reader is fed read by read until one is shorter than 1024 bytes, or
 * is told that the peer closed.
 */
#include "lib/common/OlvuSocket/SocketModel.h"

#include <cstring>
#include <stdexcept>

#include "lib/common/text/JsonText.h"
#include "lib/common/text/StrUtil.h"

Json SocketModel::toJson() const {
    Json obj = Json::object();
    obj["method"] = method;
    obj["modelName"] = modelName;
    obj["requestType"] = requestType;
    obj["requestData"] = requestData;
    obj["needList"] = needList;
    obj["item1"] = item1;
    obj["item2"] = item2;
    obj["item3"] = item3;
    obj["item4"] = item4;
    obj["func"] = func;
    obj["requestToken"] = requestToken;
    return obj;
}

std::string SocketModel::getSocketInfo() const { return text::jsonDumps(toJson()); }

SocketModel SocketModel::getSockModel(const Json& obj) {
    SocketModel m;
    if (!obj.is_object()) return m;
    auto take = [&obj](const char* key, Json dflt = nullptr) {
        auto it = obj.find(key);
        return it == obj.end() ? dflt : *it;
    };
    m.method = take("method");
    m.modelName = take("modelName");
    m.requestType = take("requestType");
    m.requestData = take("requestData");
    // The default stands in only for a missing key; a needList sent as null stays null.
    m.needList = take("needList", false);
    m.item1 = take("item1");
    m.item2 = take("item2");
    m.item3 = take("item3");
    m.item4 = take("item4");
    m.func = take("func");
    m.requestToken = take("requestToken");
    return m;
}

std::string SocketModel::textOf(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::optional<std::string> FramedMessage::add(const char* bytes, size_t n) {
    const size_t overLen = std::strlen(END_MARKER);
    first_ = false;
    // Past the bound only the tail is kept, to find the marker.
    if (tooLong_) data_.erase(0, data_.size() > overLen ? data_.size() - overLen : 0);
    data_.append(bytes, n);
    // The bound leaves room for the 7-byte marker: with maxBytes 2048, a 2048-byte message arrives
    // as 2055 bytes and still passes.
    if (maxBytes_ && data_.size() > maxBytes_ + overLen) tooLong_ = true;
    if (n >= READ_SIZE) return std::nullopt;
    if (tooLong_) throw std::length_error("message too long");
    // The marker must lie whole in the last read, so a 1027-byte message ending in the same text
    // keeps it.
    if (n >= overLen && text::endsWith(data_, END_MARKER)) data_.resize(data_.size() - overLen);
    if (maxBytes_ && data_.size() > maxBytes_) throw std::length_error("message too long");
    return std::move(data_);
}

std::optional<std::string> FramedMessage::closed() {
    if (first_) return std::nullopt;
    if (tooLong_) throw std::length_error("message too long");
    return std::move(data_);
}
