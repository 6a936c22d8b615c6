#pragma once
// Shared operations of every agent process: status codes and result objects,
// resource-object and JSON helpers, validators, text/number/bit conversions,
// configuration access, the install root, the platform type and TLS material.
// No instances: every operation is static; class-wide state is the kept
// configuration values and one shared lock.
#include <fcntl.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/common/BaseLibManage/AttrObject.h"
#include "lib/common/text/Json.h"

class ConfigParserAdv;

class CommonMethods {
public:
    // Status codes carried by every result.
    static constexpr int OK = 200;
    static constexpr int ERROR = 400;
    static constexpr int UNAUTHORIZED_ERROR = 401;
    static constexpr int NOT_EXIST = 404;
    static constexpr int INTERNAL_ERROR = 500;
    static constexpr int IGNORE_ERROR = 800;

    // Largest file that log collection and the update service accept (6 GiB).
    static constexpr long long FILE_SIZE_LIMIT_BYTES = 6442450944LL;
    // Mode and open flags of files the agent creates itself (not truncating).
    static constexpr mode_t FILE_RIGHT = 0640;
    static constexpr int FILE_FLAGS = O_WRONLY | O_CREAT;
    // Base name of the HTTPS certificate directory and files.
    static constexpr const char* HTTPS = "https";

    // ---- Results -------------------------------------------------------
    // {"status": status, "message": message}.
    static Json getJsonError(int status, const Json& message);
    // A result pair, a result object or any value as a result object. A null
    // Json is "no result" (message "").
    static Json getJsonErrorByArray(const Json& result, int defaultStatus = OK);

    // ---- Objects and JSON ----------------------------------------------
    // One flat JSON object of the object's attributes (or its own rendering).
    static Json getJsonInfo(const AttrObject& classObj);
    // Binds a JSON object (or JSON text) onto the fields the object declares.
    // Throws std::invalid_argument("Invalid parameter: <key>.") for a key that
    // is not bindable or whose value has the wrong type, when throwExcept.
    static void fullJsonToObject(AttrObject& obj, const Json& jsonString, bool throwExcept = false);
    // The same for a JSON object: only keys already present in `dic` are set.
    static void fullJsonToDict(Json& dic, const Json& jsonString, bool throwExcept = false);
    // [0, data] or [1, "Request data is not json."] / [1, "Duplicate attributes: <key>."].
    static Json checkJsonData(const Json& jsonData);
    // Throws std::invalid_argument with the parameter-check messages.
    static void checkParams(const Json& jsonData, const std::vector<std::string>& nameList);
    // [0, "Get dict from requestData successfully."] or [1, message]. A null
    // `convertedDict` is "no record".
    static Json getDictFromRequestData(const Json& requestData, Json* convertedDict,
                                       const std::optional<std::vector<std::string>>& nameList = std::nullopt);

    // ---- Validators ----------------------------------------------------
    // One entry of checkParaType: the value, the accepted types (integer kinds
    // are one type; float also takes integers) and the type word of the message.
    struct ParaType {
        std::string name;
        Json value;
        std::vector<Json::value_t> types;
        std::string typeText;
    };
    static Json checkParaType(const std::vector<ParaType>& paras);
    // Same, from {name: [value, "str"|"int"|"float"|"bool"|"list"|"dict", typeText]}.
    static Json checkParaType(const Json& paraDict);
    // The whole path must match `regStr`; ".." components and control
    // characters are refused.
    static Json checkPath(const Json& path, std::optional<long long> maxLen = std::nullopt,
                          const std::optional<std::string>& regStr = std::nullopt);
    // 1 for a dotted-quad IPv4 address (no leading zeros), 2 for an IPv6
    // address (optionally "%" and a zone; blanks around it allowed), else 0.
    static int IPFormatChk(const std::string& text);
    static int IPFormatChk(const Json& text);
    static bool checkUserInfo(const Json& user, const Json& password);
    static bool checkServerPort(const Json& port);
    static bool checkInputValueScope(const Json& value, const Json& minValue, const Json& maxValue);
    // True when the regular expression matches the whole of `inputParam`.
    static bool isLegalOfInputParam(const std::string& regStr, const std::string& inputParam);

    // ---- Other shared operations ----------------------------------------
    // Last 16 hex digits of SHA-256 over the value's printed form.
    static std::string generateETag(const Json& value);
    // Suppresses a repeated log line for `hiddenSeconds` (wall clock).
    static bool isNeedWriteLog(const std::string& errorMsg, std::map<std::string, double>& errorDict,
                               double hiddenSeconds = 3600);
    // `randomLength` random bytes as lower-case hex; nothing for a length that
    // is missing, negative or not a whole number, or after 10 failed attempts.
    static std::optional<std::string> getRandomForLinux(const Json& randomLength);
    static std::optional<std::string> getChecksumData(const std::string& filePath,
                                                      const std::string& checksumType);
    static void removeFile(const std::string& filePath);
    static std::mutex& getStorelibInitLock();

    // ---- Text, number and bit conversions --------------------------------
    static std::optional<std::string> getValueByKey(const std::string& value, const std::string& key1,
                                                    std::optional<std::string> key2 = std::nullopt,
                                                    bool lastMatch = false, bool isFind = false);
    static std::optional<std::string> getValueByKey(const char* value, const std::string& key1,
                                                    std::optional<std::string> key2 = std::nullopt,
                                                    bool lastMatch = false, bool isFind = false);
    static std::optional<std::string> getValueByKey(const std::optional<std::string>& value,
                                                    const std::string& key1,
                                                    std::optional<std::string> key2 = std::nullopt,
                                                    bool lastMatch = false, bool isFind = false);
    // Byte values up to the first 0, keeping 1..254, trimmed; nothing when empty.
    static std::optional<std::string> arrayToStr(const Json& array);
    static std::optional<std::string> arrayToStr(const std::vector<int>& array);
    static std::optional<std::string> arrayToStr(const std::vector<uint8_t>& array);
    static Json strToarray(const std::string& value);
    // 2 ** (code - 1) KiB; null for 255, a negative code or a non-integer.
    static Json stripSizeDDF2KB(const Json& stripSizeDdf);
    static std::string getHexString(std::string_view bytes);
    static std::string getHexString(const std::string& bytes) { return getHexString(std::string_view(bytes)); }
    static std::string getHexString(const char* bytes) { return getHexString(std::string_view(bytes)); }
    static std::string getHexString(const std::vector<uint8_t>& bytes) {
        return getHexString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    // null gives "", a text its bytes, a list of byte values or binary its bytes.
    static std::string getHexString(const Json& oStr);
    static long long getIntValue(const Json& value, long long defaultValue = 8091);
    // Throws std::invalid_argument for "0x..." that is not hexadecimal.
    static Json getIntValuefromStr(const Json& infoStr);
    static Json getFloatValuefromStr(const Json& infoStr);
    static std::vector<std::string> getSpecialFile(const std::vector<std::string>& fileList,
                                                   const std::string& regularStr,
                                                   const std::vector<std::string>& baseList = {});
    // 1 << value (0 for a shift outside 0..62).
    static long long getBit(long long value);
    static long long SetBit(long long value, int pos, long long bitValue);
    static Json SetBit(const Json& value, const Json& pos, const Json& bitValue);
    static void popNotExistItems(Json& valDict, const std::vector<std::string>& itemList);
    // Bytes decoded as UTF-8, else in the locale's encoding, else as UTF-8
    // dropping what does not decode.
    static std::string changeToStr(std::string_view bytes);
    // null: nothing; text: itself; binary: decoded as above; else its text form.
    static std::optional<std::string> changeToStr(const Json& value);
    static std::optional<std::string> changeToBytes(const Json& value);
    // Throws std::invalid_argument when a text cannot be represented in
    // codeType or bytes cannot be decoded from it.
    static std::optional<std::string> changeUnicodeToStr(const Json& value, const std::string& codeType = "UTF-8");
    // Throws std::invalid_argument when elements cannot be compared (the list
    // is then left as it was).
    static void listSort(Json& value);
    // null when division is 0. Throws std::invalid_argument for values that
    // are not whole numbers (a float is cut towards zero).
    static Json calcPercent(const Json& dividend, const Json& division, int precision = 2);
    static std::string replaceBlank(const Json& value);
    static std::string changeValueToStr(const Json& value);
    // Throws std::invalid_argument for a part that is not a number.
    static long long getBinIP(const std::string& ipStr);
    static Json convertdBmToMw(const Json& dbm);
    // Throws std::invalid_argument("Invalid parameter type, expected type is str.").
    static std::string removePrefix(const Json& value, const Json& prefix);
    // True once more than `interval` seconds passed since `lastTime`, a
    // Clock::monotonic() reading (a wall-clock step changes nothing).
    static bool checkTimeInterval(double lastTime, double interval);

    // ---- Install root and configuration -------------------------------------
    // Parent of the directory that holds the running executable; kept.
    static std::string getProjectAbsolutePath();
    // Test seam: sets the install root ("": found again at next use) and
    // forgets every other kept value.
    static void setProjectAbsolutePath(const std::string& root);
    // The install root joined with a relative path (absolute paths as given).
    static std::string joinRoot(const std::string& relPath);
    // Key matched without regard to case. Nothing when the file, section or
    // key is absent; throws std::runtime_error when the file cannot be read
    // or parsed, or the value's references cannot be resolved.
    static std::optional<std::string> getConfigValue(const std::string& section, const std::string& key,
                                                     const std::string& cfgFile = "config/Olvu.ini");
    // Rewrites the file with the key set; throws std::runtime_error when the
    // file or section is missing, the value is refused, or the write fails.
    static void setIniFieldValue(const std::string& section, const std::string& key, const std::string& value,
                                 const std::string& cfgFile = "config/Olvu.ini");
    static std::optional<std::string> getOpt(const ConfigParserAdv& parser, const std::string& section,
                                             const std::string& option);
    // [ip, port, nic, httpsFlag]; nothing when the file has no Olvu_System
    // section; throws std::runtime_error for a missing file or https key.
    static std::optional<Json> readHttpConfig();
    static bool getReducePort();
    // Runs `op` only when getReducePort() == check; otherwise returns `ret`.
    static Json checkReducePort(bool check, const Json& ret, const std::function<Json()>& op);
    static long long getHttpRequestPort();
    static std::string getOSType();

    // ---- TLS ----------------------------------------------------------------
    // Throws std::runtime_error when tls.ini exists but is not valid JSON.
    static std::vector<std::string> getCipherSuites();
    // Certificate and key paths "<dir>/<base>.crt" and "<dir>/<base>.key",
    // created self-signed when missing; ("", "") for a directory outside the
    // install root. Throws std::runtime_error when creation fails.
    static std::pair<std::string, std::string> generateCA(const std::string& filePath,
                                                          const std::string& fileName);
    // TLS 1.2 server context of the Redfish service (caller owns it; free with
    // SSL_CTX_free). nullptr when the cipher list is empty; throws
    // std::runtime_error when the TLS library refuses the material.
    static SSL_CTX* getTlsContext();
    // The same set-up applied to a context the caller made (for servers that
    // create their own). Returns false when the cipher list is empty.
    static bool setupTlsContext(SSL_CTX* ctx);
    // Creates `dir` with its parents; a directory made here gets its mode
    // (parents 0750, `dir` itself `mode`) whatever the creation mask, a
    // directory that exists keeps its own. Throws std::runtime_error.
    static void makeDirs(const std::string& dir, mode_t mode);
    // Writes a private file (mode 0600) through a temporary name in the same
    // directory, never following a link. Throws std::runtime_error.
    static void writePrivateFile(const std::string& path, const std::string& content);
    // The certificate directory of a service base name: <root>/config/<base>_crt.
    static std::string certDir(const std::string& baseName);
};
