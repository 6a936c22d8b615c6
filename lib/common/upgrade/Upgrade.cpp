#include "lib/common/upgrade/Upgrade.h"

#include <glob.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/OSInfo/OSInfo.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/file/ZipFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/upgrade/GlobalVariable.h"

namespace fs = std::filesystem;

namespace {

NamedLogger& log() { return Logger::getCommonLogger(); }

std::mutex g_keyMutex;
std::shared_ptr<const std::string> g_pubKeyObj;

bool exists(const std::string& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The seven armor header lines, lower-cased for a search without regard to case.
const std::vector<std::string>& armorHeaders() {
    static const std::vector<std::string> h = {
        "-----begin pgp message-----",           "-----begin pgp public key block-----",
        "-----begin pgp signature-----",         "-----begin pgp signed message-----",
        "-----begin pgp armored file-----",      "-----begin pgp private key block-----",
        "-----begin pgp secret key block-----",
    };
    return h;
}

long crc24(const std::string& data) {
    long crc = 0xB704CEL;
    for (unsigned char c : data) {
        crc ^= static_cast<long>(c) << 16;
        for (int i = 0; i < 8; ++i) {
            crc <<= 1;
            if (crc & 0x1000000) crc ^= 0x1864CFBL;
        }
    }
    return crc & 0xFFFFFFL;
}

std::string base64Decode(const std::string& in) {
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
    if (!ctx) throw std::runtime_error("out of memory");
    EVP_DecodeInit(ctx.get());
    std::string out(in.size() / 4 * 3 + 4, '\0');
    int n = 0, m = 0;
    if (EVP_DecodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) < 0 ||
        EVP_DecodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) < 0)
        throw std::runtime_error("invalid radix-64 data");
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// The binary packets of one armored block that starts at its header line.
std::string dearmor(const std::string& block) {
    auto lines = text::split(block, "\n");
    size_t i = 1;  // after the header line
    // Armor headers ("Key: value") up to the blank line.
    while (i < lines.size() && !text::strip(lines[i]).empty()) {
        if (lines[i].find(':') == std::string::npos) break;  // no headers and no blank line
        ++i;
    }
    std::string body;
    std::optional<std::string> checksum;
    bool ended = false;
    for (; i < lines.size(); ++i) {
        std::string l = text::strip(lines[i]);
        if (l.empty()) continue;
        if (l.rfind("-----END", 0) == 0 || l.rfind("-----end", 0) == 0) {
            ended = true;
            break;
        }
        if (l[0] == '=') {
            checksum = l.substr(1);
            continue;
        }
        body += l;
    }
    if (!ended) throw std::runtime_error("no armor tail line");
    std::string data = base64Decode(body);
    if (data.empty()) throw std::runtime_error("empty armored block");
    if (checksum) {
        std::string c = base64Decode(*checksum);
        if (c.size() != 3) throw std::runtime_error("invalid armor checksum");
        long want = (static_cast<unsigned char>(c[0]) << 16) | (static_cast<unsigned char>(c[1]) << 8) |
                    static_cast<unsigned char>(c[2]);
        if (want != crc24(data)) throw std::runtime_error("armor checksum mismatch");
    }
    unsigned char first = static_cast<unsigned char>(data[0]);
    if (!(first & 0x80)) throw std::runtime_error("not OpenPGP data");
    int tag = (first & 0x40) ? (first & 0x3F) : ((first >> 2) & 0x0F);
    if (tag != 6) throw std::runtime_error("no public key");
    return data;
}

// A private directory for one gpgv run, removed with the object.
struct PrivateDir {
    std::string path;
    PrivateDir() {
        std::string tmpl = (fs::temp_directory_path() / "olvu_gpgv_XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) throw std::runtime_error("cannot create a private directory");
        path = buf.data();
    }
    ~PrivateDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

Upgrade::Upgrade() : BaseLibClass(Bare{}) {
    setAttr("ImageURI", nullptr);
    setAttr("SignalURI", nullptr);
    setAttr("CrlURI", nullptr);
    setAttr("ImageType", nullptr);
    setAttr("TaskId", 0);
}

std::string Upgrade::field(const std::string& name) const {
    Json v = attrOr(name);
    return v.is_string() ? v.get<std::string>() : std::string();
}

long long Upgrade::taskId() const {
    Json v = attrOr("TaskId", 0);
    return v.is_number_integer() ? v.get<long long>() : 0;
}

std::string Upgrade::logDir() { return CommonMethods::joinRoot("log"); }

std::string Upgrade::mountPath() const {
    if (taskId() == 0 || prefixPath.empty()) return logDir() + "/tmp/mount";
    return prefixPath + "/mount";
}

std::string Upgrade::localPath(const std::string& name) const {
    std::string v = field(name);
    if (v.empty()) return v;
    if (v[0] == '/') return v;
    return (fs::path(upgradePath) / v).string();
}

std::optional<Json> Upgrade::cachedOSInfo() const { return OSInfo::getCachedOSInfo(); }

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

Json Upgrade::execUpgradeCommand(const std::vector<std::string>& cmd, bool isOlvuUpgrade) {
    return CommandManage::execCommand(cmd, {}, isOlvuUpgrade);
}

Json Upgrade::execCmd(const std::vector<std::string>& cmd, const std::string& description, bool isOlvuUpgrade) {
    try {
        Json ret = execUpgradeCommand(cmd, isOlvuUpgrade);
        if (ret[0] != 0) {
            LOG_ERROR(log(), text::format("%s failed, message:%s.", description.c_str(), text::pyStr(ret).c_str()));
            return Json::array({CommonMethods::ERROR, ret});
        }
        LOG_INFO(log(), text::format("%s successfully.", description.c_str()));
        return Json::array({CommonMethods::OK, ret});
    } catch (const std::exception& e) {
        LOG_EXCEPTION(log(), description + " has exception.");
        return Json::array({CommonMethods::ERROR, text::format("%s failed.", description.c_str())});
    }
}

Json Upgrade::execCmd(const Json& cmd, const std::string& description, bool isOlvuUpgrade) {
    std::vector<std::string> argv;
    if (cmd.is_array()) {
        for (const auto& w : cmd) {
            if (!w.is_string()) {
                argv.clear();
                break;
            }
            argv.push_back(w.get<std::string>());
        }
    }
    if (argv.empty() || argv[0].empty()) {
        LOG_ERROR(log(), text::format("%s failed, message:%s.", description.c_str(), "command is invalid."));
        return Json::array({CommonMethods::ERROR, Json::array({1, "command is invalid."})});
    }
    return execCmd(argv, description, isOlvuUpgrade);
}

// ---------------------------------------------------------------------------
// Verification
// ---------------------------------------------------------------------------

Json Upgrade::checkUpgradeFiles() {
    std::string image = localPath("ImageURI");
    std::string signal = localPath("SignalURI");
    if (image.empty() || !exists(image)) return Json::array({CommonMethods::ERROR, "Upgrade file is not exist."});
    if (signal.empty() || !exists(signal)) return Json::array({CommonMethods::ERROR, "Signal file is not exist."});
    if (text::lower(fs::path(signal).extension().string()) == CmsType) {
        std::string crl = localPath("CrlURI");
        if (crl.empty() || !exists(crl)) return Json::array({CommonMethods::ERROR, "Crl file is not exist."});
    }
    Json ret = verifyUpgradeFileKey();
    if (ret[0] != CommonMethods::OK) return ret;
    LOG_INFO(log(), "Check image files successfully.");
    return Json::array({CommonMethods::OK, Json::array({image, signal})});
}

void Upgrade::initVerifyTools() {
    std::string dir = CommonMethods::joinRoot(TOOL_DIR);
    verifyASCToolKeyPath = dir + "/" + KEY_FILE;
    verifyCMSToolPath = dir + "/" + CMS_TOOL;
}

void Upgrade::initOemVerifyCmd() {
    std::string path = CommonMethods::joinRoot(OEM_VERIFY_FILE);
    if (!exists(path)) {
        oemVerifyCMSCmdList = Json::array();
        oemVerifyASCCmdList = Json::array();
        return;
    }
    std::optional<std::string> content = CommonFile::load(path);
    Json data;
    if (content) data = Json::parse(*content, nullptr, false);
    if (!content || data.is_discarded() || !data.is_object()) {
        LOG_ERROR(log(), "failed to read data from DSVerification.ini");
        return;
    }
    oemVerifyCMSCmdList = data.contains("CMSVerifyCmdList") ? data["CMSVerifyCmdList"] : Json::array();
    oemVerifyASCCmdList = data.contains("ASCVerifyCmdList") ? data["ASCVerifyCmdList"] : Json::array();
}

Json Upgrade::verifyUpgradeFileByOem(const std::string& verifyMethod) {
    const bool cms = verifyMethod == CmsType;
    const Json& list = cms ? oemVerifyCMSCmdList : oemVerifyASCCmdList;
    if (!list.is_array() || list.empty()) return Json::array({CommonMethods::ERROR, "No OEM verify command."});
    Json cmd = list;
    cmd.push_back(localPath("SignalURI"));
    cmd.push_back(localPath("ImageURI"));
    if (cms) cmd.push_back(localPath("CrlURI"));
    return execCmd(cmd, "Execute verify upgrade file by OEM Methods");
}

Json Upgrade::verifyUpgradeFileKey() {
    if (upgradePath.empty() || !exists(upgradePath))
        return Json::array({CommonMethods::ERROR, text::format("%s path not find.", upgradePath.c_str())});
    initVerifyTools();
    initOemVerifyCmd();
    std::string suffix = text::lower(fs::path(localPath("SignalURI")).extension().string());
    if (suffix == CmsType) {
        if (oemVerifyCMSCmdList.is_array() && !oemVerifyCMSCmdList.empty() &&
            verifyUpgradeFileByOem(CmsType)[0] == CommonMethods::OK)
            return Json::array({CommonMethods::OK, "Execute verify upgrade file by OEM Methods successfully."});
        return verifyCmsUpgradeFileKey();
    }
    if (oemVerifyASCCmdList.is_array() && !oemVerifyASCCmdList.empty() &&
        verifyUpgradeFileByOem(AscType)[0] == CommonMethods::OK)
        return Json::array({CommonMethods::OK, "Execute verify upgrade file by OEM Methods successfully."});
    if (!exists(verifyASCToolKeyPath)) return Json::array({CommonMethods::ERROR, "ASC tool not find."});
    return verifyAscUpgradeFileKey();
}

Json Upgrade::verifyCmsUpgradeFileKey() {
    if (!exists(verifyCMSToolPath)) return Json::array({CommonMethods::ERROR, "CMS tool not find."});
    return execCmd(std::vector<std::string>{verifyCMSToolPath, localPath("SignalURI"), localPath("ImageURI"),
                                            localPath("CrlURI")},
                   "Execute CMS verify upgrade file");
}

Json Upgrade::importKey(const std::string& keyPath) {
    std::optional<std::string> content = CommonFile::load(keyPath);
    if (!content) return Json::array({1, "Failed to get content."});
    try {
        std::string low = text::lower(*content);
        size_t start = std::string::npos;
        for (const auto& h : armorHeaders()) {
            size_t p = low.rfind(h);
            if (p != std::string::npos && (start == std::string::npos || p > start)) start = p;
        }
        if (start == std::string::npos) throw std::runtime_error("no armor header line");
        return Json::array({0, dearmor(content->substr(start))});
    } catch (const std::exception& e) {
        LOG_ERROR(log(), text::format("Failed to import key: %s, reason is: %s.", keyPath.c_str(), e.what()));
        return Json::array({1, "Failed to import key."});
    }
}

std::shared_ptr<const std::string> Upgrade::loadedKey() {
    std::lock_guard<std::mutex> lk(g_keyMutex);
    return g_pubKeyObj;
}

void Upgrade::resetKeyForTest() {
    std::lock_guard<std::mutex> lk(g_keyMutex);
    g_pubKeyObj.reset();
}

Json Upgrade::verifyAscUpgradeFileKey() {
    const Json failed = Json::array({CommonMethods::ERROR, "Verify upgrade file key failed."});
    std::shared_ptr<const std::string> key = loadedKey();
    if (!key) {
        Json r = importKey(verifyASCToolKeyPath);
        if (r[0] != 0) {
            LOG_ERROR(log(), text::format("Failed to import pub Key: %s", verifyASCToolKeyPath.c_str()));
            return failed;
        }
        key = std::make_shared<const std::string>(r[1].get<std::string>());
        std::lock_guard<std::mutex> lk(g_keyMutex);
        if (!g_pubKeyObj) g_pubKeyObj = key;
    }
    try {
        // The key goes into a keyring of this run only; gpgv trusts nothing else.
        PrivateDir dir;
        std::string ring = dir.path + "/pubring.gpg";
        CommonMethods::writePrivateFile(ring, *key);
        Json ret = execUpgradeCommand({"gpgv", "--homedir", dir.path, "--keyring", ring, "--status-fd", "1", "--",
                                       localPath("SignalURI"), localPath("ImageURI")});
        bool valid = ret[0] == 0 && ret[1].is_string() &&
                     ret[1].get<std::string>().find("[GNUPG:] VALIDSIG ") != std::string::npos;
        if (valid) {
            LOG_INFO(log(), "Execute ASC verify upgrade file successfully.");
            return Json::array({CommonMethods::OK, "Execute ASC verify upgrade file successfully."});
        }
        if (ret[0] == 1) {
            LOG_ERROR(log(), "Upgrade file key does not match.");
        } else {
            LOG_ERROR(log(), text::format("Failed to verify upgrade file, reason is %s", text::pyStr(ret).c_str()));
        }
        return failed;
    } catch (const std::exception& e) {
        LOG_ERROR(log(), text::format("Failed to verify upgrade file, reason is %s", e.what()));
        return failed;
    }
}

// ---------------------------------------------------------------------------
// Unpacking and package checks
// ---------------------------------------------------------------------------

Json Upgrade::unzipFile() {
    std::string image = localPath("ImageURI");
    std::string name = text::lower(image);
    if (endsWith(name, ".zip")) {
        if (!ZipFile::unzip_file(image, upgradePath))
            return Json::array({CommonMethods::ERROR, "Unzip upgrade file failed."});
    } else if (endsWith(name, ".tar.gz")) {
        if (!ZipFile::untargz_file(image, upgradePath))
            return Json::array({CommonMethods::ERROR, "UnTarGz upgrade file failed."});
    } else {
        Json r = unzipUpgradeFile();
        if (r[0] != CommonMethods::OK) return r;
    }
    LOG_INFO(log(), "Unzip upgrade file successfully.");
    return nullptr;
}

Json Upgrade::unzipUpgradeFile() { return Json::array({CommonMethods::ERROR, "Upgrade file type is not support."}); }

Json Upgrade::checkXmlInfo() { return Json::array({CommonMethods::ERROR, "ImageType is not supported."}); }

Json Upgrade::checkUpgScript() {
    std::string type = field("ImageType");
    std::string script;
    if (type == UpgradeStatus::UPGRADE_TYPE_SOFTWARE) return checkXmlInfo();
    if (type == UpgradeStatus::UPGRADE_TYPE_Olvu) {
        script = (fs::path(upgradePath) / OLVU_PKG_DIR / installFile).string();
    } else if (type == UpgradeStatus::UPGRADE_TYPE_DRIVER) {
        script = (fs::path(upgradePath) / installFile).string();
    }
    if (!script.empty() && !fs::is_regular_file(script))
        return Json::array({CommonMethods::ERROR, text::format("%s not exist.", script.c_str())});
    return Json::array({CommonMethods::OK, "Check upgrade script successfully."});
}

Json Upgrade::checkPkgPlatform() {
    if (field("ImageType") != UpgradeStatus::UPGRADE_TYPE_Olvu)
        return Json::array({CommonMethods::OK, "Do not need to check the platform of the package"});
    std::optional<Json> os = cachedOSInfo();
    if (!os || !os->is_object()) return Json::array({CommonMethods::ERROR, "Failed to get OS info."});
    Json vendor = os->value("Vendor", Json());
    Json arch = os->value("Arch", Json());
    if (!vendor.is_string() || !arch.is_string() || vendor.get<std::string>().empty() ||
        arch.get<std::string>().empty())
        return Json::array({CommonMethods::ERROR, "Get OS platform failed"});
    std::string pattern = (fs::path(upgradePath) / OLVU_PKG_DIR / "app" / OLVU_RPM_PATTERN).string();
    std::string v = vendor.get<std::string>();
    std::string pkgArch;
    auto hasOutput = [](const Json& r) {
        return r[0] == 0 && r[1].is_string() && !text::strip(r[1].get<std::string>()).empty();
    };
    if (v != "Ubuntu" && v != "Debian" && v != "UOS") {
        pkgArch = "x86";
        if (hasOutput(CommandManage::execCommand({"rpm", "-qpl", pattern}, {"grep", "-i", "aarch64"})))
            pkgArch = "aarch64";
    } else {
        pkgArch = "aarch64";
        glob_t g{};
        std::vector<std::string> files;
        if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
            for (size_t i = 0; i < g.gl_pathc; ++i) files.emplace_back(g.gl_pathv[i]);
        }
        ::globfree(&g);
        if (!files.empty()) {
            std::vector<std::string> cmd{"file", "--"};
            cmd.insert(cmd.end(), files.begin(), files.end());
            if (hasOutput(CommandManage::execCommand(cmd, {"grep", "x86"}))) pkgArch = "x86";
        }
    }
    std::string a = arch.get<std::string>();
    if (a.find(pkgArch) == std::string::npos)
        return Json::array({CommonMethods::ERROR,
                            text::format("The Platform of the package(%s) does not match the current system(%s)",
                                         pkgArch.c_str(), a.c_str())});
    return Json::array({CommonMethods::OK, "The platform of the package matches the current system"});
}

Json Upgrade::IsOlvuUpgrade(const std::string& configPath) {
    if (exists(configPath)) return Json::array({CommonMethods::OK, "Image file is Olvu."});
    return Json::array({CommonMethods::ERROR, "Image file is not Olvu."});
}

Json Upgrade::preparePackage() {
    Json r = unzipFile();
    if (!r.is_null()) return r;
    r = checkUpgScript();
    if (r[0] != CommonMethods::OK) return r;
    r = checkPkgPlatform();
    if (r[0] != CommonMethods::OK) return r;
    std::error_code ec;
    if (!fs::remove(localPath("ImageURI"), ec) || ec) LOG_ERROR(log(), "Delete original upgrade file failed.");
    if (field("ImageType") == UpgradeStatus::UPGRADE_TYPE_Olvu) {
        std::string runLog = logDir() + "/OlvuUpgradeLog";
        if (exists(runLog)) {
            if (fs::remove(runLog, ec) && !ec) {
                LOG_INFO(log(), "Delete run log file successfully.");
            } else {
                LOG_ERROR(log(), "Delete run log file failed.");
            }
        }
    }
    return Json::array({CommonMethods::OK, "Prepare upgrade package successfully."});
}
